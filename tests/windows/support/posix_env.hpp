#pragma once
// setenv/unsetenv for the shared tests in the Windows build (the C runtime
// has neither). Forced into every test source there. Values go to the
// process environment, which the Windows platform layer reads, and to the C
// runtime's copy that getenv reads.

#ifdef __cplusplus
#include <windows.h>

#include <cstdlib>
#include <string>

namespace tarvolin_posix_env {

inline std::wstring widen(const char* text) {
    std::wstring out;
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n > 1) {
        out.resize(static_cast<std::size_t>(n - 1));
        ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    }
    return out;
}

inline int set(const std::wstring& name, const wchar_t* value, int overwrite) {
    if (!overwrite && ::GetEnvironmentVariableW(name.c_str(), nullptr, 0) != 0) return 0;
    // "" removes the variable from the C runtime's copy (and the process's),
    // so the process environment is set last.
    ::_wputenv_s(name.c_str(), value != nullptr ? value : L"");
    return ::SetEnvironmentVariableW(name.c_str(), value) ? 0 : -1;
}

}  // namespace tarvolin_posix_env

inline int setenv(const char* name, const char* value, int overwrite) {
    const std::wstring wide = tarvolin_posix_env::widen(value);
    return tarvolin_posix_env::set(tarvolin_posix_env::widen(name), wide.c_str(), overwrite);
}
// Paths' c_str() is wide on Windows.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
    return tarvolin_posix_env::set(tarvolin_posix_env::widen(name), value, overwrite);
}
inline int unsetenv(const char* name) {
    return tarvolin_posix_env::set(tarvolin_posix_env::widen(name), nullptr, 1);
}
#endif
