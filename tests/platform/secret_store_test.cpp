#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "support/process.hpp"

namespace tarvolin::platform {
namespace {

namespace fs = std::filesystem;
using tarvolin::testing::TempDir;
using tarvolin::testing::read_file;
using tarvolin::testing::write_file;

TEST(SecretStore, ProtectedValuesReadBackAndHideTheSecret) {
    TempDir dir;
    SecretStore store(dir.path());
    // The last entry passes its length, 10, because construction from a plain literal would stop
    // at the embedded null byte.
    const std::vector<std::string> secrets = {
        "live_123456789_abcdefghijklmnopqrstuvwxyz",
        "k",
        "  key with spaces  ",
        "cl\xc3\xa9 \xf0\x9f\x98\x80",  // non-ASCII and beyond the basic plane
        std::string(4000, 'x'),
        std::string("nul\0inside", 10),
    };
    for (const auto& secret : secrets) {
        // Cut to 40 characters so that the 4000-character secret does not flood a failure message.
        SCOPED_TRACE(secret.substr(0, 40));
        std::string stored = store.protect(secret);
        EXPECT_TRUE(stored.starts_with("tarvolin-protected:aes256gcm:"));
        EXPECT_TRUE(SecretStore::is_protected(stored));
        // A very short secret such as "k" can occur in the encoded text by chance, so its absence
        // proves nothing.
        if (secret.size() > 4) {
            EXPECT_EQ(stored.find(secret), std::string::npos);
        }
        EXPECT_EQ(store.unprotect(stored), secret);
        EXPECT_NE(store.protect(secret), stored);  // a fresh nonce every time
    }
}

TEST(SecretStore, EmptySecretIsStoredEmptyAndNeedsNoMasterKey) {
    TempDir dir;
    SecretStore store(dir.path());
    EXPECT_EQ(store.protect(""), "");
    EXPECT_EQ(store.unprotect(""), "");
    EXPECT_FALSE(fs::exists(dir.path() / kMasterKeyFile));
}

TEST(SecretStore, ValueNotInProtectedFormIsTheKeyItself) {
    TempDir dir;
    SecretStore store(dir.path());
    // The prefix must match in full and in case: the second value lacks the scheme and the third
    // starts with a capital T. The last one shows that spaces are not trimmed.
    for (std::string plain : {"live_abc", "tarvolin-protected", "Tarvolin-protected:aes256gcm:AAAA", " x "}) {
        EXPECT_FALSE(SecretStore::is_protected(plain)) << plain;
        EXPECT_EQ(store.unprotect(plain), plain);
    }
}

TEST(SecretStore, MasterKeyIsOwnerOnlyAndMadeOnce) {
    TempDir dir;
    SecretStore store(dir.path());
    std::string first = store.protect("secret-one");
    const fs::path key_file = dir.path() / kMasterKeyFile;
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key_bytes = read_file(key_file);
    store.protect("secret-two");
    EXPECT_EQ(read_file(key_file), key_bytes);
    // A new store over the same folder (a restart) opens the old values.
    EXPECT_EQ(SecretStore(dir.path()).unprotect(first), "secret-one");
    // No temporary file is left beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SecretStore, UnopenableProtectedValueFailsWithoutShowingIt) {
    TempDir dir;
    SecretStore store(dir.path());
    const std::string good = store.protect("the-real-stream-key");
    const std::string body = good.substr(std::string("tarvolin-protected:aes256gcm:").size());
    std::string flipped = good;
    // The replacement is a valid base64 character that differs from the original, so decoding
    // still works and the authentication check has to catch the change. Position 6 from the end
    // lies before the last group of four, clear of any padding.
    flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';

    TempDir other_dir;
    // The same secret sealed under a different folder's master key: well formed, but not openable
    // here.
    const std::string other_users = SecretStore(other_dir.path()).protect("the-real-stream-key");

    struct Case {
        const char* name;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"tampered", flipped},
        {"truncated", good.substr(0, good.size() - 8)},
        {"not base64", "tarvolin-protected:aes256gcm:!!!!"},
        {"empty body", "tarvolin-protected:aes256gcm:"},
        {"too short", "tarvolin-protected:aes256gcm:AAAA"},
        {"unknown scheme", "tarvolin-protected:dpapi:" + body},
        {"other master key", other_users},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            store.unprotect(c.stored);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            std::string message = e.what();
            EXPECT_FALSE(message.empty());
            // The message may quote neither the start of the sealed text nor the secret itself.
            EXPECT_EQ(message.find(body.substr(0, 12)), std::string::npos);
            EXPECT_EQ(message.find("the-real-stream-key"), std::string::npos);
        }
    }
}

TEST(SecretStore, MissingOrDamagedMasterKeyFails) {
    TempDir dir;
    const std::string stored = SecretStore(dir.path()).protect("key");
    const fs::path key_file = dir.path() / kMasterKeyFile;

    fs::remove(key_file);
    EXPECT_THROW(SecretStore(dir.path()).unprotect(stored), std::runtime_error);
    EXPECT_FALSE(fs::exists(key_file));  // reading never makes a key

    write_file(key_file, "short");
    EXPECT_THROW(SecretStore(dir.path()).unprotect(stored), std::runtime_error);
    // A damaged key is not replaced: values sealed under it stay as they are.
    EXPECT_THROW(SecretStore(dir.path()).protect("new"), std::runtime_error);
    EXPECT_EQ(read_file(key_file), "short");
}

}  // namespace
}  // namespace tarvolin::platform
