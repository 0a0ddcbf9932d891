// Quitting the app (the desktop's quit and the console's interrupt both
// cancel run_server) while a publisher is forwarded: the target must see the
// stream end the way RTMP servers expect, FCUnpublish and then deleteStream,
// before the connection closes; both listeners are closed afterwards.

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api/control_api.hpp"
#include "server/run_server.hpp"
#include "server/controller/stream_controller.hpp"
#include "support/ffmpeg.hpp"
#include "support/process.hpp"
#include "tests/rtmp_server/relay_test_peer.hpp"
#include "tests/server/http_test_server.hpp"

namespace tarvolin::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunServer, CancellingEndsForwardingWithFcUnpublishAndDeleteStream) {
    if (testing::find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is needed";
    testing::TempDir appdata;
    ::setenv("APPDATA", appdata.path().c_str(), 1);
    testing::LoopThread loop;
    auto target = loop.call([&] { return std::make_unique<test::ScriptedRtmpServer>(loop.io.get_executor(), test::PeerScript{}); });

    std::filesystem::create_directories(appdata.path() / "Tarvolin");
    testing::write_file(appdata.path() / "Tarvolin" / "tarvolin_config.json",
                        nlohmann::ordered_json{{"use_custom_rtmp", true},
                                               {"custom_rtmp_server", target->url("live")},
                                               {"custom_stream_key", "quit_key"}}
                            .dump(2));
    controller::ControllerConfig config;
    config.web_port = testing::free_tcp_port();
    config.ingest_port = testing::free_tcp_port();
    config.default_ingest_host = "127.0.0.1";
    auto controller = loop.call([&] {
        auto built = std::make_unique<controller::StreamController>(loop.io, config);
        api::ControlApi::install(*built);
        return built;
    });

    asio::cancellation_signal quit;
    std::promise<std::exception_ptr> ended;
    loop.call([&] {
        asio::co_spawn(loop.io, run_server(*controller),
                       asio::bind_cancellation_slot(quit.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
        return 0;
    });
    ASSERT_TRUE(testing::wait_for_tcp(static_cast<unsigned short>(config.ingest_port), 10s));

    testing::FfmpegPublish publish;
    publish.port = static_cast<std::uint16_t>(config.ingest_port);
    publish.seconds = 30.0;
    auto ffmpeg = testing::start_ffmpeg_publish(publish);
    const bool forwarding = testing::eventually(
        [&] { return loop.call([&] { return target->messages_of_type(wire::RtmpConstants::MSG_VIDEO).size() > 30; }); },
        15s);

    loop.call([&] {
        quit.emit(asio::cancellation_type::terminal);
        return 0;
    });
    auto end = ended.get_future();
    const bool stopped = end.wait_for(10s) == std::future_status::ready;
    ffmpeg->stop();
    ASSERT_TRUE(forwarding) << "the target never received the stream";
    ASSERT_TRUE(stopped) << "run_server did not end after the quit";
    EXPECT_EQ(end.get(), nullptr);

    const auto names = loop.call([&] { return target->command_names(); });
    const auto publish_at = std::find(names.begin(), names.end(), "publish");
    const auto fc_at = std::find(publish_at, names.end(), "FCUnpublish");
    ASSERT_NE(fc_at, names.end()) << "no FCUnpublish after publish";
    EXPECT_NE(std::find(fc_at, names.end(), "deleteStream"), names.end()) << "no deleteStream after FCUnpublish";
    EXPECT_TRUE(testing::eventually([&] { return loop.call([&] { return target->client_closed(); }); }, 2s));
    EXPECT_TRUE(testing::tcp_port_closed(static_cast<unsigned short>(config.ingest_port)));
    EXPECT_TRUE(testing::tcp_port_closed(static_cast<unsigned short>(config.web_port)));

    loop.call([&] {
        controller.reset();
        target.reset();
        return 0;
    });
    ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace tarvolin::server
