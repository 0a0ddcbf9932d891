// The desktop's settings key and the start-up entry, on a private APPDATA
// and XDG config folder.
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "desktop_app/desktop_app.hpp"
#include "desktop_app/js_api.hpp"
#include "platform/startup_entry.hpp"
#include "support/process.hpp"

namespace tarvolin::desktop {
namespace {
namespace fs = std::filesystem;

// Environment variables belong to the whole process, so both are swapped for the length of one
// test and put back after it; DesktopApp is built in the test bodies, after the swap, so that its
// load meets the private folders.
class DesktopStartup : public ::testing::Test {
protected:
    void SetUp() override {
        // A variable that was not set gets no entry in saved_, so TearDown leaves it unset instead
        // of giving it an empty value.
        for (const char* name : {"APPDATA", "XDG_CONFIG_HOME"})
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        ::setenv("APPDATA", dir_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("APPDATA");
        ::unsetenv("XDG_CONFIG_HOME");
        for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    fs::path settings() const { return dir_.path() / "Tarvolin" / "tarvolin_config.json"; }
    void write_settings(const std::string& text) {
        fs::create_directories(settings().parent_path());
        testing::write_file(settings(), text);
    }
    void place_stale_entry() { platform::create_startup_entry("/usr/bin/tarvolin"); }

    testing::TempDir dir_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Building DesktopApp is the whole action under test: its constructor reads the settings and then
// decides on the entry. Third row, for instance: an object without the key and an entry present,
// so the entry goes, no error is logged and the clean-up message appears.
TEST_F(DesktopStartup, LoadRemovesOnlyAStaleEntry) {
    struct Case {
        const char* settings;  // nullptr: no file
        bool entry_before;
        bool entry_after;
        // Beginnings of the expected messages, in order; the reason that follows is left open.
        std::vector<std::string> errors;
        bool cleaned;
    };
    const Case cases[] = {
        {nullptr, false, false, {}, false},
        {nullptr, true, false, {}, true},
        {R"({"twitch_server": ""})", true, false, {}, true},
        {R"({"startup_enabled": false})", true, false, {}, true},
        {R"({"startup_enabled": true})", true, true, {}, false},
        {R"({"startup_enabled": true})", false, false, {}, false},  // never created at start
        {R"({"startup_enabled": "yes"})", true, true, {}, false},   // truth of the value
        // An unreadable file is no choice of the user's: the entry stays.
        {"{corrupt", true, true, {"Failed to load config: "}, false},
        {"", true, true, {"Failed to load config: "}, false},
        {"[1]", true, true, {"Failed to load config: "}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "(no file)");
        // The cases share dir_, so what one leaves must go: the entry kept by the fifth row would
        // otherwise still be there in the sixth, which expects none.
        fs::remove_all(dir_.path() / "Tarvolin");
        fs::remove_all(dir_.path() / "xdg");
        if (c.settings) write_settings(c.settings);
        if (c.entry_before) place_stale_entry();
        // Has to exist before the app, whose constructor does the logging checked below.
        logging::LogCapture capture;
        DesktopApp app;
        EXPECT_EQ(platform::startup_entry_exists(), c.entry_after);
        auto errors = capture.messages("__main__", "ERROR");
        ASSERT_EQ(errors.size(), c.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
        EXPECT_EQ(capture.contains("Cleaning up stale startup shortcut"), c.cleaned);
    }
}

TEST_F(DesktopStartup, SetKeepsServerKeysInPlaceAndDrivesTheEntry) {
    // Already in the writer's own layout, two-space indent and no final newline, so after the call
    // the text may differ in one place alone: false becomes true, with key order and the nested
    // object untouched.
    write_settings("{\n  \"twitch_server\": \"\",\n  \"startup_enabled\": false,\n  \"overlay\": {\n    \"size\": \"small\"\n  }\n}");
    DesktopApp app;
    JsApi bridge(app);
    logging::LogCapture capture;
    bridge.set_startup_enabled(true);
    EXPECT_EQ(testing::read_file(settings()),
              "{\n  \"twitch_server\": \"\",\n  \"startup_enabled\": true,\n  \"overlay\": {\n    \"size\": \"small\"\n  }\n}");
    EXPECT_TRUE(bridge.get_startup_enabled());
    EXPECT_TRUE(capture.contains("Startup shortcut created: " + platform::startup_entry_path().string()));
    std::string entry = testing::read_file(platform::startup_entry_path());
    // The newline right after the flag shows that it ends its line in the entry.
    EXPECT_NE(entry.find(" --minimized\n"), std::string::npos);

    bridge.set_startup_enabled(false);
    EXPECT_FALSE(bridge.get_startup_enabled());
    EXPECT_TRUE(capture.contains("Startup shortcut removed"));
    bridge.set_startup_enabled(false);  // nothing to remove: nothing logged
    EXPECT_EQ(capture.count_containing("Startup shortcut removed"), 1u);
}

TEST_F(DesktopStartup, NewFileHoldsOnlyTheKeyAndAnUnusableFileIsKept) {
    DesktopApp app;
    app.set_startup_enabled(true);
    EXPECT_EQ(testing::read_file(settings()), "{\n  \"startup_enabled\": true\n}");

    write_settings("[\"not an object\"]");
    logging::LogCapture capture;
    app.set_startup_enabled(true);
    // A key cannot be put into an array; the user's file stays as it was, byte for byte, and the
    // failure is logged instead of thrown to the caller.
    EXPECT_EQ(testing::read_file(settings()), "[\"not an object\"]");
    EXPECT_EQ(capture.count_containing("Failed to save config: "), 1u);
    EXPECT_TRUE(platform::startup_entry_exists());  // the entry step still runs
}

TEST_F(DesktopStartup, BridgeRefusesUnknownCallsAndBadArguments) {
    DesktopApp app;
    JsApi bridge(app);
    EXPECT_EQ(bridge.call("get_startup_enabled", nlohmann::json::array()), false);
    // A string is refused here, although the same "yes" in the settings file counts as true:
    // arguments from the page are held to a stricter type.
    EXPECT_THROW(bridge.call("set_startup_enabled", nlohmann::json::array({"yes"})), std::invalid_argument);
    // A name outside the bridge's own set throws as well rather than being passed on.
    EXPECT_THROW(bridge.call("eval", nlohmann::json::array()), std::invalid_argument);
}

TEST(DesktopWindow, DefaultSizeAddsTheDecorationOffsets) {
    EXPECT_EQ(DesktopApp::_get_default_window_size(), std::make_pair(1276, 799));
    EXPECT_EQ(app_title(), "Tarvolin v3.3.0");
}

}  // namespace
}  // namespace tarvolin::desktop
