/*
 * Finds the user's home folder: a non-empty HOME wins, then the password database entry for the
 * real user id, then the root folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.hpp"

namespace tarvolin::platform {

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return std::filesystem::path("/");
}

}  // namespace tarvolin::platform
