#pragma once
// UTF-8 <-> UTF-16 and readable texts of Win32 errors, for the Windows layer.
// Any thread. Handle owns one HANDLE and closes it; throw_error and
// throw_last_error throw std::system_error.

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace tarvolin::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's own text for a Win32 error or an HRESULT, as UTF-8.
std::string error_text(DWORD code);

// std::system_error with `what` and the system's text of `code`.
[[noreturn]] void throw_error(DWORD code, const std::string& what);
[[noreturn]] inline void throw_last_error(const std::string& what) { throw_error(::GetLastError(), what); }

// Closes a HANDLE on scope exit.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset() {
        if (valid()) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

}  // namespace tarvolin::platform::win
