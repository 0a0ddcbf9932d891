#pragma once
// The one message box the program shows without a window of its own.

#include <string>

namespace tarvolin::platform {

// A modal information message (icon and one OK button) with no owner window;
// returns when dismissed. Does nothing where no desktop can show it. Never fails.
void show_info_message(const std::string& text, const std::string& caption);

}  // namespace tarvolin::platform
