#include "platform/message_box.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace tarvolin::platform {

void show_info_message(const std::string& text, const std::string& caption) {
    try {
        ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(), MB_OK | MB_ICONINFORMATION);
    } catch (...) {
        // Text that cannot be shown is no reason to fail.
    }
}

}  // namespace tarvolin::platform
