// The `tarvolin` binary without a display: console server, single instance,
// command line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "server/run_server.hpp"

namespace tarvolin::testing {
namespace {
using namespace std::chrono_literals;

TEST(DesktopProcess, ConsoleModeSingleInstanceAndRestartAfterKill) {
    if (fixed_ports_busy()) GTEST_SKIP() << "ports 3000/1935 are taken by another program";
    DesktopHome home;
    auto started = std::chrono::steady_clock::now();
    auto first = std::make_unique<ChildProcess>(std::vector<std::string>{tarvolin_binary().string()}, home.options());
    ASSERT_GE(wait_for_status(10s), 0) << first->stderr_text();
    auto startup_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ figures ] console start to /api/status 200: " << startup_ms.count() << " ms\n";
    EXPECT_NE(first->stdout_text().find(server::console_banner()), std::string::npos) << first->stdout_text();
    EXPECT_EQ(read_file(home.lock_path()), std::to_string(first->pid()));

    // A second start is refused and leaves the first one alone.
    auto second = run_tarvolin(home, {});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "Tarvolin is already running. Only one instance is allowed.\n");
    EXPECT_EQ(read_file(home.lock_path()), std::to_string(first->pid()));
    EXPECT_GE(wait_for_status(2s), 0);

    // The command line is read before the lock: help works meanwhile.
    auto help = run_tarvolin(home, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--minimized  Start the application minimized to system tray"), std::string::npos);
    auto bad = run_tarvolin(home, {"--nope"});
    EXPECT_EQ(bad.status, 2);

    // Killed without clean-up: the file stays, but does not block the next start.
    first->signal(SIGKILL);
    first->wait(5s);
    EXPECT_TRUE(std::filesystem::exists(home.lock_path()));
    ASSERT_TRUE(eventually([] { return tcp_port_closed(3000); }, 5s));
    ChildProcess third({tarvolin_binary().string()}, home.options());
    ASSERT_GE(wait_for_status(10s), 0) << third.stderr_text();
    EXPECT_EQ(read_file(home.lock_path()), std::to_string(third.pid()));

    third.signal(SIGINT);
    auto code = third.wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_NE(third.stdout_text().find("\nShutting down...\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.lock_path()));
    EXPECT_TRUE(tcp_port_closed(3000));
    EXPECT_TRUE(tcp_port_closed(1935));
}

// Only a lock that another process holds means "already running"; a lock
// file that cannot be used is an error with its reason.
TEST(DesktopProcess, OnlyAHeldLockCountsAsAlreadyRunning) {
    if (fixed_ports_busy()) GTEST_SKIP() << "ports 3000/1935 are taken by another program";
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<int(const fs::path& lock)> arrange;  // returns a descriptor to close, or -1
        int status;
        std::string out;
        std::string err_has;
    };
    const Case cases[] = {
        {"held by another process",
         [](const fs::path& lock) {
             // The lock belongs to this open file description, so the app's own open of the same
             // path meets a conflict; O_CLOEXEC keeps the started binary from inheriting the
             // locked descriptor.
             int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             return fd;
         },
         0, "Tarvolin is already running. Only one instance is allowed.\n", ""},
        {"a folder in place of the file",
         [](const fs::path& lock) {
             fs::create_directories(lock);
             return -1;
         },
         1, "", "Tarvolin cannot start: Cannot open the lock file "},
        {"a link into a missing folder",
         [](const fs::path& lock) {
             // The folder "gone" is never made, so following the link fails with ENOENT even when
             // the open may create the file.
             fs::create_symlink(lock.parent_path() / "gone" / "tarvolin.lock", lock);
             return -1;
         },
         1, "", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        const int held = c.arrange(home.lock_path());
        auto run = run_tarvolin(home, {});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
        EXPECT_TRUE(tcp_port_closed(3000));
        // Closing releases the lock, so it has to wait until the run is over; -1 means there is
        // nothing to close.
        if (held >= 0) ::close(held);
    }
}

TEST(DesktopProcess, HomeFolderWhenAppDataIsUnset) {
    if (fixed_ports_busy()) GTEST_SKIP() << "ports 3000/1935 are taken by another program";
    DesktopHome home;
    auto options = home.options();
    options.env_set.erase("APPDATA");
    // Erasing the harness's value is not enough: the variable could still be inherited from the
    // environment of the test itself.
    options.env_unset.push_back("APPDATA");
    ChildProcess app({tarvolin_binary().string()}, options);
    ASSERT_GE(wait_for_status(10s), 0) << app.stderr_text();
    EXPECT_EQ(read_file(home.path() / "Tarvolin" / "tarvolin.lock"), std::to_string(app.pid()));
    app.signal(SIGINT);
    // An empty optional from a timeout is unequal to 0 as well, so this one check covers both a
    // hang and a wrong code.
    EXPECT_EQ(app.wait(10s), 0);
}

}  // namespace
}  // namespace tarvolin::testing
