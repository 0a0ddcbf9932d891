// OBS 29's data messages over real sockets: a scripted publisher sends the
// sequence OBS sends with the VOD track enabled (onMetaData, then
// onExpectAdditionalMedia, then one additionalMedia per audio frame) to the
// controller's ingest server, which delays by 5 s and forwards in the direct
// mode to a scripted RTMP target on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>


#include "rtmp_server/ingest/ingest_server.hpp"
#include "rtmp_server/ingest_test_harness.hpp"
#include "rtmp_server/relay_test_peer.hpp"
#include "rtmp_server/wire/amf0_data_message.hpp"
#include "server/controller/stream_controller.hpp"
#include "support/loop_thread.hpp"
#include "support/process.hpp"

namespace tarvolin::controller {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::amf0::DataMessageKind;
using testing::ScriptedClient;
namespace amf = testing::amf;

constexpr int kAudioFrames = 44;  // about one second of 48 kHz AAC
constexpr std::uint32_t kAudioStep = 23;

Bytes additional_media(int n) {
    return testing::cat({amf::str("additionalMedia"), amf::object({{"id", amf::str("vod")}, {"n", amf::num(n)}})});
}
int additional_media_number(const Bytes& body) {
    for (int n = 0; n < kAudioFrames; ++n) {
        if (body == additional_media(n)) return n;
    }
    return -1;
}

class ControllerDataE2e : public ::testing::Test {
protected:
    void SetUp() override { setenv("APPDATA", appdata_.path().c_str(), 1); }
    void TearDown() override {
        if (controller_) loop_.await(controller_->stop(), 20s);
        loop_.call([this] {
            controller_.reset();
            target_.reset();
            return 0;
        });
        loop_.stop();
        unsetenv("APPDATA");
    }

    // The direct mode towards the scripted target, delay 5 s.
    void start() {
        target_ = loop_.call(
            [this] { return std::make_unique<test::ScriptedRtmpServer>(loop_.io.get_executor(), test::PeerScript{}); });
        fs::create_directories(appdata_.path() / "Tarvolin");
        const nlohmann::ordered_json settings = {{"twitch_server", "127.0.0.1:" + std::to_string(target_->port())}};
        testing::write_file(appdata_.path() / "Tarvolin" / "tarvolin_config.json", settings.dump());
        ControllerConfig config;
        config.ingest_port = 0;
        config.web_port = 0;
        config.default_ingest_host = "127.0.0.1:9";
        controller_ = loop_.call([this, &config] { return std::make_unique<StreamController>(loop_.io, config); });
        loop_.await(controller_->start());
        loop_.call([this] {
            controller_->_change_delay(5000);
            return 0;
        });
        port_ = loop_.call([this] { return controller_->ingest_server().local_port(); });
    }

    // Type 18 messages the target has received, each with when it was first seen.
    struct Seen {
        Bytes body;
        std::uint64_t timestamp;
        Clock::time_point at;
    };
    void watch_until(Clock::time_point until) {
        while (Clock::now() < until) {
            auto data = loop_.call([this] { return target_->messages_of_type(wire::RtmpConstants::MSG_DATA_AMF0); });
            const auto now = Clock::now();
            for (std::size_t i = seen_.size(); i < data.size(); ++i) {
                seen_.push_back({data[i].message.body, data[i].message.header.timestamp, now});
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // OBS's start and one second of audio, its VOD track and video; notes
    // when each additionalMedia left.
    void send_obs_stream(ScriptedClient& obs, const std::function<void(int)>& on_frame = {}) {
        obs.send_message(5, 18, 1, 0,
                         testing::cat({amf::str("@setDataFrame"), amf::str("onMetaData"),
                                       amf::ecma(2, {{"width", amf::num(1280)}, {"height", amf::num(720)}})}));
        obs.send_message(5, 18, 1, 0,
                         testing::cat({amf::str("@setDataFrame"), amf::str("onExpectAdditionalMedia"),
                                       amf::object({{"processingIntents", amf::str("ArchiveProgramNarrationAudio")}})}));
        obs.send_message(6, 9, 1, 0, testing::hex("17 00 00 00 00 01 64 00 1F"));
        obs.send_message(4, 8, 1, 0, testing::hex("AF 00 11 90"));
        const auto begin = Clock::now();
        for (int n = 0; n < kAudioFrames; ++n) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(n * kAudioStep));
            const std::uint32_t pts = static_cast<std::uint32_t>(n) * kAudioStep;
            obs.send_message(4, 8, 1, pts, testing::hex("AF 01 21 10 05"));
            sent_at_.push_back(Clock::now());
            obs.send_message(5, 18, 1, pts, additional_media(n));
            if (n % 3 == 0) obs.send_message(6, 9, 1, pts, testing::hex(n == 0 ? "17 01 00 00 00 AA" : "27 01 00 00 00 BB"));
            if (on_frame) on_frame(n);
        }
    }

    testing::TempDir appdata_;
    testing::LoopThread loop_;
    std::unique_ptr<test::ScriptedRtmpServer> target_;
    std::unique_ptr<StreamController> controller_;
    std::uint16_t port_ = 0;
    std::vector<Clock::time_point> sent_at_;
    std::vector<Seen> seen_;
};

TEST_F(ControllerDataE2e, VodTrackReachesTheTargetFiveSecondsLateWithItsTimestamps) {
    start();
    ScriptedClient obs(port_);
    obs.handshake();
    obs.publish("live_key");
    send_obs_stream(obs);
    watch_until(sent_at_.front() + 4900ms);
    // The relay has its metadata and the announcement; no VOD frame yet.
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(wire::amf0::classify_data_message(seen_[0].body), DataMessageKind::metadata);
    EXPECT_EQ(wire::amf0::classify_data_message(seen_[1].body), DataMessageKind::expect_additional_media);
    watch_until(sent_at_.back() + 5500ms);
    ASSERT_EQ(seen_.size(), 2u + kAudioFrames);
    double least = 1e9, most = 0;
    for (int n = 0; n < kAudioFrames; ++n) {
        const Seen& s = seen_[2 + n];
        EXPECT_EQ(additional_media_number(s.body), n);
        EXPECT_EQ(s.timestamp, static_cast<std::uint64_t>(n) * kAudioStep) << n;
        const double late = std::chrono::duration<double>(s.at - sent_at_[n]).count();
        least = std::min(least, late);
        most = std::max(most, late);
    }
    std::printf("additionalMedia lateness at the target: %.3f s to %.3f s (%d messages)\n", least, most, kAudioFrames);
    EXPECT_GE(least, 4.99);
    EXPECT_LT(most, 5.3);
}

// The key comes after the stream began (set through the control API): the
// relay opened then sends the last onMetaData first, not a VOD frame.
TEST_F(ControllerDataE2e, RelayOpenedLateSendsOnMetaDataFirst) {
    start();
    ScriptedClient obs(port_);
    obs.handshake();
    obs.publish("live_key");
    // Forget OBS's key before its metadata arrives: no relay yet.
    loop_.call([this] {
        controller_->set_stream_key("");
        return 0;
    });
    send_obs_stream(obs, [this](int n) {
        if (n != kAudioFrames / 2) return;
        loop_.call([this] {
            controller_->set_stream_key("live_key");
            return 0;
        });
    });
    watch_until(sent_at_.back() + 5500ms);
    ASSERT_GE(seen_.size(), 3u);
    EXPECT_EQ(wire::amf0::classify_data_message(seen_[0].body), DataMessageKind::metadata);
    EXPECT_EQ(wire::amf0::classify_data_message(seen_[1].body), DataMessageKind::expect_additional_media);
    // The buffer still held every VOD frame: all of them follow, in order.
    ASSERT_EQ(seen_.size(), 2u + kAudioFrames);
    for (int n = 0; n < kAudioFrames; ++n) EXPECT_EQ(additional_media_number(seen_[2 + n].body), n);
}

}  // namespace
}  // namespace tarvolin::controller
