/*
 * Runs `parse_args` over a table of argument lists and compares every part of the result. The
 * parser hands back its output, error text and exit code as values, so help and error cases can be
 * checked without ending the test process. Texts are compared whole, line breaks included.
 */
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

// One row: the arguments without the program name, then the expected result. `exit_now` separates
// a normal start from help, since both have exit code 0.
struct Case {
    const char* name;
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

// Errors begin with this line alone, not with the full help text.
const std::string kUsage = "usage: tarvolin [-h] [--minimized]\n";

// A shortened option such as "--m" is accepted, but "--minimizedx" is unknown. Unknown arguments
// are gathered into one message ("extra -x"), while "--minimized=1" gets its own error because the
// option takes no value. After "--" nothing is read as an option, so a following "--minimized" is
// rejected. Each row's name becomes part of the test name, so it must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        Case{"no_arguments", {}, false, false, 0, "", ""},
        Case{"minimized", {"--minimized"}, true, false, 0, "", ""},
        Case{"prefix_minim", {"--minim"}, true, false, 0, "", ""},
        Case{"prefix_m", {"--m"}, true, false, 0, "", ""},
        Case{"minimized_twice", {"--minimized", "--minimized"}, true, false, 0, "", ""},
        Case{"short_help", {"-h"}, false, true, 0, kHelp, ""},
        Case{"help", {"--help"}, false, true, 0, kHelp, ""},
        Case{"prefix_he", {"--he"}, false, true, 0, kHelp, ""},
        // Help wins over an unknown argument before it, as it acts when met.
        Case{"unknown_then_help", {"--bogus", "-h"}, false, true, 0, kHelp, ""},
        Case{"unknown", {"--bogus"}, false, true, 2, "", kUsage + "tarvolin: error: unrecognized arguments: --bogus\n"},
        Case{"minimized_with_suffix", {"--minimizedx"}, false, true, 2, "",
             kUsage + "tarvolin: error: unrecognized arguments: --minimizedx\n"},
        Case{"extra_arguments", {"extra", "-x"}, false, true, 2, "",
             kUsage + "tarvolin: error: unrecognized arguments: extra -x\n"},
        Case{"minimized_with_value", {"--minimized=1"}, false, true, 2, "",
             kUsage + "tarvolin: error: argument --minimized: ignored explicit argument '1'\n"},
        Case{"double_dash", {"--"}, false, false, 0, "", ""},
        Case{"minimized_after_double_dash", {"--", "--minimized"}, false, true, 2, "",
             kUsage + "tarvolin: error: unrecognized arguments: --minimized\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin::desktop
