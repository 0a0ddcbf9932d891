#pragma once
// Sets or removes an environment variable for the life of the object and
// puts the old value (or its absence) back afterwards. The Windows build has
// its own of the same shape, with a wide name (windows/support/windows_env.hpp).

#ifdef _WIN32
#include "windows/support/windows_env.hpp"
#else
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvolin::testing {

class ScopedEnv {
public:
    // nullopt removes the variable; an empty path sets it to "".
    ScopedEnv(std::string name, const std::optional<std::filesystem::path>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value ? std::optional<std::string>(value->string()) : std::nullopt);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tarvolin::testing
#endif
