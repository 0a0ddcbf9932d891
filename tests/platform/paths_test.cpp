/*
 * Checks where the app's data goes: under APPDATA if that is set, otherwise under HOME, with the
 * config folder created on demand.
 */
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tarvolin::platform {
namespace {

TEST(Paths, AppDataWinsAndFolderIsCreated) {
    testing::TempDir dir;
    testing::ScopedEnv appdata("APPDATA", dir.path() / "a" / "b");
    auto config = app_config_dir();
    EXPECT_EQ(config, dir.path() / "a" / "b" / "Tarvolin");
    EXPECT_TRUE(std::filesystem::is_directory(config));
    EXPECT_EQ(app_config_dir(), config);  // an existing folder is no error
}

TEST(Paths, HomeWhenAppDataUnsetAndRelativeWhenEmpty) {
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", dir.path());
    {
        testing::ScopedEnv appdata("APPDATA", std::nullopt);
        EXPECT_EQ(app_data_base(), dir.path());
    }
    // Set but empty differs from unset: the base becomes an empty path, so the result is relative
    // to the working directory and HOME is not used.
    testing::ScopedEnv appdata("APPDATA", std::filesystem::path());
    EXPECT_EQ(app_data_base(), std::filesystem::path(""));
    EXPECT_EQ(app_data_base() / "Tarvolin", std::filesystem::path("Tarvolin"));
}

}  // namespace
}  // namespace tarvolin::platform
