#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/startup_entry.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tarvolin::platform {
namespace {

struct ExecCase {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> argv;
    std::string exec;
};

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecQuoting, FollowsDesktopEntryRules) { EXPECT_EQ(desktop_exec_value(GetParam().argv), GetParam().exec); }

// Two escaping layers add up. Inside quotes a dollar, backtick, double quote or backslash gets a
// backslash, then the string-value layer doubles each backslash: $HOME becomes \\$HOME, and one
// backslash becomes four. A percent sign is doubled because it starts a field code, but needs no
// quotes. The C++ literals double the backslashes once more.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecQuoting,
    ::testing::Values(ExecCase{"plain", {"/usr/bin/tarvolin", "--minimized"}, "/usr/bin/tarvolin --minimized"},
                      ExecCase{"space", {"/opt/My Apps/tarvolin", "--minimized"},
                               "\"/opt/My Apps/tarvolin\" --minimized"},
                      ExecCase{"double_quote", {"/opt/a\"b/tarvolin"}, "\"/opt/a\\\\\"b/tarvolin\""},
                      ExecCase{"dollar", {"/opt/$HOME/t"}, "\"/opt/\\\\$HOME/t\""},
                      ExecCase{"backtick", {"/opt/`id`/t"}, "\"/opt/\\\\`id\\\\`/t\""},
                      ExecCase{"percent", {"/opt/100%/t"}, "/opt/100%%/t"},
                      ExecCase{"percent_and_space", {"/opt/50% off/t"}, "\"/opt/50%% off/t\""},
                      ExecCase{"backslash", {"/opt/back\\slash/t"}, "\"/opt/back\\\\\\\\slash/t\""},
                      ExecCase{"single_quote", {"/opt/it's/t"}, "\"/opt/it's/t\""}),
    [](const auto& info) { return std::string(info.param.name); });

class StartupEntryFiles : public ::testing::Test {
protected:
    testing::TempDir dir_;
    testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path()};
};

TEST_F(StartupEntryFiles, CreateOverwriteAndRemove) {
    EXPECT_EQ(startup_entry_path(), dir_.path() / "autostart" / "Tarvolin.desktop");
    EXPECT_FALSE(startup_entry_exists());
    create_startup_entry("/opt/Tar volin/tarvolin");
    ASSERT_TRUE(startup_entry_exists());
    std::string text = testing::read_file(startup_entry_path());
    EXPECT_EQ(text.find("\nIcon="), std::string::npos) << text;
    create_startup_entry("/opt/tarvolin", "/opt/web/favicon.png");  // an existing entry is overwritten
    text = testing::read_file(startup_entry_path());
    EXPECT_NE(text.find("\nExec=/opt/tarvolin --minimized\nIcon=/opt/web/favicon.png\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
    remove_startup_entry();
    EXPECT_FALSE(startup_entry_exists());
    EXPECT_NO_THROW(remove_startup_entry());  // nothing to remove is no error
}

}  // namespace
}  // namespace tarvolin::platform
