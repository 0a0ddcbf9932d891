// The Windows platform layer under the system's own calls (run under wine).
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <shlguid.h>

#include <array>
#include <stdexcept>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"
#include "platform/private_file.hpp"
#include "platform/random_bytes.hpp"
#include "platform/read_only_file.hpp"
#include "platform/secret_store.hpp"
#include "platform/startup_entry.hpp"
#include "support/process.hpp"
#include "windows/support/windows_env.hpp"

namespace tarvolin::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A folder name beyond ASCII and beyond the basic plane: only wide-char calls reach it.
const fs::path kWideName = fs::path(L"Zo\u00eb \u65e5\u672c \U0001F600");

// Each block changes APPDATA for its own scope only. The folder name has characters outside ASCII,
// so a path that went through a narrow code page would not compare equal.
TEST(WindowsPaths, AppDataIsTakenAsItStands) {
    TempDir dir;
    const fs::path appdata = dir.path() / kWideName / L"Roaming";
    {
        ScopedEnv env(L"APPDATA", appdata);
        EXPECT_EQ(app_data_base(), appdata);
        const fs::path config = app_config_dir();
        EXPECT_EQ(config, appdata / L"Tarvolin");
        EXPECT_TRUE(fs::is_directory(config));
        EXPECT_EQ(app_config_dir(), config);  // an existing folder is no error
    }
    {
        ScopedEnv env(L"APPDATA", fs::path());
        EXPECT_EQ(appdata_env(), fs::path());  // set but empty still counts as set
        // An empty base leaves a relative path, which shows that the profile folder is not used as
        // long as the variable is set.
        EXPECT_EQ(app_data_base() / L"Tarvolin", fs::path(L"Tarvolin"));
    }
    {
        ScopedEnv env(L"APPDATA", std::nullopt);
        // With APPDATA absent the base falls back to USERPROFILE, pointed at the test's folder so
        // that the result is known.
        ScopedEnv profile(L"USERPROFILE", dir.path());
        EXPECT_EQ(appdata_env(), std::nullopt);
        EXPECT_EQ(app_data_base(), dir.path());
    }
}

// Gives each lock test an APPDATA of its own, so a running program or another test cannot hold the
// same lock. The members depend on their order: dir_ comes first, appdata_ is built from it and
// env_ uses appdata_. Destruction runs backwards, restoring the variable before the folder is
// removed.
class WindowsLock : public ::testing::Test {
protected:
    fs::path lock_path() const { return appdata_ / L"Tarvolin" / L"tarvolin.lock"; }
    TempDir dir_;
    fs::path appdata_ = dir_.path() / kWideName;
    ScopedEnv env_{L"APPDATA", appdata_};
};

// Three instances in one process play three program starts. The lock must therefore also exclude a
// second holder within the same process.
TEST_F(WindowsLock, SecondHolderIsRefusedAndTheFileKeepsThePid) {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    InstanceLock first;
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(InstanceLock::lock_file_path(), lock_path());
    // Read while the lock is held: holding it must not keep others from reading the process id.
    EXPECT_EQ(read_file(lock_path()), pid);

    // The refused instance stays alive (as with its message box up) while
    // the holder quits: the next start must still get the lock.
    InstanceLock second;
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.held());
    EXPECT_EQ(read_file(lock_path()), pid);  // the refused attempt emptied nothing
    // release() on an instance that never got the lock must leave the holder's file in place.
    second.release();
    EXPECT_TRUE(fs::exists(lock_path()));

    // The holder's release deletes the file. The third instance must then succeed although the
    // second still exists, so a refused attempt may not keep a handle that blocks later ones.
    first.release();
    EXPECT_FALSE(fs::exists(lock_path()));
    InstanceLock third;
    EXPECT_TRUE(third.acquire());
}

// Only another holder means "already running"; a file that cannot be opened
// is an error with the system's reason.
TEST_F(WindowsLock, AFolderInPlaceOfTheFileIsAnError) {
    // Creates a folder at the lock file's own path, so opening it as a file has to fail.
    fs::create_directories(lock_path());
    InstanceLock lock;
    try {
        lock.acquire();
        // Reached only if acquire() returns, whether true or false. An exception of another type
        // passes the handler and fails the test as well.
        ADD_FAILURE() << "acquire() did not throw";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Cannot open the lock file "));
    }
    EXPECT_FALSE(lock.held());
}

TEST_F(WindowsLock, LeftoverFileDoesNotBlockAndTheLockEndsWithTheHandle) {
    fs::create_directories(lock_path().parent_path());
    // The old text is longer than a process id, so the exact comparison below also proves that the
    // file is emptied before the new id is written.
    write_file(lock_path(), "999999999 stale");
    {
        InstanceLock lock;
        ASSERT_TRUE(lock.acquire());
        EXPECT_EQ(read_file(lock_path()), std::to_string(::GetCurrentProcessId()));
    }  // destroyed without release(): the closed handle ends the lock
    InstanceLock next;
    EXPECT_TRUE(next.acquire());
}

TEST(WindowsSecretStore, ProtectedValuesReadBackAndHideTheSecret) {
    TempDir dir;
    SecretStore store(dir.path());
    // Covers a single character, outer blanks, UTF-8 beyond ASCII, a long value and an embedded
    // null. The last needs its length of 10 (3 + 1 + 6), or the string would end at "nul".
    const std::vector<std::string> secrets = {
        "live_123456789_abcdefghijklmnopqrstuvwxyz",
        "k",
        "  key with spaces  ",
        "cl\xc3\xa9 \xf0\x9f\x98\x80",
        std::string(4000, 'x'),
        std::string("nul\0inside", 10),
    };
    for (const auto& secret : secrets) {
        // Cut to 40 characters so that a failure with the 4000-character secret stays readable.
        SCOPED_TRACE(secret.substr(0, 40));
        const std::string stored = store.protect(secret);
        EXPECT_TRUE(stored.starts_with("tarvolin-protected:dpapi:"));
        EXPECT_TRUE(SecretStore::is_protected(stored));
        // A very short secret such as "k" can turn up in the encoded text by chance, so its
        // absence would prove nothing.
        if (secret.size() > 4) {
            EXPECT_EQ(stored.find(secret), std::string::npos);
        }
        EXPECT_EQ(stored.find_first_of("\r\n "), std::string::npos);  // one line in the settings file
        EXPECT_EQ(store.unprotect(stored), secret);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));  // the system keeps the keys: no key file of our own
}

TEST(WindowsSecretStore, PlainValuesAreTheSecretAndBadValuesFailWithoutEchoingThem) {
    TempDir dir;
    SecretStore store(dir.path());
    EXPECT_EQ(store.protect(""), "");
    EXPECT_EQ(store.unprotect(""), "");
    // A value without the prefix is taken as the secret itself and returned unchanged.
    EXPECT_EQ(store.unprotect("live_plain_key"), "live_plain_key");

    const std::string good = store.protect("live_secret_value");
    const std::string body = good.substr(std::string("tarvolin-protected:dpapi:").size());
    std::string flipped = body;
    // Swaps the middle character for a different one that is also valid base64. The text still
    // decodes, so the refusal has to come from the system's integrity check.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    // Cutting four characters removes one whole base64 group, so the shortened text still has a
    // valid length and it is the blob that is incomplete.
    const std::vector<std::string> bad = {
        "tarvolin-protected:dpapi:" + flipped,                  // altered blob
        "tarvolin-protected:dpapi:" + body.substr(0, body.size() - 4),  // cut short
        "tarvolin-protected:dpapi:not base64!",
        "tarvolin-protected:dpapi: " + body,                    // blanks are no part of a stored value
        "tarvolin-protected:dpapi:",
        "tarvolin-protected:aes256gcm:" + body,                 // the Linux form
        "tarvolin-protected:" + body,
    };
    for (const auto& stored : bad) {
        SCOPED_TRACE(stored);
        try {
            store.unprotect(stored);
            ADD_FAILURE() << "opened a damaged value";
        } catch (const std::runtime_error& e) {
            // The start of the blob serves as the probe: an error message that quoted the stored
            // value would contain these 16 characters.
            EXPECT_EQ(std::string(e.what()).find(body.substr(0, 16)), std::string::npos);
        }
    }
}

// The shortcut as the shell reads it back.
struct ShortcutFacts {
    // Both stay empty when the shortcut cannot be read, so the caller's comparisons fail too.
    std::wstring target, arguments;
};

// Loads the file through the shell's own COM objects, independently of the code that wrote it.
// Each step runs only if the one before succeeded.
ShortcutFacts read_shortcut(const fs::path& path) {
    ShortcutFacts facts;
    // Also succeeds when COM is already initialised on this thread; each success needs its own
    // CoUninitialize.
    EXPECT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
        // Room for the longest wide path Windows allows, 32767 characters and the final null.
        // SLGP_RAWPATH asks for the path as stored, without expanding variables.
        std::array<wchar_t, 32768> text{};
        if (SUCCEEDED(link->GetPath(text.data(), static_cast<int>(text.size()), nullptr, SLGP_RAWPATH))) facts.target = text.data();
        // Clears the path so that none of it can be mistaken for arguments.
        text.fill(0);
        if (SUCCEEDED(link->GetArguments(text.data(), static_cast<int>(text.size())))) facts.arguments = text.data();
    } else {
        ADD_FAILURE() << "cannot load the shortcut";
    }
    // Either pointer may still be null if the chain stopped early. Both must be released before
    // COM is shut down.
    if (file != nullptr) file->Release();
    if (link != nullptr) link->Release();
    ::CoUninitialize();
    return facts;
}

// In the prefix's own Startup folder (the APPDATA that wine gives every program).
TEST(WindowsStartupEntry, ShortcutIsCreatedInTheStartupFolderAndRemoved) {
    const auto appdata = appdata_env();
    ASSERT_TRUE(appdata.has_value());
    const fs::path expected = *appdata / L"Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Tarvolin.lnk";
    ASSERT_TRUE(fs::is_directory(expected.parent_path())) << "the account has no Startup folder";
    // Removes what an earlier run may have left; otherwise the checks after creation could pass on
    // an old shortcut.
    remove_startup_entry();
    ASSERT_FALSE(startup_entry_exists());
    EXPECT_EQ(startup_entry_path(), expected);

    const fs::path exe = current_executable();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.extension(), L".exe");
    EXPECT_TRUE(fs::is_regular_file(exe));
    create_startup_entry(exe);
    EXPECT_TRUE(startup_entry_exists());
    EXPECT_TRUE(fs::is_regular_file(expected));
    ShortcutFacts facts = read_shortcut(expected);
    // Compares the files themselves, since the shell may spell the same path differently.
    EXPECT_TRUE(fs::equivalent(facts.target, exe)) << fs::path(facts.target).string();
    EXPECT_EQ(facts.arguments, L"--minimized");
    // The shell link header's show command (offset 0x3C), as the shell reads
    // it at log-on (wine's GetShowCmd after Load does not report it).
    const std::string bytes = read_file(expected);
    // 0x4C (76) bytes is the size of the fixed header. The fatal check keeps the index below
    // inside the string.
    ASSERT_GE(bytes.size(), 0x4Cu);
    // The show command is a little-endian number, so its low byte comes first and holds the whole
    // of this small value.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0x3C]), SW_SHOWMINNOACTIVE);

    create_startup_entry(exe);  // an existing shortcut is overwritten
    EXPECT_TRUE(startup_entry_exists());

    remove_startup_entry();
    EXPECT_FALSE(startup_entry_exists());
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_NO_THROW(remove_startup_entry());  // nothing to remove is no error
}

// Without APPDATA there is no path to work with, so all four calls throw, even the plain question
// whether the entry exists.
TEST(WindowsStartupEntry, NoAppDataOrNoStartupFolderFails) {
    {
        ScopedEnv env(L"APPDATA", std::nullopt);
        EXPECT_THROW(startup_entry_path(), std::exception);
        EXPECT_THROW(startup_entry_exists(), std::exception);
        EXPECT_THROW(create_startup_entry(current_executable()), std::exception);
        EXPECT_THROW(remove_startup_entry(), std::exception);
    }
    TempDir dir;
    ScopedEnv env(L"APPDATA", dir.path());
    // With a base folder but no Startup folder the question has an answer, no, and only creating
    // fails.
    EXPECT_FALSE(startup_entry_exists());
    // The Startup folder is never made by us.
    EXPECT_THROW(create_startup_entry(current_executable()), std::exception);
    EXPECT_FALSE(fs::exists(dir.path() / L"Microsoft"));
}

TEST(WindowsPrivateFile, ReplaceAndCreateLeaveWholeFilesOnly) {
    TempDir dir;
    const fs::path file = dir.path() / kWideName;
    replace_file_atomically(file, "first");
    EXPECT_EQ(read_whole_file(file), "first");
    // The length of 9 counts six letters, the null, the carriage return and the line feed; without
    // it the string would end at the null.
    replace_file_atomically(file, std::string("second\0\r\n", 9));
    EXPECT_EQ(read_whole_file(file), std::string("second\0\r\n", 9));  // binary: no line-end translation

    // An existing file is reported with false, not an exception, and keeps its content.
    EXPECT_FALSE(create_file_exclusively(file, "third"));
    EXPECT_EQ(read_whole_file(file), std::string("second\0\r\n", 9));
    const fs::path fresh = dir.path() / L"fresh.key";
    EXPECT_TRUE(create_file_exclusively(fresh, "key"));
    EXPECT_EQ(read_whole_file(fresh), "key");

    std::vector<fs::path> names;
    // Lists the whole folder, so a leftover under any name would show up.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(kWideName, fs::path(L"fresh.key")));  // no temporary file left

    EXPECT_THROW(read_whole_file(dir.path() / L"missing"), std::system_error);
    // The parent folder does not exist, and replacing a file must not create it.
    EXPECT_THROW(replace_file_atomically(dir.path() / L"no folder" / L"x", "x"), std::system_error);
    EXPECT_NO_THROW(make_private_dir(dir.path()));
}

TEST(WindowsReadOnlyFile, ReadsAtOffsetsAndTellsMissingFromFolders) {
    TempDir dir;
    const fs::path file = dir.path() / kWideName;
    write_file(file, "0123456789");
    OpenedFile opened = open_read_only(file);
    ASSERT_GE(opened.fd, 0);
    FileInfo info;
    ASSERT_TRUE(file_info(opened.fd, info));
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.size, 10u);
    // The time must count seconds from 1970, as system_clock does. A value left in Windows' own
    // count from 1601 would miss by centuries; ten minutes leave room for coarse clocks.
    const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(info.mtime_seconds);
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(10));
    char buffer[8] = {};
    // Asks for 4 bytes at offset 6 of 10, which gives "6789". At offset 10, the end of the file,
    // the result is 0 and not an error.
    EXPECT_EQ(read_at(opened.fd, buffer, 4, 6), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(read_at(opened.fd, buffer, 4, 10), 0);
    close_file(opened.fd);

    EXPECT_EQ(open_read_only(dir.path() / L"missing").failure, OpenFailure::missing);
    // A missing parent folder counts as missing too, although Windows reports it with a different
    // error code.
    EXPECT_EQ(open_read_only(dir.path() / L"missing" / L"deeper").failure, OpenFailure::missing);
    OpenedFile folder = open_read_only(dir.path());
    // Opening a folder may fail or succeed; if it succeeds, file_info must show that it is no
    // regular file.
    if (folder.fd >= 0) {
        ASSERT_TRUE(file_info(folder.fd, info));
        EXPECT_FALSE(info.regular);
        close_file(folder.fd);
    }
}

TEST(WindowsRandom, FillsFromTheSystemSource) {
    std::array<unsigned char, 64> a{}, b{};
    fill_random(a);
    fill_random(b);
    // Two equal 64-byte results would need a chance of 1 in 2^512, so equality means the bytes are
    // not random. The zero comparison catches a call that fills nothing.
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});
}

}  // namespace
}  // namespace tarvolin::platform
