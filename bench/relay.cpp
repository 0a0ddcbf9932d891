// Relay send rate: a RelayForwarder publishes to a local sink over loopback
// as fast as the sink reads. The relay runs alone on the event-loop thread
// (the sink has its own thread), so its CPU time is the relay's own cost.
// Prints Mbit/s of message payload and the relay thread's CPU seconds per GB
// for 200 KB keyframes and for 300-byte audio frames, with one send in
// flight (each awaited) and with 32 in flight, over TCP.
//
//   build/bench/bench_relay [megabytes of video, default 1024]

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio.hpp>

#include "common/logging.hpp"
#include "rtmp_server/wire/amf0_replies.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"
#include "rtmp_server/wire/rtmp_handshake.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarvolin;
using namespace tarvolin::relay;

namespace {

// CLOCK_THREAD_CPUTIME_ID counts only the calling thread, so both readings of a pair must come
// from the event-loop thread; the sink's thread then adds nothing to the difference.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Accepts one publisher, does the handshake, answers connect, then reads and
// drops everything.
class Sink {
public:
    // Port 0 lets the system pick a free port, which port() reads back. serve() is spawned before
    // the thread starts, because io_.run() returns at once when there is no work.
    Sink() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() abandons the pending accept and any open session. The join must come before the
    // members are destroyed: the thread still uses io_, and destroying a joinable std::thread
    // terminates the process.
    ~Sink() {
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            asio::co_spawn(io_, session(socket), asio::detached);
        }
    }
    static asio::awaitable<void> session(std::shared_ptr<tcp::socket> s) {
        boost::system::error_code ec;
        Bytes c0c1(1537), c2(1536);
        co_await asio::async_read(*s, asio::buffer(c0c1), asio::redirect_error(asio::use_awaitable, ec));
        Bytes reply = wire::make_s0_s1();
        const Bytes s2 = wire::make_s2(ByteView(c0c1).subspan(1));
        reply.insert(reply.end(), s2.begin(), s2.end());
        const Bytes result = wire::FramedMessage({.csid = 3, .type = wire::RtmpConstants::MSG_COMMAND_AMF0},
                                                 wire::amf0::result_body(1, std::nullopt, nullptr), 128)
                                 .to_bytes();
        reply.insert(reply.end(), result.begin(), result.end());
        co_await asio::async_write(*s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        Bytes sink(256 * 1024);
        while (!ec) co_await s->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Wall time, CPU time of the calling thread, and payload bytes without any protocol overhead.
struct Result {
    double seconds = 0, cpu = 0;
    std::size_t bytes = 0;
};

// Sends the same frame repeatedly while keeping at most in_flight sends outstanding. It returns
// only when every send has completed, so the handlers may hold references to its locals. The
// counters are plain integers because everything here runs on the one loop thread.
asio::awaitable<Result> run(RelayForwarder& relay, bool video, std::size_t frame_size, std::size_t frames,
                            std::size_t in_flight) {
    const auto payload = share_bytes(Bytes(frame_size, 0x42));
    auto ex = co_await asio::this_coro::executor;
    Result r;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    std::size_t sent = 0, done = 0;
    std::int64_t ts = 0;
    // Used as an event, not as a timeout: it never expires, and a finished send cancels it. That
    // ends the wait below with an error, which redirect_error stores in ec instead of throwing.
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    while (done < frames) {
        // sent - done is the number in flight. With a limit of 32 the first pass starts 32 sends
        // and later wake-ups top it up; with 1, each send waits for the one before.
        while (sent < frames && sent - done < in_flight) {
            // Advanced before the spawn and captured by value, so each send keeps its own
            // timestamp: 33, 66, 99 for video.
            ts += video ? 33 : 23;
            ++sent;
            asio::co_spawn(
                ex,
                [&relay, payload, video, ts]() -> asio::awaitable<bool> {
                    if (video) co_return co_await relay.send_video(payload, ts);
                    co_return co_await relay.send_audio(payload, ts);
                },
                [&](std::exception_ptr, bool ok) {
                    // An exception also arrives here, since ok is then a default false. The
                    // process exits rather than print a rate that includes failed sends.
                    if (!ok) std::fprintf(stderr, "send failed\n"), std::exit(1);
                    ++done;
                    wake.cancel();
                });
        }
        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    r.cpu = thread_cpu_seconds() - cpu0;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.bytes = frame_size * frames;
    co_return r;
}

}  // namespace

int main(int argc, char** argv) {
    logging::set_level(spdlog::level::warn);
    const std::size_t video_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    Sink sink;
    asio::io_context io;
    RelayOptions options;
    // The sink sends nothing after its connect result, so waits for later replies cannot be met;
    // small limits keep them from stretching the setup.
    options.timeouts.create_stream_reply = 0.01;
    options.timeouts.publish_first_reply = 0.01;
    options.timeouts.publish_reply = 0.01;
    auto relay = std::make_shared<RelayForwarder>(io.get_executor(),
                                                  "rtmp://127.0.0.1:" + std::to_string(sink.port()) + "/live", "bench",
                                                  1, options);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            if (!co_await relay->connect()) {
                std::fprintf(stderr, "connect failed\n");
                std::exit(1);
            }
            // Five keyframes per decimal megabyte: the default 1024 gives 5120 frames, or 1.024
            // GB. The audio run is fixed at 200000 frames, or 60 MB, whatever the argument.
            const std::size_t key_frames = video_mb * 1000000 / 200000;
            const std::size_t audio_frames = 200000;
            for (std::size_t in_flight : {1, 32}) {
                auto v = co_await run(*relay, true, 200000, key_frames, in_flight);
                std::printf("200 KB keyframes       in flight %2zu: %8.1f Mbit/s  %8.0f msg/s  relay CPU %.3f s/GB\n",
                            in_flight, v.bytes * 8 / 1e6 / v.seconds, key_frames / v.seconds, v.cpu / (v.bytes / 1e9));
                auto a = co_await run(*relay, false, 300, audio_frames, in_flight);
                std::printf("300 B audio frames     in flight %2zu: %8.1f Mbit/s  %8.0f msg/s  relay CPU %.3f s/GB\n",
                            in_flight, a.bytes * 8 / 1e6 / a.seconds, audio_frames / a.seconds, a.cpu / (a.bytes / 1e9));
            }
            co_await relay->disconnect();
        },
        asio::detached);
    io.run();
    return 0;
}
