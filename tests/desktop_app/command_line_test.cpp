#include <gtest/gtest.h>

#include "desktop_app/command_line.hpp"

namespace tarvolin::desktop {
namespace {

constexpr const char* kHelp =
    "usage: tarvolin [-h] [--minimized]\n"
    "\n"
    "Tarvolin Desktop Application\n"
    "\n"
    "options:\n"
    "  -h, --help   show this help message and exit\n"
    "  --minimized  Start the application minimized to system tray\n";

struct Case {
    std::vector<std::string> argv;
    bool minimized;
    bool exit_now;
    int exit_code;
    std::string out;
    std::string err;
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Parses) {
    const Case& c = GetParam();
    ParseResult r = parse_args(c.argv);
    EXPECT_EQ(r.args.minimized, c.minimized);
    EXPECT_EQ(r.exit_now, c.exit_now);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

const std::string kUsage = "usage: tarvolin [-h] [--minimized]\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        Case{{}, false, false, 0, "", ""},
        Case{{"--minimized"}, true, false, 0, "", ""},
        Case{{"--minim"}, true, false, 0, "", ""},
        Case{{"--m"}, true, false, 0, "", ""},
        Case{{"--minimized", "--minimized"}, true, false, 0, "", ""},
        Case{{"-h"}, false, true, 0, kHelp, ""},
        Case{{"--help"}, false, true, 0, kHelp, ""},
        Case{{"--he"}, false, true, 0, kHelp, ""},
        // Help wins over an unknown argument before it, as it acts when met.
        Case{{"--bogus", "-h"}, false, true, 0, kHelp, ""},
        Case{{"--bogus"}, false, true, 2, "", kUsage + "tarvolin: error: unrecognized arguments: --bogus\n"},
        Case{{"--minimizedx"}, false, true, 2, "", kUsage + "tarvolin: error: unrecognized arguments: --minimizedx\n"},
        Case{{"extra", "-x"}, false, true, 2, "", kUsage + "tarvolin: error: unrecognized arguments: extra -x\n"},
        Case{{"--minimized=1"}, false, true, 2, "",
             kUsage + "tarvolin: error: argument --minimized: ignored explicit argument '1'\n"},
        Case{{"--"}, false, false, 0, "", ""},
        Case{{"--", "--minimized"}, false, true, 2, "", kUsage + "tarvolin: error: unrecognized arguments: --minimized\n"}));

}  // namespace
}  // namespace tarvolin::desktop
