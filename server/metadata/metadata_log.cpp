/*
 * Provides one shared logger and turns the exception being handled into text by rethrowing it.
 */
#include "server/metadata/metadata_log.hpp"

namespace tarvolin::metadata {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get("server");
    return logger;
}

std::string current_failure() {
    try {
        // With no exception being handled, this would call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace tarvolin::metadata
