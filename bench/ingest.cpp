// Ingest throughput: a local publisher pushes pre-framed video chunks over
// loopback as fast as it can; the ingest server runs on one thread. Prints
// Mbit/s of message payload and the server thread's CPU time per GB, at
// chunk sizes 128 and 4096.
//
//   build/bench/bench_ingest [megabytes at 4096, default 2048]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/logging.hpp"
#include "rtmp_server/ingest/ingest_server.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"

namespace asio = boost::asio;
using namespace tarvolin;
using namespace tarvolin::ingest;

namespace {

// Times a server on its own io_context thread while the calling thread writes to it through a
// blocking socket. run starts the server, performs the RTMP handshake by hand, sends one prebuilt
// batch over and over, and stops the clock when on_video has counted the expected payload.
// Counting in the callback ties the figure to messages delivered, not to bytes queued in the
// kernel. main repeats this with a fresh server for both chunk sizes.
constexpr std::size_t kFrameSize = 64 * 1024;  // a typical keyframe-ish video message
constexpr std::size_t kFramesPerBatch = 64;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may take only part of the buffer, so the loop resumes at done. MSG_NOSIGNAL turns a closed
// peer into an error return here instead of a SIGPIPE that would end the process.
void send_all(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

void read_all(int fd, std::size_t n) {
    Bytes sink(n);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd, sink.data() + done, n - done, 0);
        if (got <= 0) throw std::runtime_error("handshake read failed");
        done += static_cast<std::size_t>(got);
    }
}

// Set Chunk Size, then kFramesPerBatch video messages cut at `chunk_size`.
Bytes framed_batch(std::uint32_t chunk_size) {
    Bytes out = wire::control_message(wire::RtmpConstants::MSG_SET_CHUNK_SIZE, wire::set_chunk_size_body(chunk_size));
    const Bytes payload(kFrameSize, 0x27);
    for (std::size_t i = 0; i < kFramesPerBatch; ++i) {
        const wire::FramedMessage msg({.csid = 6,
                                       .type = wire::RtmpConstants::MSG_VIDEO,
                                       .stream_id = 1,
                                       .timestamp = static_cast<std::int64_t>(i * 33)},
                                      payload, chunk_size);
        const Bytes bytes = msg.to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

struct Result {
    double mbit_per_s;
    double cpu_s_per_gb;
    double seconds;
};

Result run(std::uint32_t chunk_size, std::size_t megabytes) {
    asio::io_context io;
    // Without the guard io.run() could return at once, before start() is spawned, and the .get()
    // calls below would never finish.
    auto work = asio::make_work_guard(io);
    std::atomic<std::uint64_t> bytes_seen{0};
    IngestCallbacks callbacks;
    callbacks.on_video = [&](std::string, SharedBytes payload, std::uint32_t) -> asio::awaitable<void> {
        bytes_seen.fetch_add(payload->size(), std::memory_order_relaxed);
        co_return;
    };
    IngestConfig config;
    config.bind_port = 0;
    IngestServer server(config, std::move(callbacks));
    std::thread loop([&] { io.run(); });
    asio::co_spawn(io, server.start(), asio::use_future).get();
    const std::uint16_t port = asio::post(io, asio::use_future([&] { return server.local_port(); })).get();

    const Bytes batch = framed_batch(chunk_size);
    // A batch carries 64 * 64 KiB = 4 MiB of payload, so 2048 MiB makes 512 batches; anything
    // below 4 MiB still sends one.
    const std::size_t batches = std::max<std::size_t>(1, megabytes * 1024 * 1024 / (kFrameSize * kFramesPerBatch));
    const std::uint64_t expected = static_cast<std::uint64_t>(batches) * kFrameSize * kFramesPerBatch;

    const int fd = connect_loopback(port);
    // C0 is the version byte 3 and C1 is 1536 bytes. The reply is S0, S1 and S2, 1 + 1536 + 1536 =
    // 3073 bytes, and C2 completes the handshake before timing starts.
    Bytes c0c1(1537, 0x01);
    c0c1[0] = 3;
    send_all(fd, c0c1);
    read_all(fd, 3073);
    send_all(fd, Bytes(1536, 0));

    // The clock reads the thread that calls it, so the reading is posted to the loop thread to get
    // the server's CPU time and not the sender's.
    auto cpu_now = [&] { return asio::post(io, asio::use_future([] { return thread_cpu_seconds(); })).get(); };
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < batches; ++i) send_all(fd, batch);
    while (bytes_seen.load(std::memory_order_relaxed) < expected) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_now() - cpu_start;

    ::close(fd);
    // stop() runs on the loop, so it must finish before the loop is stopped. The join comes before
    // the locals captured by the callback go away.
    asio::co_spawn(io, server.stop(), asio::use_future).get();
    work.reset();
    io.stop();
    loop.join();

    const double gb = static_cast<double>(expected) / 1e9;
    // Both rates use payload bytes without chunk headers: 2048 MiB is 2.147 GB, and taking 2 s
    // gives about 8590 Mbit/s.
    return {static_cast<double>(expected) * 8 / 1e6 / seconds, cpu / gb, seconds};
}

}  // namespace

int main(int argc, char** argv) {
    logging::set_level(spdlog::level::warn);
    // With no argument, the runs use 512 MiB at chunk size 128 and 2048 MiB at 4096.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
    std::printf("ingest throughput (64 KiB video messages over loopback, server on one thread)\n");
    for (const std::uint32_t chunk_size : {128u, 4096u}) {
        // Small chunks cost more per byte; a quarter of the volume is enough to measure.
        const std::size_t volume = chunk_size < 1024 ? std::max<std::size_t>(megabytes / 4, 64) : megabytes;
        const Result r = run(chunk_size, volume);
        std::printf("chunk size %5u: %8.0f Mbit/s, %6.3f s CPU per GB, %zu MiB in %.2f s\n", chunk_size, r.mbit_per_s,
                    r.cpu_s_per_gb, volume, r.seconds);
    }
    return 0;
}
