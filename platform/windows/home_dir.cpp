/*
 * Finds the home folder by trying USERPROFILE, then the shell's profile folder, then the root of
 * drive C, so the result is never empty.
 */
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/paths.hpp"

namespace tarvolin::platform {

std::filesystem::path home_dir() {
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') return profile;
    wchar_t* known = nullptr;
    std::filesystem::path home;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known != nullptr) home = known;
    ::CoTaskMemFree(known);
    if (home.empty()) home = L"C:\\";
    return home;
}

}  // namespace tarvolin::platform
