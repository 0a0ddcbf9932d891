#include <cstdlib>
#include <unistd.h>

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
    testing::ScopedEnv appdata_{"APPDATA", dir_.path() / "deep" / "er"};
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedAndKeepsThePid) {
    InstanceLock first;
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(InstanceLock::lock_file_path(), lock_path());
    EXPECT_EQ(testing::read_file(lock_path()), std::to_string(::getpid()));

    InstanceLock second;
    EXPECT_FALSE(second.acquire());
    // The refused attempt must not have emptied the holder's file.
    EXPECT_EQ(testing::read_file(lock_path()), std::to_string(::getpid()));
    second.release();
    EXPECT_TRUE(std::filesystem::exists(lock_path()));

    first.release();
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
    InstanceLock third;
    EXPECT_TRUE(third.acquire());
}

TEST_F(InstanceLockTest, LeftoverFileDoesNotBlock) {
    std::filesystem::create_directories(lock_path().parent_path());
    testing::write_file(lock_path(), "999999999 stale");
    InstanceLock lock;
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(testing::read_file(lock_path()), std::to_string(::getpid()));
}

}  // namespace
}  // namespace tarvolin::platform
