#pragma once
// Thread names for debuggers and process listings.

#include <string>

namespace tarvolin::platform {

// Names the calling thread for debuggers and process listings. Linux keeps at
// most 15 characters, so longer names are cut there.
void set_current_thread_name(const std::string& name);

}  // namespace tarvolin::platform
