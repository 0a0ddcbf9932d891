// The settings file on Windows paths: where it lies and its exact text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "server/settings/settings_file.hpp"
#include "support/process.hpp"
#include "windows/support/windows_env.hpp"

namespace tarvolin::settings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(WindowsSettingsFile, LiesUnderAppDataAndKeepsItsTextForm) {
    testing::TempDir dir;
    // The accented and Japanese letters make a path that many narrow code pages cannot hold, so
    // the test fails if the path loses its wide form on the way.
    const fs::path appdata = dir.path() / fs::path(L"Us\u00e9r \u65e5\u672c") / L"AppData" / L"Roaming";
    // Declared after dir, so it is destroyed first: APPDATA gets its old value back before the
    // folder goes.
    testing::ScopedEnv env(L"APPDATA", appdata);
    const fs::path path = _get_settings_path();
    EXPECT_EQ(path, appdata / L"Tarvolin" / L"tarvolin_config.json");
    // The test itself makes only the temporary root, so the folders below it must come from
    // _get_settings_path.
    EXPECT_TRUE(fs::is_directory(path.parent_path()));

    read_merge_write(path, [](json& v) {
        v["twitch_server"] = "";
        v["use_custom_rtmp"] = false;
        v["custom_rtmp_url"] = "rtmp://127.0.0.1/live";
        // The double braces make an object with one key; a single pair would give an array of two
        // strings.
        v["overlay"] = {{"position", "top-right"}};
        v["title"] = "caf\xc3\xa9";
    });
    // "\n" line ends, not "\r\n": the file reads the same on every system.
    EXPECT_EQ(testing::read_file(path),
              "{\n  \"twitch_server\": \"\",\n  \"use_custom_rtmp\": false,\n"
              "  \"custom_rtmp_url\": \"rtmp://127.0.0.1/live\",\n"
              "  \"overlay\": {\n    \"position\": \"top-right\"\n  },\n  \"title\": \"caf\\u00e9\"\n}");

    // Sets one key only, so the values checked next must have been merged in from the file.
    read_merge_write(path, [](json& v) { v["startup_enabled"] = true; });
    const json read = _read_settings();
    EXPECT_EQ(read["custom_rtmp_url"], "rtmp://127.0.0.1/live");
    EXPECT_EQ(read["startup_enabled"], true);
    EXPECT_EQ(read.begin().key(), "twitch_server");  // earlier keys keep their places
}

TEST(WindowsSettingsFile, StreamKeysStoredProtectedOpenOnRead) {
    testing::TempDir dir;
    testing::ScopedEnv env(L"APPDATA", dir.path());
    const fs::path path = _get_settings_path();
    const platform::SecretStore store(path.parent_path());
    read_merge_write(path, [&](json& v) {
        v["custom_stream_key"] = store.protect("live_single_secret");
        // "plain" skips protect, to show that a clear value comes back unchanged beside a
        // protected one.
        v["custom_stream_keys"] = {{"rtmp://127.0.0.1/live", store.protect("live_map_secret")}, {"plain", "live_clear"}};
    });
    // Looks at the raw text, since _read_settings returns the keys already opened.
    const std::string text = testing::read_file(path);
    EXPECT_EQ(text.find("live_single_secret"), std::string::npos);
    EXPECT_NE(text.find("\"custom_stream_key\": \"tarvolin-protected:dpapi:"), std::string::npos);
    const json read = _read_settings();
    EXPECT_EQ(read["custom_stream_key"], "live_single_secret");
    EXPECT_EQ(read["custom_stream_keys"]["rtmp://127.0.0.1/live"], "live_map_secret");
    EXPECT_EQ(read["custom_stream_keys"]["plain"], "live_clear");
}

}  // namespace
}  // namespace tarvolin::settings
