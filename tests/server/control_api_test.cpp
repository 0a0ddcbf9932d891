// The control API over a running server: the route table, pages, the stream
// control replies (every error case), the status report and the CORS rule,
// with a real controller on ephemeral ports and settings in a temporary
// APPDATA.

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/api/control_api.hpp"
#include "server/http/http_app.hpp"
#include "server/run_server.hpp"
#include "server/controller/stream_controller.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "tests/server/http_test_server.hpp"

namespace tarvolin::api {
namespace {

using Json = nlohmann::ordered_json;
using testing::HeaderList;

// A namesake exists in the status report test; the unnamed namespace gives each its own internal
// linkage, so the two do not clash when linked into one program.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class ControlApiTest : public ::testing::Test {
protected:
    ControlApiTest() {
        config_.web_port = testing::free_tcp_port();
        config_.ingest_port = testing::free_tcp_port();
        config_.default_ingest_host = "127.0.0.1";
        controller_ = loop_.call([this] {
            auto controller = std::make_unique<controller::StreamController>(loop_.io, config_);
            ControlApi::install(*controller);
            return controller;
        });
        loop_.run_void([this]() { return controller_->web_app().start("127.0.0.1", port()); });
    }
    ~ControlApiTest() override {
        loop_.run_void([this]() { return controller_->stop(); });
        loop_.run_void([this]() { return controller_->web_app().stop(); });
        loop_.call([this] {
            controller_.reset();
            return 0;
        });
    }

    unsigned short port() const { return static_cast<unsigned short>(config_.web_port); }
    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    testing::HttpReply post(const std::string& path, const std::string& body, HeaderList headers = {}) {
        return testing::http_post(port(), path, body, std::move(headers));
    }
    testing::HttpReply get(const std::string& path, HeaderList headers = {}) {
        return testing::http_get(port(), path, std::move(headers));
    }
    // Makes a real request each time, so tests see the state as a client would and not through the
    // controller object.
    Json status() { return Json::parse(get("/api/status").body); }

    testing::TempDir appdata_;
    testing::ScopedEnv appdata_env_{"APPDATA", appdata_.path()};
    testing::LoopThread loop_;
    controller::ControllerConfig config_;
    std::unique_ptr<controller::StreamController> controller_;
};

// The order is part of the contract being tested: "/" is listed both as a page and as the static
// tree, and the static entries come last. A new route must be added to the list at its place of
// registration, with its HEAD twin if it answers GET.
TEST_F(ControlApiTest, RouteTableInRegistrationOrder) {
    std::vector<std::string> routes;
    for (const auto& route : controller_->web_app().routes()) {
        // The suffix tells the page at "/" from the static tree at "/", which would otherwise give
        // the same text.
        routes.push_back(route.method + " " + route.path + (route.is_static ? " (static)" : ""));
        EXPECT_TRUE(route.cors) << route.method << " " << route.path;
    }
    const std::vector<std::string> expected = {
        "POST /api/set_delay",
        "POST /api/start",
        "POST /api/stop",
        "GET /api/status",
        "HEAD /api/status",
        "POST /api/skip_to_live",
        "GET /api/twitch_server",
        "HEAD /api/twitch_server",
        "POST /api/twitch_server",
        "GET /api/stream_key",
        "HEAD /api/stream_key",
        "POST /api/stream_key",
        "GET /api/forward_target",
        "HEAD /api/forward_target",
        "POST /api/forward_target",
        "GET /api/stream_keys",
        "HEAD /api/stream_keys",
        "POST /api/stream_keys",
        "GET /api/overlay_settings",
        "HEAD /api/overlay_settings",
        "POST /api/overlay_settings",
        "GET /api/onboarding",
        "HEAD /api/onboarding",
        "POST /api/onboarding",
        "GET /",
        "HEAD /",
        "GET /stream",
        "HEAD /stream",
        "GET /dock",
        "HEAD /dock",
        "GET / (static)",
        "HEAD / (static)",
    };
    EXPECT_EQ(routes, expected);
}

// Fetches each page by its short address and by its file name and compares both with the file on
// disk, so a page cannot drift from its source file.
TEST_F(ControlApiTest, PagesAndTheirStaticTwins) {
    struct Case {
        std::string page, file, type;
    };
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"/stream", "/obs.html", "text/html; charset=utf-8"},
        {"/dock", "/dock.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        auto page = get(c.page);
        auto file = get(c.file);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(file.status, 200);
        EXPECT_FALSE(page.body.empty());
        EXPECT_EQ(page.body, file.body);
        EXPECT_EQ(page.header("Content-Type").value_or(""), c.type);
        // The leading slash has to go: joining a filesystem path with an absolute right-hand side
        // drops the left one, and the read would leave the page folder.
        EXPECT_EQ(page.body, testing::read_file(get_static_dir() / c.file.substr(1)));
    }
    // Files of the pages beyond the three.
    EXPECT_EQ(get("/js/api.js").status, 200);
    // An unknown address gives 404 to GET but 405 to POST. The static tree is registered at "/"
    // for GET and HEAD, not for POST. A known address asked with an unregistered method gives 405
    // as well.
    EXPECT_EQ(get("/api/nothing").status, 404);
    EXPECT_EQ(post("/api/nothing", "{}").status, 405);
    EXPECT_EQ(post("/", "{}").status, 405);
    EXPECT_EQ(post("/api/status", "{}").status, 405);
    EXPECT_EQ(get("/api/set_delay").status, 405);
}

// Covers the replies by kind. A missing value counts as 0 and negative numbers are raised to 0,
// but values above 120000 are refused instead of lowered. Wrong types, a bad range and unreadable
// JSON give 400, while valid JSON that is no object and invalid UTF-8 give 500 with a log entry.
TEST_F(ControlApiTest, SetDelayReplies) {
    struct Case {
        std::string body;
        int status;
        std::string reply;        // exact; "" to skip
        std::string error_start;  // for 500: the start of the error text
    };
    // The accepted rows all come out at 0, which lets the closing check of the loop demand a zero
    // delay for refused and accepted rows alike. Exponents beyond the range of a double are
    // handled by sign: -1e400 becomes 0 and 1e400 is out of range. The row with 100'000 nested
    // brackets is balanced, yet it must be refused as invalid JSON.
    const std::vector<Case> cases = {
        {"{}", 200, R"({"success":true,"delay_ms":0,"mode":"disconnected"})", ""},
        {R"({"delay_ms": 0})", 200, R"({"success":true,"delay_ms":0,"mode":"disconnected"})", ""},
        {R"({"delay_ms": -250})", 200, R"({"success":true,"delay_ms":0,"mode":"disconnected"})", ""},
        {R"({"delay_ms": 0.5})", 200, R"({"success":true,"delay_ms":0,"mode":"disconnected"})", ""},
        {R"({"delay_ms": -1e400})", 200, R"({"success":true,"delay_ms":0,"mode":"disconnected"})", ""},
        {R"({"delay_ms": "5000"})", 400, R"({"success":false,"error":"delay_ms must be a number"})", ""},
        {R"({"delay_ms": true})", 400, R"({"success":false,"error":"delay_ms must be a number"})", ""},
        {R"({"delay_ms": null})", 400, R"({"success":false,"error":"delay_ms must be a number"})", ""},
        {R"({"delay_ms": [1]})", 400, R"({"success":false,"error":"delay_ms must be a number"})", ""},
        {R"({"delay_ms": {"v": 1}})", 400, R"({"success":false,"error":"delay_ms must be a number"})", ""},
        // Beyond the buffer's 120 s span the delay could not be held.
        {R"({"delay_ms": 120001})", 400, R"({"success":false,"error":"delay_ms must be between 0 and 120000"})", ""},
        {R"({"delay_ms": 9223372036854775807})", 400,
         R"({"success":false,"error":"delay_ms must be between 0 and 120000"})", ""},
        {R"({"delay_ms": 1e400})", 400, R"({"success":false,"error":"delay_ms must be between 0 and 120000"})", ""},
        {R"({"delay_ms": 1e19})", 400, R"({"success":false,"error":"delay_ms must be between 0 and 120000"})", ""},
        {R"({"delay_ms": 9223372036854775808})", 400,
         R"({"success":false,"error":"delay_ms must be between 0 and 120000"})", ""},
        {"", 400, R"({"success":false,"error":"Invalid JSON"})", ""},
        {"abc", 400, R"({"success":false,"error":"Invalid JSON"})", ""},
        {R"({"delay_ms": 5)", 400, R"({"success":false,"error":"Invalid JSON"})", ""},
        {"{\"delay_ms\": 5, \"x\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}", 400,
         R"({"success":false,"error":"Invalid JSON"})", ""},
        {"[5000]", 500, "", "Request body must be a JSON object"},
        {"5000", 500, "", "Request body must be a JSON object"},
        {"\"text\"", 500, "", "Request body must be a JSON object"},
        {"{\"delay_ms\": \"\xff\"}", 500, "", "Request body is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // One capture for each row, so the ERROR lines counted below belong to this request alone.
        logging::LogCapture capture;
        auto reply = post("/api/set_delay", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json; charset=utf-8");
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply);
        }
        const auto errors = capture.messages("server", "ERROR");
        if (c.status == 500) {
            Json parsed = Json::parse(reply.body);
            EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"success", "error"}));
            EXPECT_EQ(parsed["success"], false);
            const std::string error = parsed["error"].get<std::string>();
            // rfind with position 0 can match at the start only, so this is a prefix test; the
            // text after the prefix is left open.
            EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
            ASSERT_EQ(errors.size(), 1u);
            // The client and the log must carry the same error text, so a reply can be matched to
            // its log entry.
            EXPECT_EQ(errors[0], "Error setting delay: " + error);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // Nothing refused changes the delay.
        EXPECT_EQ(status()["target_delay_ms"], 0);
    }
}

// The steps run on one controller and each replaces the delay of the one before. Fractions are cut
// before the range is checked: 1999.9 becomes 1999, and 120000.9 is accepted as 120000 although it
// lies above the limit. Unknown keys are ignored.
TEST_F(ControlApiTest, SetDelayAppliesAndReportsTheMode) {
    struct Step {
        std::string body;
        std::int64_t delay;
    };
    const std::vector<Step> steps = {
        {R"({"delay_ms": 5000})", 5000},
        {R"({"delay_ms": 1999.9})", 1999},
        {R"({"delay_ms": 2000, "other": "ignored"})", 2000},
        {R"({"delay_ms": 120000.9})", 120000},
        {R"({"delay_ms": 0})", 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.body);
        auto reply = post("/api/set_delay", step.body);
        ASSERT_EQ(reply.status, 200);
        Json parsed = Json::parse(reply.body);
        EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"success", "delay_ms", "mode"}));
        EXPECT_EQ(parsed["delay_ms"], step.delay);
        Json now = status();
        EXPECT_EQ(now["target_delay_ms"], step.delay);
        EXPECT_EQ(parsed["mode"], now["mode"]);  // the controller's mode after the change
        EXPECT_EQ(controller_->mode(), parsed["mode"].get<std::string>());
    }
}

TEST_F(ControlApiTest, BodyAboveTheLimitIsRefusedWith413) {
    const std::string body = "{\"delay_ms\": 1, \"pad\": \"" + std::string(http::kHttpMaxBodySize, 'x') + "\"}";
    auto reply = post("/api/set_delay", body);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, R"({"success":false,"error":"Request body is larger than 1048576 bytes"})");
    EXPECT_EQ(status()["target_delay_ms"], 0);
}

// These routes do not read their body, so "not json" and "[1]" succeed like an empty one. Stopping
// a stopped controller and starting a running one also succeed, and skipping to live leaves it
// running. The steps share one controller, so running_after depends on the steps before.
TEST_F(ControlApiTest, StartStopAndSkipReplies) {
    struct Step {
        std::string path, body, reply;
        bool running_after;
    };
    const std::vector<Step> steps = {
        {"/api/stop", "", R"({"success":true,"message":"Stream processing stopped"})", false},
        {"/api/start", "", R"({"success":true,"message":"Stream processing started"})", true},
        {"/api/start", "not json", R"({"success":true,"message":"Stream processing started"})", true},
        {"/api/skip_to_live", "not json", R"({"success":true,"message":"Skipped to live"})", true},
        {"/api/stop", "[1]", R"({"success":true,"message":"Stream processing stopped"})", false},
        {"/api/stop", "", R"({"success":true,"message":"Stream processing stopped"})", false},
        {"/api/start", "", R"({"success":true,"message":"Stream processing started"})", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        auto reply = post(step.path, step.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, step.reply);
        EXPECT_EQ(status()["is_running"], step.running_after);
        // Checks the effect outside the report: the ingest port accepts connections exactly while
        // the controller is running.
        EXPECT_EQ(testing::tcp_port_closed(static_cast<unsigned short>(config_.ingest_port)), !step.running_after);
    }
}

// Sets a delay above zero first, since the initial value is 0 and a skip that did nothing would
// pass.
TEST_F(ControlApiTest, SkipToLiveSetsTheDelayToZero) {
    ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 3000})").status, 200);
    auto reply = post("/api/skip_to_live", "");
    EXPECT_EQ(reply.body, R"({"success":true,"message":"Skipped to live"})");
    EXPECT_EQ(status()["target_delay_ms"], 0);
}

// Shows that a failed start is reported with its cause and leaves nothing behind that would block
// a later one.
TEST_F(ControlApiTest, StartFailsWhenTheIngestPortIsTaken) {
    boost::asio::io_context io;
    // This constructor opens, binds and listens at once, so the port is taken before the start
    // request is sent.
    boost::asio::ip::tcp::acceptor blocker(
        io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(config_.ingest_port)});
    logging::LogCapture capture;
    auto reply = post("/api/start", "");
    EXPECT_EQ(reply.status, 500);
    Json parsed = Json::parse(reply.body);
    EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"success", "error"}));
    EXPECT_EQ(parsed["success"], false);
    const std::string error = parsed["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    // The text itself comes from the system, so the test fixes that it is not empty and that the
    // log repeats what the client was told.
    EXPECT_TRUE(capture.contains("Error starting: " + error));
    EXPECT_EQ(status()["is_running"], false);

    // Has to come before the second start, which needs the same port.
    blocker.close();
    EXPECT_EQ(post("/api/start", "").status, 200);  // a later start tries again
    EXPECT_EQ(status()["is_running"], true);
}

TEST_F(ControlApiTest, StatusBeforeAnyPublisher) {
    auto reply = get("/api/status");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json; charset=utf-8");
    const std::string expected =
        R"({"is_connected":false,"is_running":false,"mode":"disconnected","overlay_mode":"disconnected",)"
        R"("target_delay_ms":0,"current_delay_ms":0,"is_building":false,"packets_received":0,"packets_sent":0,)"
        R"("packets_dropped":0,"packets_lost_total":0,"forward_gap_packets":0,"packet_loss_pct":0.0,)"
        R"("bytes_received":0,"bytes_sent":0,"video_frames":0,"audio_frames":0,"buffer_duration_ms":0,)"
        R"("start_time":null,"uptime_seconds":0,"version":"3.3.0","is_forwarding":false,)"
        R"("twitch_server":"rtmp://127.0.0.1/app","forward_server":"rtmp://127.0.0.1/app",)"
        R"("use_custom_rtmp":false,"has_stream_key":false,"active_streams":0,"draining":false,)"
        R"("drain_remaining_ms":0,"is_reconnecting":false,)"
        R"("reconnect_attempts":0,"last_connection_error":null,"forward_packets_sent":0,"forward_bytes_sent":0,)"
        R"("next_attempt_at":null,"next_attempt_in_seconds":null,"streams":[]})";
    EXPECT_EQ(reply.body, expected);

    // HEAD must announce the length that GET would send but carry no body. The lengths can be
    // compared because nothing in the report changes with time before a start.
    auto head = testing::http_call(port(), {"HEAD", "/api/status", {}, "", ""});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("Content-Length").value_or(""), std::to_string(expected.size()));
}

// The rule goes by the Origin header. The server's own origin is echoed back with credentials
// allowed; a foreign one may not change anything.
TEST_F(ControlApiTest, CorsAndGuardsOnTheRealRoutes) {
    auto own = post("/api/set_delay", R"({"delay_ms": 100})", {{"Origin", own_origin()}});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.header("Access-Control-Allow-Origin").value_or(""), own_origin());
    EXPECT_EQ(own.header("Access-Control-Allow-Credentials").value_or(""), "true");

    // Sends 200 while the stored delay is 100, so the next status check shows whether the refused
    // request still had an effect.
    auto foreign = post("/api/set_delay", R"({"delay_ms": 200})", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(status()["target_delay_ms"], 100);

    // A foreign read is answered, but without the allow header, and a browser then withholds the
    // reply from the page that asked.
    auto read_foreign = get("/api/status", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(read_foreign.status, 200);
    EXPECT_FALSE(read_foreign.header("Access-Control-Allow-Origin"));

    auto preflight_foreign = testing::http_call(
        port(), {"OPTIONS", "/api/set_delay",
                 {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, "", ""});
    EXPECT_EQ(preflight_foreign.status, 403);
    // A preflight from the own origin is granted for the method it names, even when no route takes
    // that method. The refusal comes with the real PUT, which gets 405.
    auto preflight_put = testing::http_call(
        port(), {"OPTIONS", "/api/stream_keys", {{"Origin", own_origin()}, {"Access-Control-Request-Method", "PUT"}},
                 "", ""});
    EXPECT_EQ(preflight_put.status, 200);
    EXPECT_EQ(preflight_put.header("Access-Control-Allow-Methods").value_or(""), "PUT");
    EXPECT_EQ(testing::http_call(port(), {"PUT", "/api/stream_keys", {{"Origin", own_origin()}}, "", ""}).status, 405);

    // The last field sets the Host of the request. The port is right and there is no Origin
    // header, so the foreign host name by itself must lead to 403.
    auto rebinding = testing::http_call(port(), {"GET", "/api/status", {}, "", "attacker.example:" + std::to_string(port())});
    EXPECT_EQ(rebinding.status, 403);
}

TEST(RunWebApp, ServesTheApiAloneUntilInterrupted) {
    testing::TempDir appdata;
    testing::ScopedEnv appdata_env("APPDATA", appdata.path());
    controller::ControllerConfig config;
    config.web_port = testing::free_tcp_port();
    config.ingest_port = testing::free_tcp_port();
    boost::asio::io_context io;
    controller::StreamController controller(io, config);
    ControlApi::install(controller);
    std::exception_ptr failure;
    std::thread serving([&] {
        try {
            server::run_web_app(controller);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const auto port = static_cast<unsigned short>(config.web_port);
    ASSERT_TRUE(testing::wait_for_tcp(port, std::chrono::seconds(5)));
    auto status = Json::parse(testing::http_get(port, "/api/status").body);
    EXPECT_EQ(status["is_running"], false);  // the controller is not started
    EXPECT_TRUE(testing::tcp_port_closed(static_cast<unsigned short>(config.ingest_port)));
    ::kill(::getpid(), SIGTERM);
    serving.join();
    EXPECT_FALSE(failure);
    EXPECT_TRUE(testing::tcp_port_closed(port));
}

}  // namespace
}  // namespace tarvolin::api
