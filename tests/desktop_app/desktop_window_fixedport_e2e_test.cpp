// The desktop window on a private Xvfb display: the control page in a window
// titled "Tarvolin v3.3.0", close to tray, the page's script bridge, quit.
#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "fake_notification_area.hpp"
#include "loopback_http_server.hpp"
#include "platform/startup_entry.hpp"
#include "support/ffmpeg.hpp"
#include "support/loop_thread.hpp"
#include "tests/rtmp_server/relay_test_peer.hpp"
#include "x11_display.hpp"

namespace tarvolin::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Full title with the version; the error box is looked up by the bare name, which is how the port
// test tells the two windows apart.
constexpr const char* kTitle = "Tarvolin v3.3.0";

// Receives the test page's reports: POST /<step> with a JSON body. The reply
// goes out only after `on_report` ran, so the page waits for the checks.
class ReportSink {
public:
    // The handler runs on the server's thread, so on_report must lock whatever it shares with the
    // test. A POST to /enabled is passed on as step "enabled".
    explicit ReportSink(std::function<void(const std::string&, const nlohmann::json&)> on_report)
        : server_(0, [this, on_report = std::move(on_report)](const LoopbackHttpServer::Request& request) {
              if (request.method == "POST") {
                  std::string step = request.path.substr(1);
                  // With exceptions off, a malformed body turns into a discarded value instead of
                  // throwing out of the server's thread.
                  on_report(step, nlohmann::json::parse(request.body, nullptr, false));
                  // Locked only after on_report has returned, so mutex_ is never held together
                  // with a lock that the callback takes.
                  std::lock_guard lock(mutex_);
                  steps_.push_back(step);
              }
              return LoopbackHttpServer::Reply{204, "text/plain", ""};
          }) {}
    unsigned short port() const { return server_.port(); }
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> steps_;
    LoopbackHttpServer server_;  // last: stopped before what its handler uses
};

// The page the bridge test shows in place of the control page.
std::string bridge_page(unsigned short port) {
    // The raw string is cut in two to let the port in. Each await holds the script until the sink
    // has replied, so the steps arrive one at a time and in order; an undefined value is sent as
    // null, since JSON.stringify would give no text for it. A throw anywhere in the sequence, such
    // as from a missing window.tarvolin, turns up as the step "error".
    return R"(<!doctype html><meta charset="utf-8"><title>bridge</title><script>
const report = (step, value) => fetch('http://127.0.0.1:)" +
           std::to_string(port) + R"(/' + step,
  { method: 'POST', mode: 'no-cors', body: JSON.stringify(value === undefined ? null : value) });
(async () => {
  try {
    await report('bridge', typeof window.tarvolin);
    await report('initial', await window.tarvolin.get_startup_enabled());
    await window.tarvolin.set_startup_enabled(true);
    await report('enabled', await window.tarvolin.get_startup_enabled());
    await window.tarvolin.set_startup_enabled(false);
    await report('disabled', await window.tarvolin.get_startup_enabled());
    await new Promise((done) => setTimeout(done, 1500));  // time for the web cache to store the page
    await report('quit', true);
    await window.tarvolin.request_quit();
  } catch (e) { await report('error', String(e)); }
})();
</script>)";
}

// The members are built before SetUp runs, so the display has already been tried when ok() is
// asked. home_ serves the tests whose runs may share a folder; the tests that loop over
// independent cases make a fresh one.
class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.ok()) GTEST_SKIP() << "Xvfb is not available";
        if (fixed_ports_busy()) GTEST_SKIP() << "ports 3000/1935 are taken by another program";
    }
    XvfbDisplay display_;
    DesktopHome home_;
};

// Closing hides the window to the tray only where a notification area shows
// the tray icon; without one the window is minimized, since nothing could
// bring a hidden one back, and a second start does not point to a tray.
TEST_F(DesktopWindow, ShowsTheControlPageAndClosesToTheTrayOnlyWhereThereIsOne) {
    for (bool notification_area : {true, false}) {
        SCOPED_TRACE(notification_area ? "a notification area" : "no notification area");
        DesktopHome home;
        std::optional<FakeNotificationArea> area;
        auto options = home.options(display_.name());
        if (notification_area) {
            area.emplace(home.path());
            ASSERT_FALSE(area->address().empty());
            std::erase(options.env_unset, "DBUS_SESSION_BUS_ADDRESS");
            options.env_set["DBUS_SESSION_BUS_ADDRESS"] = area->address();
        }
        auto started = std::chrono::steady_clock::now();
        ChildProcess app({tarvolin_binary().string()}, options);
        long ready_ms = wait_for_status(15s);
        ASSERT_GE(ready_ms, 0) << app.stderr_text();
        std::cout << "[ figures ] window app start to /api/status 200: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count()
                  << " ms\n";
        std::optional<Window> window;
        ASSERT_TRUE(eventually([&] { return (window = display_.find(kTitle)) && display_.viewable(*window); }, 20s))
            << app.stderr_text();
        // The window's own icon is the app's picture, not a one-colour square.
        EXPECT_GT(display_.icon_colours(*window), 2u);
        std::this_thread::sleep_for(4s);  // let the page load and poll once
        fs::create_directories(build_dir() / "screenshots");
        if (notification_area) display_.screenshot(build_dir() / "screenshots" / "desktop-window.ppm");

        display_.request_close(*window);
        if (notification_area) {
            EXPECT_TRUE(eventually([&] { return !display_.viewable(*window); }, 5s));
        } else {
            std::this_thread::sleep_for(1500ms);
            EXPECT_TRUE(display_.viewable(*window) || display_.iconic(*window)) << "closing hid the window for good";
            display_.screenshot(build_dir() / "screenshots" / "desktop-no-tray-close.ppm");
        }
        EXPECT_TRUE(app.running());
        EXPECT_GE(wait_for_status(2s), 0) << "the server keeps running after the close";

        // A second start says so in a box and leaves the first one alone.
        ChildProcess second({tarvolin_binary().string()}, options);
        std::optional<Window> box;
        EXPECT_TRUE(eventually([&] { return (box = display_.find("Tarvolin")) && display_.viewable(*box); }, 20s));
        if (box) {
            std::this_thread::sleep_for(500ms);
            display_.screenshot(build_dir() / "screenshots" /
                                (notification_area ? "desktop-second-start.ppm" : "desktop-second-start-no-tray.ppm"));
            display_.request_close(*box);
        }
        EXPECT_EQ(second.wait(10s), 0);
        EXPECT_TRUE(app.running());
        app.stop();
    }
}

// Without a notification area the tray icon cannot be seen, whether or not
// the window starts hidden; a window asked to start hidden is shown then.
TEST_F(DesktopWindow, ASessionWithoutANotificationAreaIsWarnedAbout) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool notification_area;
        bool warned;
        bool shown_despite_minimized;
    };
    const Case cases[] = {
        {"no notification area", {}, false, true, false},
        {"no notification area, --minimized", {"--minimized"}, false, true, true},
        {"a notification area", {}, true, false, false},
    };
    const std::string warning = "No notification area in this session (no StatusNotifier host)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Own home, so that no case meets settings or a lock file from the one before; home_ stays
        // unused here.
        DesktopHome home;
        // Declared before the app, so the bus outlives the process that talks to it.
        std::optional<FakeNotificationArea> area;
        auto options = home.options(display_.name());
        if (c.notification_area) {
            area.emplace(home.path());
            ASSERT_FALSE(area->address().empty());
            // Taken off the unset list as well, so that the value given next is not contradicted
            // there.
            std::erase(options.env_unset, "DBUS_SESSION_BUS_ADDRESS");
            options.env_set["DBUS_SESSION_BUS_ADDRESS"] = area->address();
        }
        std::vector<std::string> argv{tarvolin_binary().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess app(argv, options);
        ASSERT_GE(wait_for_status(15s), 0) << app.stderr_text();
        std::optional<Window> window;
        // Expected in all three cases, with --minimized too: hidden and without a tray icon, the
        // window could not be reached.
        EXPECT_TRUE(eventually([&] { return (window = display_.find(kTitle)) && display_.viewable(*window); }, 20s));
        const std::string err = app.stderr_text();  // the tray is set up before the window
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << err;
        EXPECT_EQ(err.find("showing it despite --minimized") != std::string::npos, c.shown_despite_minimized) << err;
        app.stop();
    }
}

TEST_F(DesktopWindow, BridgeDrivesStartWithTheSystemAndQuits) {
    // An installed layout (pages beside the executable) whose index is the test page.
    fs::path bin = home_.path() / "bin";
    fs::create_directories(bin / "web");
    fs::copy_file(tarvolin_binary(), bin / "tarvolin");
    std::map<std::string, nlohmann::json> reports;
    std::map<std::string, bool> entry_seen;
    std::mutex mutex;
    // Runs on the sink's thread while the page is held up waiting for the reply, so the look at
    // the disk catches the state between two steps: at "enabled" the entry has been made and not
    // yet taken away.
    ReportSink sink([&](const std::string& step, const nlohmann::json& value) {
        std::lock_guard lock(mutex);
        reports[step] = value;
        entry_seen[step] = fs::exists(home_.autostart_path());
    });
    write_file(bin / "web" / "index.html", bridge_page(sink.port()));

    // The second start finds the page in the web cache: revalidated, it must
    // carry the new run's proof, or the bridge would refuse its own page.
    for (const char* start : {"first start", "second start"}) {
        SCOPED_TRACE(start);
        {
            std::lock_guard lock(mutex);
            // The sink and its maps outlive the first run; without this the second could pass on
            // the first one's values.
            reports.clear();
        }
        ChildProcess app({(bin / "tarvolin").string()}, home_.options(display_.name()));
        ASSERT_GE(wait_for_status(15s), 0) << app.stderr_text();
        // No signal is sent: the exit comes from the page, after its steps and its pause of 1.5 s.
        auto code = app.wait(40s);
        ASSERT_TRUE(code.has_value()) << "request_quit did not end the process\n" << app.stderr_text();
        EXPECT_EQ(*code, 0) << app.stderr_text();

        std::lock_guard lock(mutex);
        EXPECT_EQ(reports.count("error"), 0u) << reports["error"].dump();
        // A step that was not reported is created as null by operator[], so the comparisons here
        // fail for it instead of throwing.
        EXPECT_EQ(reports["bridge"], "object");
        // False on the second start too, since the first one ended with the key switched off.
        EXPECT_EQ(reports["initial"], false);
        EXPECT_EQ(reports["enabled"], true);
        EXPECT_TRUE(entry_seen["enabled"]);
        EXPECT_EQ(reports["disabled"], false);
        EXPECT_FALSE(entry_seen["disabled"]);
        EXPECT_EQ(reports["quit"], true);
        EXPECT_EQ(read_file(home_.settings_path()),
                  "{\n  \"twitch_server\": \"rtmp://127.0.0.1:9/app\",\n  \"foreign\": 1,\n  \"startup_enabled\": false\n}");
        EXPECT_FALSE(fs::exists(home_.lock_path()));
        EXPECT_TRUE(tcp_port_closed(3000));
        EXPECT_TRUE(tcp_port_closed(1935));
        EXPECT_TRUE(fs::exists(home_.path() / "cache" / "tarvolin" / "WebKitCache")) << "nothing reached the web cache";
    }
}

// A package upgrade renames a new program file over the running one; the
// start-up entry written afterwards must start the new file, by the path
// the app was started with.
TEST_F(DesktopWindow, StartWithTheSystemAfterAnUpgradeStartsTheNewFile) {
    fs::path bin = home_.path() / "bin";
    fs::create_directories(bin / "web");
    fs::copy_file(tarvolin_binary(), bin / "tarvolin");
    std::map<std::string, nlohmann::json> reports;
    std::mutex mutex;
    ReportSink sink([&](const std::string& step, const nlohmann::json& value) {
        if (step == "upgrade") {
            fs::copy_file(tarvolin_binary(), bin / "tarvolin.new");
            fs::rename(bin / "tarvolin.new", bin / "tarvolin");
        }
        std::lock_guard lock(mutex);
        reports[step] = value;
    });
    write_file(bin / "web" / "index.html", R"(<!doctype html><meta charset="utf-8"><script>
const report = (step, value) => fetch('http://127.0.0.1:)" + std::to_string(sink.port()) + R"(/' + step,
  { method: 'POST', mode: 'no-cors', body: JSON.stringify(value === undefined ? null : value) });
(async () => {
  try {
    await report('upgrade');
    await window.tarvolin.set_startup_enabled(true);
    await report('enabled', await window.tarvolin.get_startup_enabled());
    await window.tarvolin.request_quit();
  } catch (e) { await report('error', String(e)); }
})();
</script>)");
    ChildProcess app({(bin / "tarvolin").string()}, home_.options(display_.name()));
    auto code = app.wait(40s);
    if (!code) app.stop();
    ASSERT_TRUE(code.has_value()) << app.stderr_text();
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports.count("error"), 0u) << reports["error"].dump();
    EXPECT_EQ(reports["enabled"], true);
    const std::string entry = read_file(home_.autostart_path());
    const std::string exec = "\nExec=" + platform::desktop_exec_value({(bin / "tarvolin").string(), "--minimized"}) + "\n";
    EXPECT_NE(entry.find(exec), std::string::npos) << entry;
    EXPECT_EQ(entry.find("(deleted)"), std::string::npos) << entry;
}

// Another program holds the app's port and answers /api/status: the app must
// not take it for its own server. No window opens on that program's page, so
// its script never reaches the bridge; the message box tells why and the app
// ends with 1.
TEST_F(DesktopWindow, AnotherProgramOnThePortGetsNoWindowAndNoBridge) {
    std::mutex mutex;
    std::vector<std::string> reports;
    ReportSink sink([&](const std::string& step, const nlohmann::json&) {
        std::lock_guard lock(mutex);
        reports.push_back(step);
    });
    // Has to hold 3000 before the app starts. Its status answer carries the same version as the
    // app's own title, so neither the 200 nor the version can tell the app whose server this is.
    LoopbackHttpServer other(3000, [&](const LoopbackHttpServer::Request& request) -> LoopbackHttpServer::Reply {
        if (request.path == "/api/status") return {200, "application/json", R"({"version": "3.3.0"})"};
        // Served to a window that opened here, this page would report at once and switch the
        // start-up entry on.
        if (request.path == "/") return {200, "text/html", bridge_page(sink.port())};
        return {404, "text/plain", ""};
    });
    ASSERT_TRUE(other.bound());

    ChildProcess app({tarvolin_binary().string()}, home_.options(display_.name()));
    std::optional<Window> box;
    // Kept as a value and checked with EXPECT, so that a missing box still leads on to the wait
    // and the stop below.
    const bool box_shown =
        eventually([&] { return (box = display_.find("Tarvolin")) && display_.viewable(*box); }, 20s);
    EXPECT_TRUE(box_shown) << app.stderr_text();
    EXPECT_FALSE(display_.find(kTitle)) << "a window opened on the other program's page";
    if (box_shown) {
        std::this_thread::sleep_for(500ms);  // mapped is not yet painted
        fs::create_directories(build_dir() / "screenshots");
        display_.screenshot(build_dir() / "screenshots" / "desktop-port-taken.ppm");
        display_.request_close(*box);
    }
    auto code = app.wait(10s);
    if (!code) app.stop();
    ASSERT_TRUE(code.has_value()) << app.stderr_text();
    EXPECT_EQ(*code, 1) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find("Server error: Address already in use (127.0.0.1:3000)\n"), std::string::npos)
        << app.stderr_text();

    std::lock_guard lock(mutex);
    EXPECT_TRUE(reports.empty()) << "the other program's page ran: " << reports.front();
    EXPECT_FALSE(fs::exists(home_.autostart_path()));
    // The app may probe the status but must not fetch the page.
    for (const auto& request : other.requests()) EXPECT_EQ(request, "GET /api/status");
    EXPECT_FALSE(fs::exists(home_.lock_path()));
}

// A start that fails before the server runs says why in a message box too:
// started from the application menu, nobody reads stderr.
TEST_F(DesktopWindow, AFailedStartIsShownInAMessageBox) {
    struct Case {
        const char* name;
        std::function<void(const DesktopHome&, ChildProcess::Options&)> arrange;
        std::string err_has;
    };
    const Case cases[] = {
        {"a folder in place of the lock file",
         [](const DesktopHome& home, ChildProcess::Options&) { fs::create_directories(home.lock_path()); },
         "Cannot open the lock file "},
        {"the data folder below a file",
         [](const DesktopHome& home, ChildProcess::Options& options) {
             write_file(home.path() / "a-file", "");
             options.env_set["APPDATA"] = (home.path() / "a-file").string();
         },
         "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        auto options = home.options(display_.name());
        c.arrange(home, options);
        ChildProcess app({tarvolin_binary().string()}, options);
        std::optional<Window> box;
        const bool box_shown =
            eventually([&] { return (box = display_.find("Tarvolin")) && display_.viewable(*box); }, 20s);
        EXPECT_TRUE(box_shown) << app.stderr_text();
        if (box_shown) display_.request_close(*box);
        auto code = app.wait(10s);
        if (!code) app.stop();
        ASSERT_TRUE(code.has_value()) << app.stderr_text();
        EXPECT_EQ(*code, 1);
        EXPECT_NE(app.stderr_text().find(c.err_has), std::string::npos) << app.stderr_text();
        EXPECT_TRUE(tcp_port_closed(3000));
    }
}

// A session's log-out (SIGTERM), Ctrl+C (SIGINT) or the closed terminal
// that ran it (SIGHUP) ends the window mode the
// way the tray's Quit does: the relay ends its stream in order, the server
// stops, the lock file goes and the exit code is 0.
TEST_F(DesktopWindow, SignalsQuitInOrderLikeTheTray) {
    if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is needed";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
        DesktopHome home;
        LoopThread loop;
        auto target = loop.call(
            [&] { return std::make_unique<test::ScriptedRtmpServer>(loop.io.get_executor(), test::PeerScript{}); });
        write_file(home.settings_path(), nlohmann::ordered_json{{"twitch_server", "rtmp://127.0.0.1:9/app"},
                                                                {"use_custom_rtmp", true},
                                                                {"custom_rtmp_server", target->url("live")},
                                                                {"custom_stream_key", "quit_key"}}
                                             .dump(2));

        ChildProcess app({tarvolin_binary().string()}, home.options(display_.name()));
        ASSERT_GE(wait_for_status(15s), 0) << app.stderr_text();
        std::optional<Window> window;
        ASSERT_TRUE(eventually([&] { return (window = display_.find(kTitle)) && display_.viewable(*window); }, 20s))
            << app.stderr_text();
        FfmpegPublish publish;
        publish.seconds = 30.0;
        auto ffmpeg = start_ffmpeg_publish(publish);
        const bool forwarding = eventually(
            [&] {
                return loop.call([&] { return target->messages_of_type(wire::RtmpConstants::MSG_VIDEO).size() > 30; });
            },
            15s);

        app.signal(sig);
        auto code = app.wait(15s);
        ffmpeg->stop();
        if (!code) app.stop();
        ASSERT_TRUE(forwarding) << "the target never received the stream\n" << app.stderr_text();
        ASSERT_TRUE(code.has_value()) << "the signal did not end the app\n" << app.stderr_text();
        EXPECT_EQ(*code, 0) << app.stderr_text();

        const auto names = loop.call([&] { return target->command_names(); });
        const auto publish_at = std::find(names.begin(), names.end(), "publish");
        const auto fc_at = std::find(publish_at, names.end(), "FCUnpublish");
        EXPECT_NE(fc_at, names.end()) << "no FCUnpublish after publish";
        EXPECT_NE(std::find(fc_at, names.end(), "deleteStream"), names.end()) << "no deleteStream after FCUnpublish";
        EXPECT_NE(app.stderr_text().find("Tarvolin server stopped"), std::string::npos) << app.stderr_text();
        EXPECT_FALSE(fs::exists(home.lock_path()));
        EXPECT_TRUE(tcp_port_closed(3000));
        EXPECT_TRUE(tcp_port_closed(1935));
        loop.call([&] {
            target.reset();
            return 0;
        });
    }
}

}  // namespace
}  // namespace tarvolin::testing
