#include "windows/support/windows_env.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

namespace tarvolin::testing {
namespace {

std::optional<std::wstring> get(const std::wstring& name) {
    std::vector<wchar_t> buffer(32768);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring(buffer.data(), n);
}

void set(const std::wstring& name, const std::optional<std::wstring>& value) {
    // The C runtime cannot hold an empty value ("" removes it there, and from
    // the process environment too), so the process environment is set last.
    ::_wputenv_s(name.c_str(), value ? value->c_str() : L"");
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace

ScopedEnv::ScopedEnv(const std::wstring& name, const std::optional<std::filesystem::path>& value)
    : name_(name), old_(get(name)) {
    set(name_, value ? std::optional<std::wstring>(value->wstring()) : std::nullopt);
}

ScopedEnv::~ScopedEnv() { set(name_, old_); }

}  // namespace tarvolin::testing
