/*
 * Exercises the single-instance lock through its file: a holder writes its process id there, a
 * second holder is refused, and release removes the file. The fixture points APPDATA into a
 * temporary folder, so the lock file lands there.
 */
#include <cstdlib>
#include <functional>
#include <system_error>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/instance_lock.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tarvolin::platform {
namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    std::filesystem::path lock_path() const { return dir_.path() / "deep" / "er" / "Tarvolin" / "tarvolin.lock"; }
    testing::TempDir dir_;
    // Nothing creates deep/er beforehand, so acquire() has to make the missing folders. This
    // member uses dir_ and must stay declared after it.
    testing::ScopedEnv appdata_{"APPDATA", dir_.path() / "deep" / "er"};
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedAndKeepsThePid) {
    InstanceLock first;
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(InstanceLock::lock_file_path(), lock_path());
    EXPECT_EQ(testing::read_file(lock_path()), std::to_string(::getpid()));

    InstanceLock second;
    // Both locks live in this process, so the refusal must work between lock objects and not just
    // between processes.
    EXPECT_FALSE(second.acquire());
    // The refused attempt must not have emptied the holder's file.
    EXPECT_EQ(testing::read_file(lock_path()), std::to_string(::getpid()));
    // Releasing a lock that was refused must leave the holder's file in place.
    second.release();
    EXPECT_TRUE(std::filesystem::exists(lock_path()));

    first.release();
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
    InstanceLock third;
    EXPECT_TRUE(third.acquire());
}

// Only another holder means "already running"; everything else is an error
// that names the file and the reason.
TEST_F(InstanceLockTest, FailuresOtherThanAHolderThrowWithTheReason) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder in place of the file", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory"},
        {"a link into a missing folder",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             // The link's own folder exists but its target's folder does not, so the file cannot
             // be created through the link.
             fs::create_symlink(p.parent_path() / "gone" / "tarvolin.lock", p);
         },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case arranged, since a leftover folder or link at the lock path
        // would decide the next result.
        fs::remove_all(dir_.path() / "deep");
        c.arrange(lock_path());
        InstanceLock lock;
        try {
            lock.acquire();
            ADD_FAILURE() << "acquire() did not throw";
        } catch (const std::system_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("Cannot open the lock file " + lock_path().string()));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
        }
        EXPECT_FALSE(lock.held());
    }
}

TEST_F(InstanceLockTest, LeftoverFileDoesNotBlock) {
    std::filesystem::create_directories(lock_path().parent_path());
    // The text looks like another process's id. What counts is whether the lock is held, and the
    // equality below also proves that the old text is fully replaced.
    testing::write_file(lock_path(), "999999999 stale");
    InstanceLock lock;
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(testing::read_file(lock_path()), std::to_string(::getpid()));
}

}  // namespace
}  // namespace tarvolin::platform
