#include "platform/secret_store.hpp"

#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolin::platform {
namespace {

// The user-bound data protection of the system: no key file of our own.
constexpr std::string_view kScheme = "dpapi:";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string prefix() { return std::string(kProtectedPrefix) + std::string(kScheme); }

// The scheme prefix is bound into the protection too, so a blob made for
// something else never opens as one of ours.
DATA_BLOB entropy_blob(const std::string& entropy) {
    // The blob only points into the string, so callers keep that string in a named variable until
    // the system call has returned. The cast is there because pbData is not const, though the
    // calls only read it.
    return DATA_BLOB{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
}

// Owns a buffer that the data protection calls allocate for their output. It is wiped before it is
// freed because after unprotecting it holds the plain secret.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};
    ~LocalBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
};

std::string base64_encode(const BYTE* data, DWORD size) {
    constexpr DWORD kBase64Flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD chars = 0;
    if (!::CryptBinaryToStringA(data, size, kBase64Flags, nullptr, &chars)) fail("cannot encode the protected value");
    std::string out(chars, '\0');
    if (!::CryptBinaryToStringA(data, size, kBase64Flags, out.data(), &chars)) fail("cannot encode the protected value");
    out.resize(chars);  // without the terminator
    return out;
}

bool is_base64_text(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Padding may stand only in the last two places: "QQ==" passes, while "Q=Q=" fails at
        // index 1, because 1 + 2 is less than 4.
        bool padding = c == '=' && i + 2 >= text.size();
        // The cast matters: isalnum is undefined for the negative values that bytes above 127 can
        // have as plain char.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || padding)) return false;
    }
    return true;
}

std::vector<BYTE> base64_decode(std::string_view text) {
    // The system decoder skips blanks and line ends; a stored value has none.
    if (!is_base64_text(text)) fail("protected value is damaged");
    DWORD size = 0;
    // The first call only measures, so that the buffer can be sized for the second.
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                                nullptr, nullptr)) {
        fail("protected value is damaged");
    }
    std::vector<BYTE> out(size);
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &size,
                                nullptr, nullptr)) {
        fail("protected value is damaged");
    }
    out.resize(size);
    return out;
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

std::string SecretStore::protect(std::string_view plain) const {
    // An empty secret gets no prefix, so unprotect() hands it back as it is.
    if (plain.empty()) return "";
    const std::string entropy_text = prefix();
    DATA_BLOB entropy = entropy_blob(entropy_text);
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    LocalBlob out;
    // With CRYPTPROTECT_UI_FORBIDDEN the call fails where it would otherwise have to show a
    // prompt.
    if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        fail("the system's data protection refused the value");
    }
    return entropy_text + base64_encode(out.blob.pbData, out.blob.cbData);
}

std::string SecretStore::unprotect(std::string_view stored) const {
    if (!is_protected(stored)) return std::string(stored);
    std::string_view rest = stored.substr(kProtectedPrefix.size());
    if (!rest.starts_with(kScheme)) fail("protected value uses a form this system cannot open");
    std::vector<BYTE> sealed = base64_decode(rest.substr(kScheme.size()));
    const std::string entropy_text = prefix();
    DATA_BLOB entropy = entropy_blob(entropy_text);
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        fail("protected value does not open for this user on this machine");
    }
    return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace tarvolin::platform
