#include "desktop_app/command_line.hpp"

#include <array>
#include <string_view>

namespace tarvolin::desktop {
namespace {

constexpr std::string_view kDescription = "Tarvolin Desktop Application";
constexpr std::string_view kMinimizedHelp = "Start the application minimized to system tray";

std::string usage(const std::string& prog) { return "usage: " + prog + " [-h] [--minimized]\n"; }

std::string help(const std::string& prog) {
    return usage(prog) + "\n" + std::string(kDescription) +
           "\n\noptions:\n"
           "  -h, --help   show this help message and exit\n"
           "  --minimized  " +
           std::string(kMinimizedHelp) + "\n";
}

ParseResult fail(const std::string& prog, const std::string& message) {
    ParseResult result;
    result.exit_now = true;
    result.exit_code = 2;
    result.err = usage(prog) + prog + ": error: " + message + "\n";
    return result;
}

enum class Option { none, help, minimized, ambiguous };

// Long options also match by an unambiguous leading part ("--min").
Option match_long(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, Option>, 2> kLongOptions{
        {{"--help", Option::help}, {"--minimized", Option::minimized}}};
    Option found = Option::none;
    for (const auto& [full, option] : kLongOptions) {
        if (name == full) return option;
        if (name.size() > 2 && full.starts_with(name)) found = found == Option::none ? option : Option::ambiguous;
    }
    return found;
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& argv, const std::string& prog) {
    ParseResult result;
    std::vector<std::string> unknown;
    bool options_ended = false;
    for (const auto& arg : argv) {
        // No positional arguments are accepted, so plain words, an empty string, a lone "-" and
        // whatever follows "--" count as unknown.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            unknown.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Returning here drops unknown arguments seen so far: "foo -h" shows the help and exits
        // with 0.
        if (arg == "-h") {
            result.exit_now = true;
            result.out = help(prog);
            return result;
        }
        if (!arg.starts_with("--")) {
            unknown.push_back(arg);
            continue;
        }
        std::string_view name = arg;
        std::string_view value;
        bool has_value = false;
        // Split at the first '=', so "--min=a=b" gives the name "--min" and the value "a=b".
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        switch (match_long(name)) {
            case Option::help:
                result.exit_now = true;
                result.out = help(prog);
                return result;
            case Option::minimized:
                // Tests the flag rather than the value, so "--minimized=" with nothing after it is
                // also refused.
                if (has_value)
                    return fail(prog, "argument --minimized: ignored explicit argument '" + std::string(value) + "'");
                result.args.minimized = true;
                break;
            case Option::ambiguous:
                return fail(prog, "ambiguous option: " + std::string(name) + " could match --help, --minimized");
            case Option::none:
                unknown.push_back(arg);
                break;
        }
    }
    // Checked last, so one message names them all in their original order: "a --x" gives
    // "unrecognized arguments: a --x".
    if (!unknown.empty()) {
        std::string joined;
        for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
        return fail(prog, "unrecognized arguments: " + joined);
    }
    return result;
}

}  // namespace tarvolin::desktop
