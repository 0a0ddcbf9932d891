#pragma once
// Secrets at rest (stream keys in the settings file), protected per user.
// Linux: AES-256-GCM under a random per-user master key kept in an
// owner-only file; Windows: the user-bound data protection of the system.
//
// Stored form: kProtectedPrefix, a scheme name, ':' and the sealed bytes in
// base64, e.g. "tarvolin-protected:aes256gcm:...". Any other text is taken
// as a secret stored in clear.
//
// A SecretStore may be used from any thread (the master key, read once and
// kept, is guarded). It owns its key folder's path and, on Linux, the master
// key once read. protect() and unprotect() throw std::runtime_error.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvolin::platform {

inline constexpr std::string_view kProtectedPrefix = "tarvolin-protected:";

// File of the master key inside the key folder (where the platform needs one).
inline constexpr const char* kMasterKeyFile = "tarvolin_master.key";

class SecretStore {
public:
    // `key_dir`: the folder that holds (or will hold) the master key.
    explicit SecretStore(std::filesystem::path key_dir);

    // The stored form of `plain`; "" for "". The first call creates the
    // master key when there is none. Throws std::runtime_error on failure.
    std::string protect(std::string_view plain) const;

    // The secret of a stored value: a value without kProtectedPrefix is the
    // secret itself. Throws std::runtime_error when a protected value cannot
    // be opened (other user or machine, damaged text, missing master key);
    // the message never holds the stored value.
    std::string unprotect(std::string_view stored) const;

    static bool is_protected(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

private:
    std::filesystem::path key_dir_;
#ifndef _WIN32
    // The master key, read (or made, when `create`) by the first call that needs it, then kept.
    const std::array<unsigned char, 32>& master_key(bool create) const;
    mutable std::mutex key_mutex_;
    mutable std::optional<std::array<unsigned char, 32>> master_key_;
#endif
};

}  // namespace tarvolin::platform
