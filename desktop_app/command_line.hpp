#pragma once
// The desktop entry's command line: `--minimized` (and any unambiguous
// leading part of it), `-h`/`--help`. Parsing never exits the process and
// never throws: the caller prints what the result says and ends with its
// exit code. Plain values, no threads.

#include <string>
#include <vector>

namespace tarvolin::desktop {

struct CommandLine {
    bool minimized = false;
};

struct ParseResult {
    CommandLine args;
    // Set when the process must end now: 0 after help, 2 after an error.
    bool exit_now = false;
    int exit_code = 0;
    std::string out;  // for standard output (help)
    std::string err;  // for standard error (usage and error)
};

// argv without the program's own path; prog is the program's name as shown in the usage.
ParseResult parse_args(const std::vector<std::string>& argv, const std::string& prog = "tarvolin");

}  // namespace tarvolin::desktop
