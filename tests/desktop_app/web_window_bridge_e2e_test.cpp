// The window's script bridge on a private Xvfb display: a page of the app's
// own origin is answered only when its own reply carried this run's proof,
// so another program on the app's address, or a copy of a page cached in an
// earlier run, cannot reach the application.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop_app/web_window.hpp"
#include "desktop_harness.hpp"
#include "loopback_http_server.hpp"
#include "x11_display.hpp"

namespace tarvolin::testing {
namespace {
using namespace std::chrono_literals;
using Reply = LoopbackHttpServer::Reply;

// The page asks the bridge once and posts the outcome to the report port.
std::string asking_page(unsigned short report_port) {
    return R"(<!doctype html><meta charset="utf-8"><script>
const report = (step, value) => fetch('http://127.0.0.1:)" +
           std::to_string(report_port) + R"(/' + step, { method: 'POST', mode: 'no-cors', body: String(value) });
(async () => {
  try { await report('answered', await window.tarvolin.get_startup_enabled()); }
  catch (e) { await report('refused', e && e.message ? e.message : String(e)); }
})();
</script>)";
}

class WebWindowBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.ok()) GTEST_SKIP() << "Xvfb is not available";
        // The window runs in this process: its environment is the one the app gets.
        const auto options = home_.options(display_.name());
        for (const auto& name : options.env_unset) ::unsetenv(name.c_str());
        for (const auto& [name, value] : options.env_set) ::setenv(name.c_str(), value.c_str(), 1);
        ASSERT_TRUE(desktop::web_view_available());
    }

    // Shows `path` of the page server in a window whose proof is `proof`
    // until the page has reported; returns the report ("answered: true",
    // "refused: ...") and counts the calls that reached the application.
    std::string show(const std::string& path, const std::string& proof) {
        desktop::WebWindowOptions options{"bridge", "http://127.0.0.1:" + std::to_string(pages_.port()) + path,
                                          400, 300, 0, 0, false, false, "X-Test-Proof", proof};
        desktop::WebWindow window(
            options,
            [this](const std::string&, const nlohmann::json&) {
                ++calls_;
                return nlohmann::json(true);
            },
            [] { return true; });
        {
            std::lock_guard lock(mutex_);
            report_.clear();
            window_ = &window;
        }
        guint timeout = g_timeout_add_seconds(20, +[](gpointer w) -> gboolean {
            static_cast<desktop::WebWindow*>(w)->destroy();
            return G_SOURCE_REMOVE;
        }, &window);
        window.run();
        g_source_remove(timeout);
        std::lock_guard lock(mutex_);
        window_ = nullptr;
        return report_;
    }

    XvfbDisplay display_;
    DesktopHome home_;
    std::mutex mutex_;
    std::string report_;
    desktop::WebWindow* window_ = nullptr;
    std::atomic<int> calls_{0};
    LoopbackHttpServer sink_{0, [this](const LoopbackHttpServer::Request& request) {
        std::lock_guard lock(mutex_);
        if (request.method == "POST" && report_.empty()) {
            report_ = request.path.substr(1) + ": " + request.body;
            if (window_ != nullptr) window_->destroy();
        }
        return Reply{204, "text/plain", ""};
    }};
    std::atomic<int> cached_page_requests_{0};
    LoopbackHttpServer pages_{0, [this](const LoopbackHttpServer::Request& request) {
        Reply page{200, "text/html", asking_page(sink_.port())};
        if (request.path == "/with-proof") page.headers = {{"X-Test-Proof", "this-run"}};
        if (request.path == "/other-proof") page.headers = {{"X-Test-Proof", "earlier-run"}};
        if (request.path == "/cached") {
            ++cached_page_requests_;
            page.headers = {{"X-Test-Proof", "earlier-run"}, {"Cache-Control", "max-age=3600"}};
        }
        return page;
    }};
};

TEST_F(WebWindowBridge, AnswersOnlyPagesWhoseOwnReplyCarriedThisRunsProof) {
    struct Case {
        const char* name;
        const char* path;
        const char* proof;
        std::string report;
    };
    const Case cases[] = {
        {"this run's proof", "/with-proof", "this-run", "answered: true"},
        {"no proof", "/without-proof", "this-run", "refused: not allowed for this page"},
        {"another run's proof", "/other-proof", "this-run", "refused: not allowed for this page"},
        {"stored by an earlier run", "/cached", "earlier-run", "answered: true"},
        {"the stored copy in this run", "/cached", "this-run", "refused: not allowed for this page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int calls_before = calls_;
        EXPECT_EQ(show(c.path, c.proof), c.report);
        EXPECT_EQ(calls_ - calls_before, c.report.rfind("answered", 0) == 0 ? 1 : 0);
    }
    EXPECT_EQ(cached_page_requests_, 1) << "the last row did not show the stored copy";
}

}  // namespace
}  // namespace tarvolin::testing
