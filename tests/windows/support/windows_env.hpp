#pragma once
// Sets or removes an environment variable for the life of the object, in the
// process environment (what the Windows layer reads) and the C runtime's copy.

#include <filesystem>
#include <optional>
#include <string>

namespace tarvolin::testing {

class ScopedEnv {
public:
    // nullopt removes the variable; an empty path sets it to "".
    ScopedEnv(const std::wstring& name, const std::optional<std::filesystem::path>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

}  // namespace tarvolin::testing
