#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/process.hpp"

namespace tarvolin::platform {
namespace {

// Restores APPDATA and HOME after each case.
class EnvGuard {
public:
    EnvGuard() {
        save("APPDATA", appdata_);
        save("HOME", home_);
    }
    ~EnvGuard() {
        restore("APPDATA", appdata_);
        restore("HOME", home_);
    }

private:
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) ::setenv(name, slot->c_str(), 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> appdata_, home_;
};

TEST(Paths, AppDataWinsAndFolderIsCreated) {
    EnvGuard guard;
    testing::TempDir dir;
    ::setenv("APPDATA", (dir.path() / "a" / "b").c_str(), 1);
    auto config = app_config_dir();
    EXPECT_EQ(config, dir.path() / "a" / "b" / "Tarvolin");
    EXPECT_TRUE(std::filesystem::is_directory(config));
    EXPECT_EQ(app_config_dir(), config);  // an existing folder is no error
}

TEST(Paths, HomeWhenAppDataUnsetAndRelativeWhenEmpty) {
    EnvGuard guard;
    testing::TempDir dir;
    ::unsetenv("APPDATA");
    ::setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(app_data_base(), dir.path());
    ::setenv("APPDATA", "", 1);
    EXPECT_EQ(app_data_base(), std::filesystem::path(""));
    EXPECT_EQ(app_data_base() / "Tarvolin", std::filesystem::path("Tarvolin"));
}

}  // namespace
}  // namespace tarvolin::platform
