/*
 * Converts between UTF-8 and UTF-16 and turns system error codes into exceptions with readable
 * text. Both converters call the system twice, first to measure and then to fill. throw_error
 * takes its message from error_text, which passes the system's wide text through narrow.
 */
#include "platform/windows/win_text.hpp"

#include <cstdio>
#include <stdexcept>

namespace tarvolin::platform::win {

std::wstring widen(std::string_view utf8) {
    // The system call rejects a length of zero, so without this line empty text would throw.
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("text is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    // A failure gives empty text instead of an exception, and error_text then falls back to the
    // number.
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, hence the LocalFree below. Inserts such as %1 stay as they
    // are, since no arguments are passed for them.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) {
        std::wstring_view view(buffer, n);
        // System messages end in a line break, which would disturb the longer message they become
        // part of.
        while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
            view.remove_suffix(1);
        }
        text = narrow(view);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.empty()) {
        char hex[16];
        // Code 5 would read "error 0x00000005".
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        text = std::string("error ") + hex;
    }
    return text;
}

void throw_error(DWORD code, const std::string& what) {
    // The category's own message may be the C runtime's; ours is the system's.
    throw std::system_error(static_cast<int>(code), std::system_category(), what + ": " + error_text(code));
}

}  // namespace tarvolin::platform::win
