// The desktop window on a private Xvfb display: the control page in a window
// titled "Tarvolin v3.3.0", close to tray, the page's script bridge, quit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "fake_notification_area.hpp"
#include "x11_display.hpp"

namespace tarvolin::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tarvolin v3.3.0";

// Receives the test page's reports: POST /<step> with a JSON body. The reply
// goes out only after `on_report` ran, so the page waits for the checks.
class ReportSink {
public:
    explicit ReportSink(std::function<void(const std::string&, const nlohmann::json&)> on_report)
        : on_report_(std::move(on_report)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReportSink() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    unsigned short port() const { return port_; }
    std::vector<std::string> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    void serve() {
        while (!stop_) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buf[4096];
            std::size_t body_at = std::string::npos, length = 0;
            while (true) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
                if (body_at == std::string::npos && (body_at = request.find("\r\n\r\n")) != std::string::npos) {
                    body_at += 4;
                    auto cl = request.find("Content-Length: ");
                    if (cl == std::string::npos) cl = request.find("content-length: ");
                    if (cl != std::string::npos) length = std::stoul(request.substr(cl + 16));
                }
                if (body_at != std::string::npos && request.size() >= body_at + length) break;
            }
            if (body_at != std::string::npos && request.rfind("POST /", 0) == 0) {
                std::string step = request.substr(6, request.find(' ', 6) - 6);
                auto body = nlohmann::json::parse(request.substr(body_at, length), nullptr, false);
                on_report_(step, body);
                std::lock_guard lock(mutex_);
                steps_.push_back(step);
            }
            const char* reply = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
            ::send(client, reply, std::strlen(reply), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::function<void(const std::string&, const nlohmann::json&)> on_report_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

// The page the bridge test shows in place of the control page.
std::string bridge_page(unsigned short port) {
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
    await report('quit', true);
    await window.tarvolin.request_quit();
  } catch (e) { await report('error', String(e)); }
})();
</script>)";
}

class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.ok()) GTEST_SKIP() << "Xvfb is not available";
        if (fixed_ports_busy()) GTEST_SKIP() << "ports 3000/1935 are taken by another program";
    }
    XvfbDisplay display_;
    DesktopHome home_;
};

TEST_F(DesktopWindow, ShowsTheControlPageAndClosesToTheTray) {
    auto started = std::chrono::steady_clock::now();
    ChildProcess app({tarvolin_binary().string()}, home_.options(display_.name()));
    long ready_ms = wait_for_status(15s);
    ASSERT_GE(ready_ms, 0) << app.stderr_text();
    std::cout << "[ figures ] window app start to /api/status 200: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = display_.find(kTitle)) && display_.viewable(*window); }, 20s))
        << app.stderr_text();
    std::this_thread::sleep_for(4s);  // let the page load and poll once
    fs::create_directories(build_dir() / "screenshots");
    display_.screenshot(build_dir() / "screenshots" / "desktop-window.ppm");

    display_.request_close(*window);
    EXPECT_TRUE(eventually([&] { return !display_.viewable(*window); }, 5s));
    EXPECT_TRUE(app.running());
    EXPECT_GE(wait_for_status(2s), 0) << "the server keeps running behind a hidden window";
    app.stop();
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
        DesktopHome home;
        std::optional<FakeNotificationArea> area;
        auto options = home.options(display_.name());
        if (c.notification_area) {
            area.emplace(home.path());
            ASSERT_FALSE(area->address().empty());
            std::erase(options.env_unset, "DBUS_SESSION_BUS_ADDRESS");
            options.env_set["DBUS_SESSION_BUS_ADDRESS"] = area->address();
        }
        std::vector<std::string> argv{tarvolin_binary().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess app(argv, options);
        ASSERT_GE(wait_for_status(15s), 0) << app.stderr_text();
        std::optional<Window> window;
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
    ReportSink sink([&](const std::string& step, const nlohmann::json& value) {
        std::lock_guard lock(mutex);
        reports[step] = value;
        entry_seen[step] = fs::exists(home_.autostart_path());
    });
    write_file(bin / "web" / "index.html", bridge_page(sink.port()));

    ChildProcess app({(bin / "tarvolin").string()}, home_.options(display_.name()));
    ASSERT_GE(wait_for_status(15s), 0) << app.stderr_text();
    auto code = app.wait(40s);
    ASSERT_TRUE(code.has_value()) << "request_quit did not end the process\n" << app.stderr_text();
    EXPECT_EQ(*code, 0) << app.stderr_text();

    std::lock_guard lock(mutex);
    EXPECT_EQ(reports.count("error"), 0u) << reports["error"].dump();
    EXPECT_EQ(reports["bridge"], "object");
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
}

}  // namespace
}  // namespace tarvolin::testing
