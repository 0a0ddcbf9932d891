#include "platform/secret_store.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/private_file.hpp"
#include "platform/random_bytes.hpp"

namespace tarvolin::platform {
namespace {

constexpr std::string_view kScheme = "aes256gcm:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using MasterKey = std::array<unsigned char, kKeySize>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string prefix() { return std::string(kProtectedPrefix) + std::string(kScheme); }

// Any length other than 32 bytes is refused, so a cut-off or extended file never becomes a key.
MasterKey parse_key(const std::string& bytes, const std::filesystem::path& path) {
    if (bytes.size() != kKeySize) fail("master key file " + path.string() + " is damaged");
    MasterKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The key in the file; nullopt when there is no file.
std::optional<MasterKey> read_key(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const std::system_error& e) {
        // Other errors, such as denied permission, are passed on: taken for a missing file, they
        // would make load_or_create_key try to set up a new key.
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) {
            return std::nullopt;
        }
        throw;
    }
    return parse_key(bytes, path);
}

MasterKey load_key(const std::filesystem::path& path) {
    std::optional<MasterKey> key = read_key(path);
    if (!key) fail("master key file " + path.string() + " is missing");
    return *key;
}

// A new key is returned only once it is in the file, so nothing gets sealed with a key that was
// never stored.
MasterKey load_or_create_key(const std::filesystem::path& path) {
    if (std::optional<MasterKey> key = read_key(path)) return *key;
    MasterKey key;
    fill_random(key);
    std::string bytes(key.begin(), key.end());
    // Another writer may have been first; its key is the one to keep.
    if (!create_file_exclusively(path, bytes)) return load_key(path);
    return key;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters: 28 bytes give 4 * ((28 + 2) /
    // 3) = 40. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
    // terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<unsigned char> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) fail("protected value is damaged");
    std::vector<unsigned char> out(3 * text.size() / 4);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) fail("protected value is damaged");
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    // For 40 characters ending in two padding signs, n is 30 and 28 bytes are kept.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The scheme prefix is authenticated too, so a value cannot be moved to another scheme.
void add_aad(EVP_CIPHER_CTX* ctx, int& len) {
    const std::string aad = prefix();
    if (EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                         static_cast<int>(aad.size())) != 1) {
        fail("cannot authenticate the protected value");
    }
}

// Lays the result out as 12 bytes of nonce, the ciphertext, which is as long as the text, and 16
// bytes of tag; a 5-byte text gives 33 bytes.
std::vector<unsigned char> seal(const MasterKey& key, std::string_view plain) {
    std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = out.data();
    unsigned char* body = nonce + kNonceSize;
    unsigned char* tag = body + plain.size();
    // Each call needs a fresh nonce, because GCM loses its protection when one key meets the same
    // nonce twice.
    fill_random(std::span<unsigned char>(nonce, kNonceSize));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
        fail("cannot start the encryption");
    }
    // The prefix must go in before the text, and open() has to feed the same bytes or the tag will
    // not match.
    add_aad(ctx.get(), len);
    if (EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
        fail("encryption failed");
    }
    return out;
}

// Splits the layout made by seal(). The size check comes first because the subtraction after it
// would wrap around for fewer than 28 bytes.
std::string open(const MasterKey& key, std::vector<unsigned char> sealed) {
    if (sealed.size() < kNonceSize + kTagSize) fail("protected value is damaged");
    const std::size_t body_size = sealed.size() - kNonceSize - kTagSize;
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + kNonceSize;
    unsigned char* tag = body + body_size;
    std::string plain(body_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
        fail("cannot start the decryption");
    }
    add_aad(ctx.get(), len);
    // The decrypted bytes are unproven until the final call has compared the tag set just before
    // it. A wrong key, changed ciphertext or different prefix fails there, and the text is not
    // returned.
    if (EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
        fail("protected value does not open with this user's master key");
    }
    return plain;
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

std::string SecretStore::protect(std::string_view plain) const {
    // Empty text stays empty and neither needs nor creates a key.
    if (plain.empty()) return "";
    return prefix() + base64_encode(seal(master_key(true), plain));
}

std::string SecretStore::unprotect(std::string_view stored) const {
    if (!is_protected(stored)) return std::string(stored);
    std::string_view rest = stored.substr(kProtectedPrefix.size());
    if (!rest.starts_with(kScheme)) fail("protected value uses a form this system cannot open");
    auto sealed = base64_decode(rest.substr(kScheme.size()));
    return open(master_key(false), std::move(sealed));
}

const MasterKey& SecretStore::master_key(bool create) const {
    std::lock_guard lock(key_mutex_);
    if (!master_key_) {
        const std::filesystem::path path = key_dir_ / kMasterKeyFile;
        master_key_ = create ? load_or_create_key(path) : load_key(path);
    }
    return *master_key_;
}

}  // namespace tarvolin::platform
