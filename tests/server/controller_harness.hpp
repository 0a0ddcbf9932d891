#pragma once
// A StreamController built for tests: settings in a temporary APPDATA, fake
// relays that record what reaches them, buffers dispatched by hand on a fake
// clock, and helpers that run the loop until a coroutine is done.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "rtmp_server/relay/relay_backoff.hpp"
#include "server/metadata_test_bytes.hpp"
#include "server/controller/stream_controller.hpp"
#include "server/controller/stream_relay.hpp"
#include "support/process.hpp"

namespace tarvolin::controller {

// What tests read of a controller beyond its public face: its per-stream
// records (and through them each StreamRelay's public face), the counters its
// relays share, the video frames handed on since the last connect and the
// tasks still running; and a controller that counts as started without
// listening.
struct ControllerTestAccess {
    static const OrderedMap<std::string, StreamState>& streams(const StreamController& c) { return c.streams_; }
    static const RelayCounters& counters(const StreamController& c) { return c.relay_counters_; }
    static std::int64_t tx_count(const StreamController& c) { return c._tx_count; }
    static int live_tasks(const StreamController& c) { return c.live_tasks_; }
    static void set_running(StreamController& c) {
        c._running = true;
        c._event_loop = &c.io_;
    }
};

}  // namespace tarvolin::controller

namespace tarvolin::testing {

// One entry per call that reached a fake relay.
struct RelayCall {
    std::string what;  // "connect", "reconnect", "disconnect", "video", "audio", "metadata", "data"
    // Null for connect, reconnect and disconnect, which carry no bytes.
    SharedBytes data;
    std::uint32_t timestamp = 0;
};

class FakeRelay final : public controller::RelayLink {
public:
    FakeRelay(boost::asio::io_context& io, controller::RelayEndpoint endpoint)
        : io_(io), endpoint_(std::move(endpoint)) {}

    // Scripted results.
    bool connect_result = true;
    bool reconnect_result = true;
    bool send_result = true;
    // Connect and reconnect wait this long on a timer (cancellable).
    std::chrono::milliseconds connect_delay{0};
    // Each send waits this long first (a slow target).
    std::chrono::milliseconds send_delay{0};
    // A graceful disconnect takes this long (the real one pauses).
    std::chrono::milliseconds disconnect_delay{0};
    // A failed send leaves the relay disconnected (as RelayForwarder's do).
    bool failed_send_disconnects = true;

    // What the relay reports as its last connection error.
    std::optional<std::string> last_error;
    // Why the target does not read, as a stalled relay reports it.
    std::optional<std::string> stall;

    std::vector<RelayCall> calls;
    bool connected = false;
    // Counted before send_delay, while calls gets its entry after it. During a slow first send
    // this is 1 and media() is still empty, which shows that the send is in flight.
    std::size_t sends_started = 0;

    // The target went away: sends fail from now on.
    void lose_connection() {
        connected = false;
        send_result = false;
    }
    std::vector<std::string> call_names() const {
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.what);
        return names;
    }
    std::vector<RelayCall> media() const {
        std::vector<RelayCall> out;
        for (const auto& call : calls) {
            if (call.what != "connect" && call.what != "reconnect" && call.what != "disconnect") out.push_back(call);
        }
        return out;
    }
    const controller::RelayEndpoint& endpoint() const { return endpoint_; }

    boost::asio::awaitable<bool> connect() override {
        calls.push_back({"connect", nullptr});
        co_await wait(connect_delay);
        connected = connect_result;
        co_return connect_result;
    }
    boost::asio::awaitable<bool> reconnect() override {
        calls.push_back({"reconnect", nullptr});
        connected = false;
        co_await wait(connect_delay);
        connected = reconnect_result;
        if (reconnect_result) send_result = true;
        // A series that gave up has made all its attempts, as a real one.
        attempts_ = reconnect_result ? 0 : relay::RelayBackoff::MAX_RECONNECT_ATTEMPTS;
        co_return reconnect_result;
    }
    boost::asio::awaitable<void> disconnect() override {
        calls.push_back({"disconnect", nullptr});
        co_await wait(disconnect_delay);
        connected = false;
    }
    boost::asio::awaitable<bool> send_video(SharedBytes data, std::uint32_t ts) override { return send("video", data, ts); }
    boost::asio::awaitable<bool> send_audio(SharedBytes data, std::uint32_t ts) override { return send("audio", data, ts); }
    boost::asio::awaitable<bool> send_metadata(SharedBytes data) override { return send("metadata", data, 0); }
    boost::asio::awaitable<bool> send_data(SharedBytes data, std::uint32_t ts) override { return send("data", data, ts); }

    bool is_connected() const override { return connected; }
    bool is_reconnecting() const override { return false; }
    int reconnect_attempts() const override { return attempts_; }
    std::optional<std::string> last_connection_error() const override { return last_error; }
    std::optional<std::string> stall_reason() const override { return stall; }
    wire::ConnectionStats stats() const override {
        wire::ConnectionStats stats;
        stats.packets_sent = sent_;
        stats.is_connected = connected;
        return stats;
    }

private:
    boost::asio::awaitable<void> wait(std::chrono::milliseconds delay) {
        if (delay.count() == 0) co_return;
        boost::asio::steady_timer timer(io_, delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    boost::asio::awaitable<bool> send(const char* what, SharedBytes data, std::uint32_t ts) {
        ++sends_started;
        co_await wait(send_delay);
        const bool ok = connected && send_result;
        if (!ok && failed_send_disconnects) connected = false;
        calls.push_back({what, std::move(data), ts});
        if (ok) ++sent_;
        co_return ok;
    }

    boost::asio::io_context& io_;
    controller::RelayEndpoint endpoint_;
    std::uint64_t sent_ = 0;
    int attempts_ = 0;
};

// Takes int so that hex values and character literals can share one list; each value is cut to a
// single byte.
inline Bytes byte_vector(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<Byte>(v));
    return out;
}

inline SharedBytes bytes_of(std::initializer_list<int> values) { return share_bytes(byte_vector(values)); }

// An AVC sequence header and a key frame, as FLV video tag bodies.
inline const SharedBytes kAvcHeader = bytes_of({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64});
// Shares the first byte 0x17 (key frame, AVC) with the header above; the second byte, 1 instead of
// 0, marks it as coded data.
inline const SharedBytes kKeyFrame = bytes_of({0x17, 0x01, 0x00, 0x00, 0x00, 0xAA});

// A controller on a private loop with fake relays.
class ControllerHarness {
public:
    struct Options {
        controller::ControllerConfig config;
        bool own_threads = false;  // buffers with their own dispatch thread on the system clock
        // The waits of the back-off series (a relay job's pauses, and a real
        // relay's own reconnection waits) pass on the fake clock, recorded
        // in retry_waits, each taking a real millisecond per second waited.
        bool fake_retry_waits = false;
        // RelayForwarder towards real loopback targets in place of the
        // fakes (`made` and relay_of stay empty).
        bool real_relays = false;
        // Written to the config file before the controller is built; an empty object writes no
        // file at all.
        nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    };

    // The custom RTMP mode towards `server` with the key "ckey".
    static Options custom_mode(const std::string& server = "127.0.0.1:1935/live") {
        Options options;
        // The key goes into the file with a space on each side, so the settings reader meets "
        // ckey " and not the bare key.
        options.settings = {{"use_custom_rtmp", true}, {"custom_rtmp_server", server}, {"custom_stream_key", " ckey "}};
        return options;
    }
    // A publisher that has connected and sent its metadata, with its relay open.
    std::shared_ptr<FakeRelay> open_stream(const std::string& stream_id, int width = 1280, int height = 720) {
        // The size and connection must be in place before the metadata arrives. The result is null
        // if the stream has no relay once the loop has settled.
        publish(stream_id, width, height);
        metadata(stream_id);
        return relay_of(stream_id);
    }

    ControllerHarness() : ControllerHarness(Options{}) {}
    explicit ControllerHarness(Options options) {
        setenv("APPDATA", appdata_.path().c_str(), 1);
        if (!options.settings.empty()) {
            std::filesystem::create_directories(appdata_.path() / "Tarvolin");
            write_file(appdata_.path() / "Tarvolin" / "tarvolin_config.json", options.settings.dump());
        }
        controller::ControllerSeams seams;
        if (!options.real_relays) {
            seams.relay_factory = [this](boost::asio::io_context& io, const controller::RelayEndpoint& endpoint) {
                if (refuse_url && endpoint.server_url.find(*refuse_url) != std::string::npos) {
                    throw std::invalid_argument("bad target URL");
                }
                auto relay = std::make_shared<FakeRelay>(io, endpoint);
                if (prepare_relay) prepare_relay(*relay);
                made.push_back(relay);
                return relay;
            };
        }
        if (!options.own_threads) {
            seams.clock = &clock;
            seams.buffer_dispatch = buffer::DispatchMode::manual;
        }
        if (options.fake_retry_waits) {
            seams.sleep = [this](double seconds) -> boost::asio::awaitable<void> {
                retry_waits.push_back(seconds);
                boost::asio::steady_timer timer(io, std::chrono::microseconds(static_cast<long long>(seconds * 1000)));
                co_await timer.async_wait(boost::asio::use_awaitable);
                clock.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
            };
        }
        seams.video_size = [this](const std::string& stream_id) -> std::optional<std::pair<int, int>> {
            auto it = sizes.find(stream_id);
            if (it == sizes.end()) return std::nullopt;
            return it->second;
        };
        controller = std::make_unique<controller::StreamController>(io, options.config, std::move(seams));
        controller::ControllerTestAccess::set_running(*controller);
    }
    ~ControllerHarness() {
        run(controller->stop());
        controller.reset();
        unsetenv("APPDATA");
    }

    // Runs the loop until the coroutine has finished (bounded).
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        for (int i = 0; i < 20000 && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(1));
        }
        return future.get();
    }
    // Calls a callback that never waits, then runs the loop as run() does.
    void run_plain(const std::function<void()>& call) {
        run([&]() -> boost::asio::awaitable<void> {
            call();
            co_return;
        }());
    }
    // Runs whatever is ready on the loop (several rounds).
    void settle(std::chrono::milliseconds for_at_least = std::chrono::milliseconds(0)) {
        const auto until = std::chrono::steady_clock::now() + for_at_least;
        do {
            io.restart();
            io.run_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < until);
        io.restart();
        io.poll();
    }
    // Releases whatever the buffers have due, then lets the loop forward it.
    void dispatch() {
        dispatch_buffers();
        settle();
    }
    void dispatch_buffers() {
        for (const auto& [id, state] : streams()) {
            if (state.buffer) state.buffer->dispatch_once();
        }
    }

    // A publisher with a size, connected and sending its metadata.
    void publish(const std::string& stream_id, int width = 1280, int height = 720) {
        sizes[stream_id] = {width, height};
        run(controller->_on_connected(stream_id, "127.0.0.1:50000"));
    }
    void metadata(const std::string& stream_id, SharedBytes data = onmetadata()) {
        run_plain([&] { controller->_on_meta_received(stream_id, std::move(data), 0); });
        settle();
    }
    // A data message with its RTMP timestamp.
    void data(const std::string& stream_id, SharedBytes bytes, std::uint32_t ts) {
        run_plain([&] { controller->_on_meta_received(stream_id, std::move(bytes), ts); });
    }
    void video(const std::string& stream_id, SharedBytes data, std::uint32_t ts) {
        run_plain([&] { controller->_recv_video(stream_id, std::move(data), ts); });
    }
    void audio(const std::string& stream_id, SharedBytes data, std::uint32_t ts) {
        run_plain([&] { controller->_recv_audio(stream_id, std::move(data), ts); });
    }
    // The controller's record of a stream, or null when it keeps none.
    const controller::OrderedMap<std::string, controller::StreamState>& streams() const {
        return controller::ControllerTestAccess::streams(*controller);
    }
    const controller::StreamState* stream(const std::string& stream_id) const { return streams().get(stream_id); }
    buffer::MediaSyncBuffer* buffer_of(const std::string& stream_id) const {
        const controller::StreamState* state = stream(stream_id);
        return state ? state->buffer.get() : nullptr;
    }
    // The stream's entered relay link, or null.
    std::shared_ptr<FakeRelay> relay_of(const std::string& stream_id) const {
        const controller::StreamState* state = stream(stream_id);
        if (!state || !state->relay) return nullptr;
        return std::static_pointer_cast<FakeRelay>(state->relay->link());
    }
    std::size_t relay_count() const {
        std::size_t count = 0;
        for (const auto& [id, state] : streams()) count += state.relay && state.relay->link() ? 1 : 0;
        return count;
    }
    // The stream's relay job under way, or null.
    const controller::RelayJob* job_of(const std::string& stream_id) const {
        const controller::StreamState* state = stream(stream_id);
        return state && state->relay ? state->relay->job() : nullptr;
    }
    bool any_job() const {
        for (const auto& [id, state] : streams()) {
            if (state.relay && state.relay->job()) return true;
        }
        return false;
    }
    int live_tasks() const { return controller::ControllerTestAccess::live_tasks(*controller); }
    // The settings changed as the control API would change them.
    void change_settings(const std::function<void(controller::ControllerSettings&)>& change) {
        controller::ControllerSettings settings = controller->settings();
        change(settings);
        controller->set_settings(settings);
    }

    // "@setDataFrame", "onMetaData", an empty ECMA array.
    static SharedBytes onmetadata() {
        return share_bytes(metadata_test::cat({metadata_test::header(0), metadata_test::kEnd}));
    }

    TempDir appdata_;
    FakeClock clock;
    boost::asio::io_context io;
    std::map<std::string, std::pair<int, int>> sizes;
    std::vector<std::shared_ptr<FakeRelay>> made;
    std::vector<double> retry_waits;
    std::function<void(FakeRelay&)> prepare_relay;
    std::optional<std::string> refuse_url;
    std::unique_ptr<controller::StreamController> controller;
};

}  // namespace tarvolin::testing
