#pragma once
// Child processes, temporary folders and loopback ports for tests that use
// real peers (ffmpeg, nginx, the project's own binaries).

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tarvolin::testing {

// A folder removed (with its content) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A started program. Standard output and error go to files (readable at any
// time); the process is killed on destruction if still running.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env_set;    // added or replaced
        std::vector<std::string> env_unset;
        std::filesystem::path working_dir;             // empty: current
        std::filesystem::path output_dir;              // empty: a temp dir of its own
    };

    ChildProcess(std::vector<std::string> argv);
    ChildProcess(std::vector<std::string> argv, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Exit code (or 128+signal); nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    // SIGTERM, a grace period, then SIGKILL. Returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    std::string stdout_text() const;
    std::string stderr_text() const;
    const std::filesystem::path& stdout_path() const { return stdout_path_; }
    const std::filesystem::path& stderr_path() const { return stderr_path_; }

private:
    std::optional<TempDir> own_output_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Full path of a program on PATH, or empty.
std::string find_program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_tcp_port();

// Polls until something accepts on 127.0.0.1:port or the time runs out.
bool wait_for_tcp(unsigned short port, std::chrono::milliseconds timeout);

// Polls until `process` itself listens on 127.0.0.1:port; false when it
// exits or the time runs out. Unlike wait_for_tcp it cannot be fooled by
// another test's server that took the port first.
bool wait_for_own_listener(ChildProcess& process, unsigned short port, std::chrono::milliseconds timeout);

// True when nothing listens on 127.0.0.1:port.
bool tcp_port_closed(unsigned short port);

// Polls `done` on the calling thread until it holds or the time runs out;
// returns whether it held.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Runs a program to completion (bounded) and returns its exit status and output.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run_program(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
RunResult run_program(const std::vector<std::string>& argv, ChildProcess::Options options,
                      std::chrono::milliseconds timeout);

// The build tree folder of the test binaries' targets (for binaries like tarvolin-server).
std::filesystem::path build_dir();
std::filesystem::path source_dir();

}  // namespace tarvolin::testing
