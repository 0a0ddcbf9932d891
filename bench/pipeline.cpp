// The whole pipeline against nginx-rtmp as a relay, side by side in one run.
// One synthetic 6 Mbit/s, 60 fps stream (12.5 KB video frames, 128 kbit/s
// audio) is published twice at once: through Tarvolin (delay 0, custom RTMP
// mode) and through nginx-rtmp relaying with `push`; each path ends in a sink
// on loopback that reads the send time carried inside every video frame.
// Prints the CPU seconds of Tarvolin's threads and of the nginx process over
// the same window and their ratio, the latency of each path (p50/p99), and
// Tarvolin's resident memory while it holds a long delay, against the payload
// bytes its buffer holds.
//
//   build/bench/bench_pipeline [cpu phase seconds, default 20] [delay seconds, default 60]

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "common/logging.hpp"
#include "platform/thread_name.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/ingest/ingest_server.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "server/controller/stream_controller.hpp"

extern char** environ;

namespace tarvolin {
// Reads the buffer statistics the memory figure needs.
struct ControllerTestAccess {
    static std::int64_t bytes_held(StreamController& c) {
        std::int64_t total = 0;
        for (const auto& [id, state] : c.streams_) {
            if (state.buffer) total += state.buffer->stats().total_bytes_buffered;
        }
        return total;
    }
};
}  // namespace tarvolin

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarvolin;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr int kFps = 60;
constexpr std::size_t kVideoBytes = 6'000'000 / 8 / kFps;  // 12 500
constexpr std::size_t kAudioBytes = 372;                    // 128 kbit/s at 43 frames/s
constexpr std::size_t kMarkerAt = 5;                        // after frame type, packet type, composition time

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// CPU seconds from a stat file: /proc/PID/stat for a whole process,
// /proc/self/task/TID/stat for one thread (/proc/TID/stat would count the
// whole thread group).
double stat_cpu(const fs::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of this process's threads with one of the names.
double threads_cpu(const std::vector<std::string>& names) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        total += stat_cpu(task.path() / "stat");
    }
    return total;
}

double resident_mb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Receives one stream and records how long each video frame took to arrive.
class LatencySink {
public:
    LatencySink() : port_(free_port()) {
        IngestConfig config;
        config.bind_port = port_;
        IngestCallbacks callbacks;
        callbacks.on_video = [this](std::string, SharedBytes payload, std::uint32_t) -> asio::awaitable<void> {
            if (payload->size() >= kMarkerAt + 8 && (*payload)[1] == 1) {
                std::int64_t sent = 0;
                std::memcpy(&sent, payload->data() + kMarkerAt, 8);
                const auto now = SteadyClock::now().time_since_epoch().count();
                std::lock_guard lock(mutex_);
                if (recording_) latencies_ms_.push_back(static_cast<double>(now - sent) / 1e6);
                ++frames_;
            }
            co_return;
        };
        server_ = std::make_unique<IngestServer>(config, callbacks);
    }
    asio::awaitable<void> start() { co_await server_->start(); }
    asio::awaitable<void> stop() { co_await server_->stop(); }
    std::uint16_t port() const { return port_; }
    void record(bool on) {
        std::lock_guard lock(mutex_);
        recording_ = on;
    }
    std::vector<double> latencies() {
        std::lock_guard lock(mutex_);
        return latencies_ms_;
    }
    std::uint64_t frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::uint16_t port_;
    std::unique_ptr<IngestServer> server_;
    std::mutex mutex_;
    std::vector<double> latencies_ms_;
    std::uint64_t frames_ = 0;
    bool recording_ = false;
};

// nginx-rtmp relaying application "live" to the sink with `push`.
class NginxPush {
public:
    explicit NginxPush(std::uint16_t sink_port) : port_(free_port()) {
        dir_ = fs::temp_directory_path() / ("bench_pipeline_nginx_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "logs");
        std::ofstream(dir_ / "nginx.conf") << "load_module " << kRtmpModule << ";\n"
                                           << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                           << "pid " << (dir_ / "nginx.pid").string() << ";\n"
                                           << "error_log " << (dir_ / "logs/error.log").string() << " warn;\n"
                                           << "events { worker_connections 64; }\n"
                                           << "rtmp { server { listen 127.0.0.1:" << port_ << "; chunk_size 4096;\n"
                                           << "  application live { live on; push rtmp://127.0.0.1:" << sink_port
                                           << "/app; } } }\n";
        const std::string nginx = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
        std::vector<std::string> args{nginx, "-p", dir_.string() + "/", "-e", (dir_ / "logs/early.log").string(),
                                      "-c", (dir_ / "nginx.conf").string()};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || !wait_for_port(port_)) {
            throw std::runtime_error("nginx did not start");
        }
    }
    ~NginxPush() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fs::remove_all(dir_);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    std::uint16_t port_;
    fs::path dir_;
    pid_t pid_ = -1;
};

SharedBytes onmetadata() {
    Bytes out;
    amf0::append_string(out, "@setDataFrame");
    amf0::append_string(out, "onMetaData");
    out.insert(out.end(), {0x08, 0x00, 0x00, 0x00, 0x03});
    for (auto [key, value] : {std::pair<const char*, double>{"width", 1280}, {"height", 720}, {"framerate", kFps}}) {
        const std::string name = key;
        out.push_back(0);
        out.push_back(static_cast<Byte>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        amf0::append_number(out, value);
    }
    out.insert(out.end(), {0x00, 0x00, 0x09});
    return share_bytes(std::move(out));
}

SharedBytes video_frame(bool key) {
    Bytes out(kVideoBytes, 0x5A);
    out[0] = key ? 0x17 : 0x27;
    out[1] = 0x01;
    out[2] = out[3] = out[4] = 0;
    const std::int64_t now = SteadyClock::now().time_since_epoch().count();
    std::memcpy(out.data() + kMarkerAt, &now, 8);
    return share_bytes(std::move(out));
}

// Publishes the synthetic stream to every relay until `until`.
asio::awaitable<void> publish(std::vector<std::shared_ptr<RelayForwarder>> targets, SteadyClock::time_point until) {
    const SharedBytes header = share_bytes({0x17, 0x00, 0, 0, 0, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67,
                                            0x64, 0x00, 0x1F, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80});
    const SharedBytes aac_header = share_bytes({0xAF, 0x00, 0x12, 0x10});
    Bytes sound(kAudioBytes, 0x11);
    sound[0] = 0xAF;
    sound[1] = 0x01;
    const SharedBytes audio = share_bytes(std::move(sound));
    for (auto& target : targets) {
        co_await target->send_metadata(onmetadata());
        co_await target->send_video(header, 0);
        co_await target->send_audio(aac_header, 0);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = SteadyClock::now();
    for (std::int64_t frame = 0; SteadyClock::now() < until; ++frame) {
        timer.expires_at(start + frame * std::chrono::microseconds(1'000'000 / kFps));
        co_await timer.async_wait(asio::use_awaitable);
        const auto ts = static_cast<std::int64_t>(frame * 1000 / kFps);
        const SharedBytes video = video_frame(frame % kFps == 0);
        for (auto& target : targets) {
            co_await target->send_video(video, ts);
            if (frame % 7 < 5) co_await target->send_audio(audio, ts);  // ~43 audio frames a second
        }
    }
}

template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
    const double cpu_seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const double delay_seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    if (!fs::exists(kRtmpModule)) {
        std::printf("bench_pipeline: nginx with the RTMP module is missing; skipped\n");
        return 0;
    }
    logging::set_level(spdlog::level::warn);

    // Settings of the run in a private APPDATA: custom RTMP mode towards sink A.
    const fs::path appdata = fs::temp_directory_path() / ("bench_pipeline_appdata_" + std::to_string(getpid()));
    fs::create_directories(appdata / "Tarvolin");
    setenv("APPDATA", appdata.c_str(), 1);

    asio::io_context peers;
    auto peers_work = asio::make_work_guard(peers);
    std::thread peers_thread([&] {
        platform::set_current_thread_name("bench-peers");
        peers.run();
    });
    LatencySink tarvolin_sink, nginx_sink;
    run_on(peers, tarvolin_sink.start());
    run_on(peers, nginx_sink.start());
    NginxPush nginx(nginx_sink.port());

    std::ofstream(appdata / "Tarvolin" / "tarvolin_config.json")
        << nlohmann::ordered_json{{"use_custom_rtmp", true},
                                  {"custom_rtmp_server", "rtmp://127.0.0.1:" + std::to_string(tarvolin_sink.port()) + "/app"},
                                  {"custom_stream_key", "bench"}}
               .dump();
    asio::io_context loop;
    auto loop_work = asio::make_work_guard(loop);
    ControllerConfig config;
    config.ingest_port = 0;
    auto controller = std::make_unique<StreamController>(loop, config);
    std::thread loop_thread([&] {
        platform::set_current_thread_name("tarvolin-loop");
        loop.run();
    });
    run_on(loop, controller->start());
    const std::uint16_t ingest_port =
        asio::co_spawn(loop, [&]() -> asio::awaitable<std::uint16_t> { co_return controller->ingest_server().local_port(); },
                       asio::use_future)
            .get();

    auto connect = [&](std::uint16_t port) {
        auto relay = std::make_shared<RelayForwarder>(peers.get_executor(),
                                                      "rtmp://127.0.0.1:" + std::to_string(port) + "/live", "bench");
        if (!run_on(peers, relay->connect())) throw std::runtime_error("publisher could not connect");
        return relay;
    };
    const std::vector<std::string> tarvolin_threads{"tarvolin-loop", "MediaSync-Dispa"};
    const double warmup = 2.0;
    {
        auto to_tarvolin = connect(ingest_port);
        auto to_nginx = connect(nginx.port());
        const auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(cpu_seconds + warmup));
        auto done = asio::co_spawn(peers, publish({to_tarvolin, to_nginx}, until), asio::use_future);
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        tarvolin_sink.record(true);
        nginx_sink.record(true);
        const double t0 = threads_cpu(tarvolin_threads), n0 = process_cpu(nginx.pid());
        const double d0 = threads_cpu({"MediaSync-Dispa"});
        done.get();
        const double t1 = threads_cpu(tarvolin_threads), n1 = process_cpu(nginx.pid());
        const double d1 = threads_cpu({"MediaSync-Dispa"});
        tarvolin_sink.record(false);
        nginx_sink.record(false);
        run_on(peers, to_tarvolin->disconnect());
        run_on(peers, to_nginx->disconnect());

        const auto tl = tarvolin_sink.latencies(), nl = nginx_sink.latencies();
        std::printf("pipeline: %.0f s of a 6 Mbit/s 60 fps stream (%zu video frames sent per path)\n", cpu_seconds,
                    static_cast<std::size_t>(cpu_seconds * kFps));
        std::printf("  CPU seconds   tarvolin %.3f   nginx-rtmp push %.3f   ratio %.2f (target <= 1.0)\n", t1 - t0,
                    n1 - n0, (t1 - t0) / std::max(1e-9, n1 - n0));
        std::printf("  of which the buffer's dispatch thread %.3f\n", d1 - d0);
        std::printf("  latency ms    tarvolin p50 %.2f p99 %.2f (%zu frames)   nginx p50 %.2f p99 %.2f (%zu frames)\n",
                    percentile(tl, 0.5), percentile(tl, 0.99), tl.size(), percentile(nl, 0.5), percentile(nl, 0.99),
                    nl.size());
        std::printf("  added by tarvolin over nginx: p50 %+.2f ms, p99 %+.2f ms\n",
                    percentile(tl, 0.5) - percentile(nl, 0.5), percentile(tl, 0.99) - percentile(nl, 0.99));
    }

    if (delay_seconds > 0) {
        // A new publisher under a long delay: its buffer starts at that delay
        // and holds everything; nothing is released before it has passed.
        std::this_thread::sleep_for(500ms);
        asio::post(loop, [&] { controller->_change_delay(static_cast<std::int64_t>(delay_seconds * 1000)); });
        malloc_trim(0);
        const double base = resident_mb();
        auto to_tarvolin = connect(ingest_port);
        const auto fill = std::chrono::duration<double>(delay_seconds - 1.0);
        run_on(peers, publish({to_tarvolin}, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(fill)));
        const std::int64_t held =
            asio::co_spawn(loop, [&]() -> asio::awaitable<std::int64_t> { co_return ControllerTestAccess::bytes_held(*controller); },
                           asio::use_future)
                .get();
        const double grown = resident_mb() - base;
        std::printf("  memory at a %.0f s delay: resident +%.1f MB for %.1f MB of payload held: %.3fx (target <= 1.15)\n",
                    delay_seconds, grown, static_cast<double>(held) / 1e6, grown * 1e6 / std::max<double>(1, held));
        run_on(peers, to_tarvolin->disconnect());
    }

    run_on(loop, controller->stop());
    loop_work.reset();
    loop_thread.join();
    controller.reset();
    run_on(peers, tarvolin_sink.stop());
    run_on(peers, nginx_sink.stop());
    peers_work.reset();
    peers_thread.join();
    fs::remove_all(appdata);
    return 0;
}
