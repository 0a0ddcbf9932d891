#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace tarvolin::platform {

void set_current_thread_name(const std::string& name) {
    // Looked up at run time: older systems lack it, and a name is only a debugging aid.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    try {
        set_description(::GetCurrentThread(), win::widen(name).c_str());
    } catch (...) {
    }
}

}  // namespace tarvolin::platform
