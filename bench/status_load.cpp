// /api/status under load: 8 clients poll it over keep-alive connections for
// 10 s while ffmpeg publishes one stream that the controller forwards to
// nginx-rtmp, all on loopback. Prints requests per second and latency
// percentiles, and how forwarding went meanwhile.
//
//   build/bench/bench_status_load [clients] [seconds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "server/api/control_api.hpp"
#include "server/run_server.hpp"
#include "server/controller/stream_controller.hpp"
#include "support/ffmpeg.hpp"
#include "support/http_client.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Each client fills its own copy on its own thread, so no lock is needed; main merges them
// afterwards. Only successful requests have a latency.
struct ClientResult {
    std::vector<double> latencies_ms;
    int failures = 0;
};

ClientResult poll_status(unsigned short port, SteadyClock::time_point until) {
    ClientResult result;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast_http::request<beast_http::empty_body> request{beast_http::verb::get, "/api/status", 11};
    request.set(beast_http::field::host, "127.0.0.1:" + std::to_string(port));
    beast::flat_buffer buffer;
    while (SteadyClock::now() < until) {
        const auto sent = SteadyClock::now();
        beast::error_code ec;
        beast_http::write(stream, request, ec);
        beast_http::response<beast_http::string_body> response;
        if (!ec) beast_http::read(stream, buffer, response, ec);
        if (ec || response.result_int() != 200) {
            ++result.failures;
            break;
        }
        result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
    }
    return result;
}

// Nearest-rank percentile; the input must already be in ascending order. For 200 samples p99 gives
// 0.99 * 199 + 0.5 = 197.51, hence index 197. An empty list gives 0.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

Json status(unsigned short port) { return Json::parse(tarvolin::testing::http_get(port, "/api/status").body); }

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvolin;
    using namespace tarvolin::api;
    const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (testing::find_program("ffmpeg").empty() || !testing::NginxRtmp::available()) {
        std::printf("status_load: skipped (ffmpeg and nginx-rtmp are needed)\n");
        return 0;
    }
    logging::set_level(spdlog::level::warn);

    testing::TempDir appdata;
    ::setenv("APPDATA", appdata.path().c_str(), 1);
    testing::NginxRtmp nginx;
    std::filesystem::create_directories(appdata.path() / "Tarvolin");
    testing::write_file(appdata.path() / "Tarvolin" / "tarvolin_config.json",
                        Json{{"twitch_server", "127.0.0.1:" + std::to_string(nginx.port())}}.dump());

    controller::ControllerConfig config;
    config.web_port = testing::free_tcp_port();
    config.ingest_port = testing::free_tcp_port();
    const auto web_port = static_cast<unsigned short>(config.web_port);

    asio::io_context io;
    // Built before the loop runs; it opens nothing until run_server starts it.
    auto controller = std::make_unique<controller::StreamController>(io, config);
    ControlApi::install(*controller);
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    asio::cancellation_signal cancel;
    std::promise<void> ended;
    asio::post(io, [&] {
        asio::co_spawn(io, server::run_server(*controller),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    });
    if (!testing::wait_for_tcp(web_port, 10s) || !testing::wait_for_tcp(static_cast<unsigned short>(config.ingest_port), 10s)) {
        std::printf("status_load: server did not come up\n");
        return 1;
    }

    testing::FfmpegPublish publish;
    publish.port = static_cast<std::uint16_t>(config.ingest_port);
    publish.key = "load-test";
    publish.seconds = seconds + 10.0;
    auto ffmpeg = testing::start_ffmpeg_publish(publish);
    const auto wait_until = SteadyClock::now() + 10s;
    Json before;
    while (SteadyClock::now() < wait_until) {
        before = status(web_port);
        if (before.value("forward_packets_sent", 0) > 60) break;
        std::this_thread::sleep_for(100ms);
    }
    if (before.value("forward_packets_sent", 0) <= 60) {
        std::printf("status_load: the stream was not forwarded: %s\n", before.dump().c_str());
        return 1;
    }

    const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
    const auto began = SteadyClock::now();
    std::vector<std::future<ClientResult>> runs;
    for (int i = 0; i < clients; ++i) runs.push_back(std::async(std::launch::async, poll_status, web_port, until));
    std::vector<double> all;
    int failures = 0;
    for (auto& run : runs) {
        ClientResult r = run.get();
        all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        failures += r.failures;
    }
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - began).count();
    Json after = status(web_port);
    std::sort(all.begin(), all.end());

    std::printf("status_load: %d clients, %.1f s, one stream forwarded to nginx-rtmp on loopback\n", clients, elapsed);
    std::printf("  requests: %zu (%.0f req/s), failures: %d\n", all.size(), static_cast<double>(all.size()) / elapsed,
                failures);
    std::printf("  latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", percentile(all, 50), percentile(all, 90),
                percentile(all, 99), all.empty() ? 0.0 : all.back());
    std::printf("  forwarded meanwhile: %lld packets, loss %.1f%%, gap packets %lld\n",
                static_cast<long long>(after.value("forward_packets_sent", 0) - before.value("forward_packets_sent", 0)),
                after.value("packet_loss_pct", 0.0), static_cast<long long>(after.value("forward_gap_packets", 0)));

    ffmpeg->stop();
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ended.get_future().wait();
    work.reset();
    loop.join();
    controller.reset();
    return failures == 0 ? 0 : 1;
}
