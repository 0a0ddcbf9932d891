/*
 * Supplies the metadata operations with one shared logger and turns publisher names and caught
 * exceptions into text for log lines.
 */
#include "server/metadata_log.hpp"

#include <cstdio>

namespace tarvolin::metadata {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get("server");
    return logger;
}

std::string loggable_name(std::string_view name) {
    constexpr std::size_t kMaxBytes = 200;
    std::string out;
    std::size_t taken = 0;
    // The limit counts output bytes, and an escape takes four: of 60 control bytes, 50 are written
    // before the cut.
    for (; taken < name.size() && out.size() < kMaxBytes; ++taken) {
        const auto c = static_cast<unsigned char>(name[taken]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (taken < name.size()) {
        // Never end inside a multi-byte character.
        while (taken < name.size() && (static_cast<unsigned char>(name[taken]) & 0xC0) == 0x80) {
            out += name[taken++];
        }
        if (taken < name.size()) out += "...";
    }
    return out;
}

}  // namespace tarvolin::metadata

namespace tarvolin::metadata {

std::string current_failure() {
    try {
        // Rethrows the exception in flight to learn its type; with none in flight, this would
        // terminate the program.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace tarvolin::metadata
