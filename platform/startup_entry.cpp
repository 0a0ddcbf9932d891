/*
 * Tests for and deletes the log-in entry by its path alone, without reading it.
 */
#include "platform/startup_entry.hpp"

namespace tarvolin::platform {
namespace fs = std::filesystem;

bool startup_entry_exists() { return fs::exists(startup_entry_path()); }

void remove_startup_entry() { fs::remove(startup_entry_path()); }

}  // namespace tarvolin::platform
