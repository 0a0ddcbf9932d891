// The whole pipeline against nginx-rtmp as a relay, side by side in one run.
// Synthetic 6 Mbit/s, 60 fps streams (12.5 KB video frames, 128 kbit/s audio)
// are published through Tarvolin (custom RTMP mode) and through nginx-rtmp
// relaying with `push` at the same time; each path ends in a sink on loopback
// that reads the send time carried inside every video frame. Each path has
// its own publisher thread and its own sink thread, so that neither relay's
// writes find a peer thread kept awake by the other path. The machine is
// shared, so each figure comes from paired runs (both paths in the same
// window) and is printed as the median with the spread over the runs:
// CPU time of Tarvolin's loop and dispatch threads and of the nginx process
// (nanoseconds from schedstat), their ratio, the same for the whole path
// (with its publisher and sink threads, since a relay's timing decides which
// side of a socket pays for TCP acknowledgements and wakes), context switches
// per relayed media message, and latency p50/p99; at delay 0 and 5 s, with
// one stream and with eight at once. It measures what a timed wake costs on
// this machine, alone and handing a job to a sleeping event loop, first and
// again before each delayed scenario; at a delay it prints what the dispatch
// threads' wakes cost at that price, and the loop's wakes beyond those at
// delay 0 at the price of a post that wakes it (the poster's extra and the
// loop's wake). Before the scenarios, Tarvolin's resident memory while it
// holds a long delay, against the payload bytes its buffer holds.
//
//   build/bench/bench_pipeline [window seconds, default 10] [runs, default 5] [memory delay seconds, default 60]
//
// With delayed acknowledgements (the default) the side that reads first
// sends the acknowledgement, so a fast relay pays for its publisher's and a
// slow one lets the publisher pay. To have every receiver acknowledge at once,
// so that each sender pays for what it sends on both paths alike, run it in a
// network namespace of its own with
//   ip route change local 127.0.0.1 dev lo proto kernel scope host src 127.0.0.1 table local quickack 1
//
// Under callgrind (--separate-threads=yes) the loop thread's costs in each
// scenario's first window are dumped on their own, named after the scenario
// and the media messages relayed in it, so that instructions and allocations
// per message can be read off the dump.

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif

#include "common/logging.hpp"
#include "platform/thread_name.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/ingest/ingest_server.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin::controller {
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
}  // namespace tarvolin::controller

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarvolin;
using namespace tarvolin::controller;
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

// CPU time and context switches of a set of threads, read from their task
// files: schedstat's first field is nanoseconds on a CPU (no 10 ms ticks).
struct ThreadUse {
    std::int64_t cpu_ns = 0;
    std::int64_t voluntary = 0;
    std::int64_t involuntary = 0;
};
using TaskUse = std::map<std::string, ThreadUse>;  // by task id

fs::path own_task(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

ThreadUse task_use(const fs::path& task) {
    ThreadUse use;
    std::ifstream(task / "schedstat") >> use.cpu_ns;
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "voluntary_ctxt_switches:") fields >> use.voluntary;
        if (key == "nonvoluntary_ctxt_switches:") fields >> use.involuntary;
    }
    return use;
}

// Every task of `tasks_dir` (/proc/PID/task) whose name starts with one of
// the prefixes; all of them when there are none.
TaskUse tasks_use(const fs::path& tasks_dir, const std::vector<std::string>& prefixes = {}) {
    TaskUse out;
    for (const auto& task : fs::directory_iterator(tasks_dir)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const bool wanted = prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
                                return name.rfind(p, 0) == 0;
                            });
        if (wanted) out[task.path().filename().string()] = task_use(task.path());
    }
    return out;
}

// What one thread used between two readings.
ThreadUse used(const ThreadUse& before, const ThreadUse& after) {
    return {after.cpu_ns - before.cpu_ns, after.voluntary - before.voluntary, after.involuntary - before.involuntary};
}

// What the tasks used between two readings; a task born in between counts
// from zero, one that ended in between is lost (none does inside a window).
ThreadUse used(const TaskUse& before, const TaskUse& after) {
    ThreadUse total;
    for (const auto& [tid, now] : after) {
        const auto it = before.find(tid);
        const ThreadUse one = used(it == before.end() ? ThreadUse{} : it->second, now);
        total.cpu_ns += one.cpu_ns;
        total.voluntary += one.voluntary;
        total.involuntary += one.involuntary;
    }
    return total;
}

double ms_per_s(const ThreadUse& use, double window) { return static_cast<double>(use.cpu_ns) / 1e6 / window; }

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

// An event loop on a thread of its own for one peer of one path.
class PeerThread {
public:
    explicit PeerThread(const char* name) : work_(asio::make_work_guard(io_)), thread_([this, name, tid = &tid_] {
        platform::set_current_thread_name(name);
        tid->set_value(gettid());
        io_.run();
    }) {
        task_ = own_task(tid_.get_future().get());
    }
    ~PeerThread() { join(); }
    // Lets the loop run out of work and waits for it.
    void join() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;
    asio::io_context& io() { return io_; }
    ThreadUse use() const { return task_use(task_); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::promise<pid_t> tid_;
    std::thread thread_;
    fs::path task_;
};

// The peer threads of one path: its publisher's and its sink's.
struct PathPeers {
    struct Use {
        ThreadUse publisher, sink;
    };
    PathPeers(const char* publisher_name, const char* sink_name) : publisher(publisher_name), sink(sink_name) {}
    Use use() const { return {publisher.use(), sink.use()}; }
    void join() {
        publisher.join();
        sink.join();
    }
    PeerThread publisher, sink;
};


// Receives streams and records how long each video frame took to arrive,
// and how many media messages (video and audio) arrived while recording.
class LatencySink {
public:
    LatencySink() : port_(free_port()) {
        ingest::IngestConfig config;
        config.bind_port = port_;
        config.multi_stream = true;
        ingest::IngestCallbacks callbacks;
        callbacks.on_video = [this](std::string, SharedBytes payload, std::uint32_t) -> asio::awaitable<void> {
            if (payload->size() >= kMarkerAt + 8 && (*payload)[1] == 1) {
                std::int64_t sent = 0;
                std::memcpy(&sent, payload->data() + kMarkerAt, 8);
                const auto now = SteadyClock::now().time_since_epoch().count();
                std::lock_guard lock(mutex_);
                if (recording_) {
                    latencies_ms_.push_back(static_cast<double>(now - sent) / 1e6);
                    ++messages_;
                }
            }
            co_return;
        };
        callbacks.on_audio = [this](std::string, SharedBytes payload, std::uint32_t) -> asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            if (recording_ && payload->size() > 2 && (*payload)[1] == 1) ++messages_;
            co_return;
        };
        server_ = std::make_unique<ingest::IngestServer>(config, callbacks);
    }
    asio::awaitable<void> start() { co_await server_->start(); }
    asio::awaitable<void> stop() { co_await server_->stop(); }
    std::uint16_t port() const { return port_; }
    // Starts a new recording (on) or ends the current one (off).
    void record(bool on) {
        std::lock_guard lock(mutex_);
        if (on) {
            latencies_ms_.clear();
            messages_ = 0;
        }
        recording_ = on;
    }
    std::vector<double> latencies() {
        std::lock_guard lock(mutex_);
        return latencies_ms_;
    }
    std::uint64_t messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::uint16_t port_;
    std::unique_ptr<ingest::IngestServer> server_;
    std::mutex mutex_;
    std::vector<double> latencies_ms_;
    std::uint64_t messages_ = 0;
    bool recording_ = false;
};

// What a run leaves behind until it ends: nginx and the folders made for it.
// SIGINT, SIGTERM and SIGHUP end the bench at once without leaving them.
class Leftovers {
public:
    static Leftovers& get() {
        static Leftovers leftovers;
        return leftovers;
    }
    void set_nginx(pid_t pid) {
        std::lock_guard lock(mutex_);
        nginx_ = pid;
    }
    void add_folder(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        folders_.push_back(folder);
    }
    // Call before any thread starts, so that every thread blocks the signals.
    void end_on_signals() {
        sigset_t ends;
        sigemptyset(&ends);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ends, sig);
        pthread_sigmask(SIG_BLOCK, &ends, nullptr);
        std::thread([this, ends] {
            int sig = 0;
            sigwait(&ends, &sig);
            clean_up();
            std::fprintf(stderr, "bench_pipeline: ended by signal %d\n", sig);
            std::_Exit(128 + sig);
        }).detach();
        // A run that fails (an uncaught error) ends the same way.
        std::set_terminate([] {
            get().clean_up();
            std::string what = "unknown error";
            if (const std::exception_ptr error = std::current_exception()) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
            }
            std::fprintf(stderr, "bench_pipeline: a run failed: %s\n", what.c_str());
            std::_Exit(1);
        });
    }

private:
    void clean_up() {
        std::lock_guard lock(mutex_);
        if (nginx_ > 0) {
            kill(nginx_, SIGTERM);
            waitpid(nginx_, nullptr, 0);
            nginx_ = -1;
        }
        std::error_code ignored;
        for (const auto& folder : folders_) fs::remove_all(folder, ignored);
    }

    std::mutex mutex_;
    pid_t nginx_ = -1;
    std::vector<fs::path> folders_;
};

// nginx-rtmp relaying application "live" to the sink with `push`.
class NginxPush {
public:
    explicit NginxPush(std::uint16_t sink_port) : port_(free_port()) {
        dir_ = fs::temp_directory_path() / ("bench_pipeline_nginx_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "logs");
        Leftovers::get().add_folder(dir_);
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
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // nginx goes with the bench however the bench ends: a failed run,
            // an interrupt or a kill (the parent's death signals it).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            sigset_t none;  // the bench blocks its end signals; nginx must get them
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (getppid() != parent) _exit(127);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ > 0) Leftovers::get().set_nginx(pid_);
        if (pid_ < 0 || !wait_for_port(port_)) {
            stop();
            throw std::runtime_error("nginx did not start");
        }
    }
    ~NginxPush() { stop(); }
    NginxPush(const NginxPush&) = delete;
    NginxPush& operator=(const NginxPush&) = delete;
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    void stop() {
        if (pid_ > 0) {
            Leftovers::get().set_nginx(-1);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::uint16_t port_;
    fs::path dir_;
    pid_t pid_ = -1;
};

SharedBytes onmetadata() {
    Bytes out;
    wire::amf0::append_string(out, "@setDataFrame");
    wire::amf0::append_string(out, "onMetaData");
    out.insert(out.end(), {0x08, 0x00, 0x00, 0x00, 0x03});
    for (auto [key, value] : {std::pair<const char*, double>{"width", 1280}, {"height", 720}, {"framerate", kFps}}) {
        const std::string name = key;
        out.push_back(0);
        out.push_back(static_cast<Byte>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        wire::amf0::append_number(out, value);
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

// Publishes the synthetic stream to every relay, a frame each 1/60 s from
// `start` until `until`.
asio::awaitable<void> publish(std::vector<std::shared_ptr<relay::RelayForwarder>> targets,
                              SteadyClock::time_point start, SteadyClock::time_point until) {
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

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Median and spread of one figure over the paired runs.
std::string spread(const std::vector<double>& values, const char* format = "%.2f") {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char out[96];
    const std::string f = std::string(format) + " [" + format + ".." + format + "]";
    std::snprintf(out, sizeof out, f.c_str(), median(values), *low, *high);
    return out;
}

// What a timed wake costs on this machine, whoever makes it: a thread that
// sleeps on a condition variable until a deadline every 1/60 s, once alone
// and once handing an empty job to an event loop that sleeps meanwhile (the
// dispatch thread's handoff). CPU per wake of each thread, from schedstat.
struct WakeCost {
    double sleep_us = 0;  // the sleeper alone
    double post_us = 0;   // the sleeper, posting each time
    double loop_us = 0;   // the loop it wakes
};

WakeCost measure_wake_cost(int wakes = 300) {
    // CPU per wake of a sleeper thread, posting to `loop` when there is one.
    auto sleeper_us = [&](asio::io_context* loop) {
        std::int64_t used_ns = 0;
        std::thread sleeper([&] {
            std::mutex mutex;
            std::condition_variable never;
            std::unique_lock lock(mutex);
            const std::int64_t before = task_use(own_task(gettid())).cpu_ns;
            auto due = SteadyClock::now();
            for (int i = 0; i < wakes; ++i) {
                due += std::chrono::microseconds(16'667);
                never.wait_until(lock, due, [] { return false; });
                if (loop) asio::post(*loop, [] {});
            }
            used_ns = task_use(own_task(gettid())).cpu_ns - before;
        });
        sleeper.join();
        return static_cast<double>(used_ns) / 1e3 / wakes;
    };
    WakeCost cost;
    cost.sleep_us = sleeper_us(nullptr);
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::promise<pid_t> loop_tid;
    std::thread loop_thread([&] {
        loop_tid.set_value(gettid());
        loop.run();
    });
    const fs::path loop_task = own_task(loop_tid.get_future().get());
    const ThreadUse before = task_use(loop_task);
    cost.post_us = sleeper_us(&loop);
    cost.loop_us = static_cast<double>(task_use(loop_task).cpu_ns - before.cpu_ns) / 1e3 / wakes;
    work.reset();
    loop_thread.join();
    return cost;
}

// One paired run's figures for one side.
struct Side {
    ThreadUse use;
    ThreadUse dispatch;  // Tarvolin: its dispatch threads' share of `use`
    PathPeers::Use peers;  // what the path's peer threads used
    std::uint64_t messages = 0;
    double p50 = 0, p99 = 0;

    double cpu_ms_per_s(double window) const { return ms_per_s(use, window); }
    double switches_per_frame() const {
        return static_cast<double>(use.voluntary + use.involuntary) / std::max<double>(1, static_cast<double>(messages));
    }
};

struct Scenario {
    std::int64_t delay_ms;
    int streams;
};

struct Bench {
    PathPeers& tarvolin_peers;
    PathPeers& nginx_peers;
    asio::io_context& loop;
    StreamController& controller;
    LatencySink& tarvolin_sink;
    LatencySink& nginx_sink;
    NginxPush& nginx;
    std::uint16_t ingest_port;

    void on_loop(const std::function<void()>& work) {
        asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
            work();
            co_return;
        }, asio::use_future).get();
    }

    static std::shared_ptr<relay::RelayForwarder> connect(PeerThread& publisher, std::uint16_t port,
                                                          const std::string& key) {
        auto relay = std::make_shared<relay::RelayForwarder>(publisher.io().get_executor(),
                                                             "rtmp://127.0.0.1:" + std::to_string(port) + "/live", key);
        if (!run_on(publisher.io(), relay->connect())) throw std::runtime_error("publisher could not connect");
        return relay;
    }

    // Both paths at once: `streams` publishers into each, measured over
    // `window` seconds once every stream flows (after warm-up and the delay).
    std::pair<Side, Side> paired_run(const Scenario& scenario, double window, bool dump) {
        std::vector<std::shared_ptr<relay::RelayForwarder>> to_tarvolin, to_nginx;
        for (int i = 0; i < scenario.streams; ++i) {
            to_tarvolin.push_back(connect(tarvolin_peers.publisher, ingest_port, "bench" + std::to_string(i)));
            to_nginx.push_back(connect(nginx_peers.publisher, nginx.port(), "bench" + std::to_string(i)));
        }
        const double settle = 2.0 + static_cast<double>(scenario.delay_ms) / 1000.0;
        // Both publishers send each frame at the same instant, each from its own thread.
        const auto start = SteadyClock::now() + 50ms;
        const auto until = start + std::chrono::duration_cast<SteadyClock::duration>(
                                       std::chrono::duration<double>(settle + window + 0.2));
        auto tarvolin_done =
            asio::co_spawn(tarvolin_peers.publisher.io(), publish(to_tarvolin, start, until), asio::use_future);
        auto nginx_done = asio::co_spawn(nginx_peers.publisher.io(), publish(to_nginx, start, until), asio::use_future);
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        const std::vector<std::string> tarvolin_threads{"tarvolin-loop", "MediaSync-Dispa"};
        const std::string nginx_tasks = "/proc/" + std::to_string(nginx.pid()) + "/task";
        tarvolin_sink.record(true);
        nginx_sink.record(true);
        const TaskUse t0 = tasks_use("/proc/self/task", tarvolin_threads), n0 = tasks_use(nginx_tasks);
        const PathPeers::Use tp0 = tarvolin_peers.use(), np0 = nginx_peers.use();
        // Callgrind zeroes and dumps the thread that asks: Tarvolin's loop.
        if (dump) on_loop([] { CALLGRIND_ZERO_STATS; });
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        if (dump) {
            const std::string name = "delay " + std::to_string(scenario.delay_ms) + " ms, " +
                                     std::to_string(scenario.streams) + " streams, " +
                                     std::to_string(tarvolin_sink.messages()) + " messages";
            on_loop([&] { CALLGRIND_DUMP_STATS_AT(name.c_str()); });
        }
        const TaskUse t1 = tasks_use("/proc/self/task", tarvolin_threads), n1 = tasks_use(nginx_tasks);
        const PathPeers::Use tp1 = tarvolin_peers.use(), np1 = nginx_peers.use();
        std::set<std::string> dispatch_tids;
        for (const auto& [tid, use] : tasks_use("/proc/self/task", {"MediaSync-Dispa"})) dispatch_tids.insert(tid);
        tarvolin_sink.record(false);
        nginx_sink.record(false);
        tarvolin_done.get();
        nginx_done.get();
        for (auto& publisher : to_tarvolin) run_on(tarvolin_peers.publisher.io(), publisher->disconnect());
        for (auto& publisher : to_nginx) run_on(nginx_peers.publisher.io(), publisher->disconnect());

        auto side = [&](const TaskUse& before, const TaskUse& after, const PathPeers::Use& peers_before,
                        const PathPeers::Use& peers_after, LatencySink& sink, double offset_ms) {
            Side out;
            out.use = used(before, after);
            out.peers = {used(peers_before.publisher, peers_after.publisher), used(peers_before.sink, peers_after.sink)};
            out.messages = sink.messages();
            TaskUse dispatch_before, dispatch_after;
            for (const auto& [tid, use] : after) {
                if (dispatch_tids.contains(tid)) dispatch_after[tid] = use;
                if (before.contains(tid) && dispatch_tids.contains(tid)) dispatch_before[tid] = before.at(tid);
            }
            out.dispatch = used(dispatch_before, dispatch_after);
            auto latencies = sink.latencies();
            for (auto& l : latencies) l -= offset_ms;
            out.p50 = percentile(latencies, 0.5);
            out.p99 = percentile(latencies, 0.99);
            return out;
        };
        return {side(t0, t1, tp0, tp1, tarvolin_sink, static_cast<double>(scenario.delay_ms)),
                side(n0, n1, np0, np1, nginx_sink, 0)};
    }

    WakeCost wake_cost;
    std::map<int, double> live_loop_wakes;  // the loop's wakes per s at delay 0, by stream count

    void scenario(const Scenario& scenario, int runs, double window) {
        asio::post(loop, [&] { controller._change_delay(scenario.delay_ms); });
        // The price of a wake drifts on a shared machine: take it afresh
        // where the figures use it.
        if (scenario.delay_ms > 0) wake_cost = measure_wake_cost();
        std::vector<double> ratio, t_cpu, d_cpu, n_cpu, t_sw, n_sw, t_vol, n_vol, t_p50, t_p99, n_p50, n_p99, t_msgs, n_msgs,
            d_wakes, wake_floor, wake_floor_ratio, t_path, n_path, path_ratio, t_pub, n_pub, t_sink, n_sink, loop_wakes, handoff_wakes, handoff,
            handoff_ratio;
        for (int run = 0; run < runs; ++run) {
            std::this_thread::sleep_for(500ms);  // the last run's streams have left
            const auto [t, n] = paired_run(scenario, window, run == 0);
            t_cpu.push_back(t.cpu_ms_per_s(window));
            d_cpu.push_back(ms_per_s(t.dispatch, window));
            // What the dispatch threads' wakes cost at the price of a bare
            // timed wake: a floor for any thread that wakes per due time.
            const double wakes_per_s = static_cast<double>(t.dispatch.voluntary) / window;
            d_wakes.push_back(wakes_per_s);
            wake_floor.push_back(wakes_per_s * wake_cost.sleep_us / 1e3);
            wake_floor_ratio.push_back(wake_floor.back() / std::max(1e-9, n.cpu_ms_per_s(window)));
            n_cpu.push_back(n.cpu_ms_per_s(window));
            ratio.push_back(t_cpu.back() / std::max(1e-9, n_cpu.back()));
            // A relay's timing moves work between it and its peers (who
            // sends a TCP acknowledgement, whose wake pays for a sleeping
            // reader), so the whole path is counted too.
            t_pub.push_back(ms_per_s(t.peers.publisher, window));
            n_pub.push_back(ms_per_s(n.peers.publisher, window));
            t_sink.push_back(ms_per_s(t.peers.sink, window));
            n_sink.push_back(ms_per_s(n.peers.sink, window));
            t_path.push_back(t_cpu.back() + t_pub.back() + t_sink.back());
            n_path.push_back(n_cpu.back() + n_pub.back() + n_sink.back());
            path_ratio.push_back(t_path.back() / std::max(1e-9, n_path.back()));
            // The loop's wakes beyond those at delay 0 are the ones the
            // dispatch threads' posts add.
            loop_wakes.push_back(static_cast<double>(t.use.voluntary - t.dispatch.voluntary) / window);
            if (scenario.delay_ms > 0 && live_loop_wakes.contains(scenario.streams)) {
                handoff_wakes.push_back(std::max(0.0, loop_wakes.back() - live_loop_wakes[scenario.streams]));
                // Each costs the poster more than a bare wake, and the loop its wake.
                const double post_us = std::max(0.0, wake_cost.post_us - wake_cost.sleep_us) + wake_cost.loop_us;
                handoff.push_back(handoff_wakes.back() * post_us / 1e3);
                handoff_ratio.push_back(handoff.back() / std::max(1e-9, n_cpu.back()));
            }
            t_sw.push_back(t.switches_per_frame());
            n_sw.push_back(n.switches_per_frame());
            t_vol.push_back(static_cast<double>(t.use.voluntary) / std::max<double>(1, static_cast<double>(t.messages)));
            n_vol.push_back(static_cast<double>(n.use.voluntary) / std::max<double>(1, static_cast<double>(n.messages)));
            t_p50.push_back(t.p50);
            t_p99.push_back(t.p99);
            n_p50.push_back(n.p50);
            n_p99.push_back(n.p99);
            t_msgs.push_back(static_cast<double>(t.messages) / window);
            n_msgs.push_back(static_cast<double>(n.messages) / window);
        }
        std::printf("delay %lld ms, %d stream%s: %d paired runs of %.0f s, median [min..max]\n",
                    static_cast<long long>(scenario.delay_ms), scenario.streams, scenario.streams > 1 ? "s" : "",
                    runs, window);
        std::printf("  CPU ms per s       tarvolin %s   nginx-rtmp %s   ratio %s (target <= %.1f)\n",
                    spread(t_cpu).c_str(), spread(n_cpu).c_str(), spread(ratio).c_str(),
                    scenario.delay_ms == 0 ? 1.0 : 1.2);
        std::printf("  of which Tarvolin's dispatch threads %s\n", spread(d_cpu).c_str());
        if (scenario.delay_ms > 0) {
            std::printf("  a timed wake now: %.1f us of CPU alone; %.1f us when it posts to a sleeping loop, which spends "
                        "%.1f us\n",
                        wake_cost.sleep_us, wake_cost.post_us, wake_cost.loop_us);
            std::printf("  their wakes %s per s; at the price of a bare timed wake: %s ms per s = %s x nginx-rtmp's CPU\n",
                        spread(d_wakes, "%.0f").c_str(), spread(wake_floor).c_str(), spread(wake_floor_ratio).c_str());
            if (!handoff.empty()) {
                std::printf("  the loop's wakes above delay 0's %s per s; at the price of a post that wakes the loop"
                            " (both threads): %s ms per s = %s x nginx-rtmp's CPU\n",
                            spread(handoff_wakes, "%.0f").c_str(), spread(handoff).c_str(), spread(handoff_ratio).c_str());
            }
        } else {
            live_loop_wakes[scenario.streams] = median(loop_wakes);
        }
        std::printf("  whole path CPU ms per s (with its publisher and sink threads)  tarvolin %s   nginx-rtmp %s   ratio %s\n",
                    spread(t_path).c_str(), spread(n_path).c_str(), spread(path_ratio).c_str());
        std::printf("    publisher          tarvolin %s   nginx-rtmp %s\n", spread(t_pub).c_str(), spread(n_pub).c_str());
        std::printf("    sink               tarvolin %s   nginx-rtmp %s\n", spread(t_sink).c_str(), spread(n_sink).c_str());
        std::printf("  relayed frames/s   tarvolin %s   nginx-rtmp %s\n", spread(t_msgs, "%.0f").c_str(),
                    spread(n_msgs, "%.0f").c_str());
        std::printf("  ctx switches/frame tarvolin %s (voluntary %s)   nginx-rtmp %s (voluntary %s)\n",
                    spread(t_sw).c_str(), spread(t_vol).c_str(), spread(n_sw).c_str(), spread(n_vol).c_str());
        std::printf("  latency ms%s  tarvolin p50 %s p99 %s   nginx-rtmp p50 %s p99 %s\n",
                    scenario.delay_ms > 0 ? " beyond the delay" : "", spread(t_p50).c_str(), spread(t_p99).c_str(),
                    spread(n_p50).c_str(), spread(n_p99).c_str());
        std::fflush(stdout);
    }

    // A new publisher under a long delay: its buffer starts at that delay
    // and holds everything; nothing is released before it has passed.
    void memory(double delay_seconds) {
        asio::post(loop, [&] { controller._change_delay(static_cast<std::int64_t>(delay_seconds * 1000)); });
        std::this_thread::sleep_for(500ms);
        malloc_trim(0);
        const double base = resident_mb();
        auto to_tarvolin = connect(tarvolin_peers.publisher, ingest_port, "bench");
        const auto fill = std::chrono::duration<double>(delay_seconds - 1.0);
        const auto start = SteadyClock::now();
        run_on(tarvolin_peers.publisher.io(),
               publish({to_tarvolin}, start, start + std::chrono::duration_cast<SteadyClock::duration>(fill)));
        const std::int64_t held =
            asio::co_spawn(loop, [&]() -> asio::awaitable<std::int64_t> { co_return ControllerTestAccess::bytes_held(controller); },
                           asio::use_future)
                .get();
        const double grown = resident_mb() - base;
        std::printf("memory at a %.0f s delay: resident +%.1f MB for %.1f MB of payload held: %.3fx (target <= 1.05)\n",
                    delay_seconds, grown, static_cast<double>(held) / 1e6, grown * 1e6 / std::max<double>(1, held));
        run_on(tarvolin_peers.publisher.io(), to_tarvolin->disconnect());
        // The departed stream would go on draining its minute of frames.
        asio::post(loop, [&] { controller._goto_live(); });
        std::this_thread::sleep_for(1s);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const double delay_seconds = argc > 3 ? std::atof(argv[3]) : 60.0;
    if (!fs::exists(kRtmpModule)) {
        std::printf("bench_pipeline: nginx with the RTMP module is missing; skipped\n");
        return 0;
    }
    logging::set_level(spdlog::level::warn);
    Leftovers::get().end_on_signals();

    // Settings of the run in a private APPDATA: custom RTMP mode towards sink A.
    const fs::path appdata = fs::temp_directory_path() / ("bench_pipeline_appdata_" + std::to_string(getpid()));
    fs::create_directories(appdata / "Tarvolin");
    Leftovers::get().add_folder(appdata);
    setenv("APPDATA", appdata.c_str(), 1);

    PathPeers tarvolin_peers("bench-t-publish", "bench-t-sink"), nginx_peers("bench-n-publish", "bench-n-sink");
    LatencySink tarvolin_sink, nginx_sink;
    run_on(tarvolin_peers.sink.io(), tarvolin_sink.start());
    run_on(nginx_peers.sink.io(), nginx_sink.start());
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

    std::printf("pipeline: 6 Mbit/s 60 fps streams (12.5 KB video, 372 B audio at ~43/s) published at once through\n"
                "Tarvolin (custom RTMP mode) and nginx-rtmp (push); CPU from schedstat (ns), context switches from\n"
                "/proc status (voluntary + involuntary) per media message relayed; Tarvolin counts its loop and\n"
                "dispatch threads, nginx its whole process\n");
    Bench bench{tarvolin_peers, nginx_peers, loop, *controller,
                tarvolin_sink, nginx_sink, nginx, ingest_port, {}, {}};
    bench.wake_cost = measure_wake_cost();
    std::printf("a timed wake on this machine: %.1f us of CPU alone; %.1f us when it posts to a sleeping loop, "
                "which spends %.1f us\n",
                bench.wake_cost.sleep_us, bench.wake_cost.post_us, bench.wake_cost.loop_us);
    // Memory first, on a heap that no earlier run has left free blocks in
    // (they would be reused and flatter the figure).
    if (delay_seconds > 0) bench.memory(delay_seconds);
    for (const Scenario& s : {Scenario{0, 1}, Scenario{5000, 1}, Scenario{0, 8}, Scenario{5000, 8}}) {
        bench.scenario(s, runs, window);
    }

    run_on(loop, controller->stop());
    loop_work.reset();
    loop_thread.join();
    controller.reset();
    run_on(tarvolin_peers.sink.io(), tarvolin_sink.stop());
    run_on(nginx_peers.sink.io(), nginx_sink.stop());
    tarvolin_peers.join();
    nginx_peers.join();
    fs::remove_all(appdata);
    return 0;
}
