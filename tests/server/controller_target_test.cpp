// Target URLs, orientation and the multistreaming URL rewrite.

#include <gtest/gtest.h>

#include "server/controller/forwarding_target.hpp"
#include "server/controller/relay_orientation.hpp"

namespace tarvolin::controller {
namespace {

constexpr const char* H = "ingest.example.net";

TEST(PlatformIngestUrl, Table) {
    struct Case {
        std::string setting;
        std::string url;
    };
    // A std::string, because joining a literal to the plain pointer H with + would not compile.
    const std::string host = H;
    const Case cases[] = {
        {"", "rtmp://default.example.net/app"},
        {host, "rtmp://" + host + "/app"},
        {host + ":1935", "rtmp://" + host + ":1935/app"},
        {host + "/app", "rtmp://" + host + "/app"},
        {"rtmp://" + host, "rtmp://" + host + "/app"},
        {"rtmp://" + host + "/app", "rtmp://" + host + "/app"},
        {"rtmp://" + host + "/app/", "rtmp://" + host + "/app//app"},
        {"rtmp://" + host + "/live", "rtmp://" + host + "/live/app"},
        {"rtmps://" + host + "/app", "rtmp://rtmps://" + host + "/app"},
        {"RTMP://" + host + "/app", "rtmp://RTMP://" + host + "/app"},
        {" " + host, "rtmp:// " + host + "/app"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform_ingest_url(c.setting, "default.example.net"), c.url)
            << "setting '" << c.setting << "'";
    }
}

TEST(CustomRtmpUrl, Table) {
    struct Case {
        std::string server;
        std::string url;
    };
    const std::string host = H;
    const Case cases[] = {
        {"", ""},
        {" \t ", ""},
        {host + "/live", "rtmp://" + host + "/live"},
        {"rtmp://" + host + "/live", "rtmp://" + host + "/live"},
        {"rtmps://" + host + "/live", "rtmps://" + host + "/live"},
        {"  rtmp://" + host + "/live/  ", "rtmp://" + host + "/live/"},
        {host, "rtmp://" + host},
        {"RTMP://" + host + "/live", "rtmp://RTMP://" + host + "/live"},
    };
    for (const Case& c : cases) EXPECT_EQ(custom_rtmp_url(c.server), c.url) << "server '" << c.server << "'";
}

TEST(Orientation, FromSizeAndPosition) {
    EXPECT_EQ(orientation_from_size(1280, 720), "horizontal");
    EXPECT_EQ(orientation_from_size(720, 1280), "vertical");
    // Horizontal needs a width strictly greater than the height, so a square counts as vertical.
    EXPECT_EQ(orientation_from_size(720, 720), "vertical");
    // A zero or missing side gives no orientation at all.
    EXPECT_EQ(orientation_from_size(0, 720), std::nullopt);
    EXPECT_EQ(orientation_from_size(1280, 0), std::nullopt);
    EXPECT_EQ(orientation_from_size(std::nullopt, 720), std::nullopt);
    EXPECT_EQ(orientation_from_position(0), "horizontal");
    EXPECT_EQ(orientation_from_position(1), "vertical");
    EXPECT_EQ(orientation_from_position(4), "stream_4");
    // The two named orientations fix the id whatever the position; other names get position plus
    // one, so 4 gives 5.
    EXPECT_EQ(message_stream_id_for("horizontal", 3), 1);
    EXPECT_EQ(message_stream_id_for("vertical", 0), 2);
    EXPECT_EQ(message_stream_id_for("stream_4", 4), 5);
}

// One rule applies per URL, but it replaces each occurrence of its segment: /live/x/live/y becomes
// /horizontal/x/horizontal/y.
TEST(OrientationUrlRewrite, Table) {
    struct Case {
        std::string orientation;
        std::string url;
        // Empty when no rule matches or the orientation is neither horizontal nor vertical.
        std::optional<std::string> rewritten;
    };
    // The host itself begins with "live", so "/live" also occurs right after the scheme; a match
    // must end at a slash or at the end of the URL, or the host would be rewritten.
    const std::string base = "rtmp://live.restream.io";
    const Case cases[] = {
        {"horizontal", base + "/live", base + "/horizontal"},
        {"horizontal", base + "/live/x/live/y", base + "/horizontal/x/horizontal/y"},
        {"horizontal", base + "/vertical/x", base + "/horizontal/x"},
        {"horizontal", base + "/vertical", base + "/horizontal"},
        {"horizontal", base + "/live/vertical/", base + "/horizontal/vertical/"},  // first rule wins
        {"horizontal", base + "/app", std::nullopt},
        {"vertical", base + "/horizontal", base + "/vertical"},
        {"vertical", base + "/horizontal/a/horizontal/", base + "/vertical/a/vertical/"},
        {"vertical", base + "/live/a", base + "/vertical/a"},
        {"vertical", base + "/live", base + "/vertical"},
        {"vertical", base + "/live/horizontal", base + "/live/vertical"},  // suffix rule first
        {"vertical", base + "/app", std::nullopt},
        {"stream_2", base + "/live", std::nullopt},
        {"unknown", base + "/live", std::nullopt},
    };
    for (const Case& c : cases) {
        // The URL goes first here, the reverse of the table's column order; both are strings, so a
        // swap would still compile.
        EXPECT_EQ(rewrite_url_for_orientation(c.url, c.orientation), c.rewritten)
            << c.orientation << " " << c.url;
    }
}

}  // namespace
}  // namespace tarvolin::controller
