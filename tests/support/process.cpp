#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarvolin::testing {
namespace fs = std::filesystem;

// create_directory returns false for a name that already exists as well as for an error, so two
// runs never share a folder. Either case leads to another random name, up to 100 times.
TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto candidate = fs::temp_directory_path() / ("tarvolin-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Starts from the inherited environment, then removes, then sets, so a name in both env_unset and
// env_set ends up set. The map holds one entry per name.
std::vector<std::string> build_environment(const ChildProcess::Options& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.env_unset) env.erase(name);
    for (const auto& [k, v] : options.env_set) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137 and by SIGTERM
// (15) gives 143.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
    fs::path out_dir = options.output_dir;
    if (out_dir.empty()) {
        // The folder belongs to the object, so these output files vanish with it; files in a given
        // output_dir stay.
        own_output_.emplace();
        out_dir = own_output_->path();
    }
    static int counter = 0;
    // The number keeps children that share an output_dir apart, as in "nginx-1.out" and
    // "nginx-2.out". An empty argv throws here, before anything is started.
    std::string stem = fs::path(argv.at(0)).filename().string() + "-" + std::to_string(++counter);
    stdout_path_ = out_dir / (stem + ".out");
    stderr_path_ = out_dir / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added. The output files are opened first, so a
    // relative output_dir still counts from the parent's folder.
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a test's Ctrl+C does not reach the child twice.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    // args and envp only point into argv and env_strings, which must stay alive and unchanged
    // until the spawn call returns.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    auto env_strings = build_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself. Throwing here means the destructor never runs,
    // so no signal goes out with pid_ still at -1.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    if (!status_) stop(std::chrono::milliseconds(2000));
}

bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    // WNOHANG returns 0 at once while the child lives. A result equal to pid_ also reaps it, which
    // can happen only once, hence the stored status_.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // eventually() tests once more after the deadline, so even a zero time-out notices a child
    // that has already ended.
    if (!eventually([this] { return !running(); }, timeout, std::chrono::milliseconds(10))) return std::nullopt;
    return status_;
}

void ChildProcess::signal(int sig) {
    // An ended child keeps its process id until it is reaped; afterwards the system may give the
    // id to another process.
    if (running()) ::kill(pid_, sig);
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait(grace)) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, but the child must still be reaped for status_ to be
            // filled. If that takes over five seconds, the result is -1.
            wait(std::chrono::milliseconds(5000));
        }
    }
    return status_.value_or(-1);
}

std::string ChildProcess::stdout_text() const { return read_file(stdout_path_); }
std::string ChildProcess::stderr_text() const { return read_file(stderr_path_); }

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

unsigned short free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then reads the choice back into addr.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind an ephemeral port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A successful probe is a real connection, closed without sending a byte, so the server being
// waited for sees it.
static bool try_connect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool wait_for_tcp(unsigned short port, std::chrono::milliseconds timeout) {
    return eventually([port] { return try_connect(port); }, timeout, std::chrono::milliseconds(20));
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:port.
std::vector<std::string> listening_inodes(unsigned short port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A") inodes.push_back(inode);
    }
    return inodes;
}

bool holds_listener(pid_t pid, unsigned short port) {
    const auto inodes = listening_inodes(port);
    if (inodes.empty()) return false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        for (const auto& inode : inodes) {
            if (target == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

}  // namespace

bool wait_for_own_listener(ChildProcess& process, unsigned short port, std::chrono::milliseconds timeout) {
    bool listens = false;
    eventually(
        [&] {
            if (!process.running()) return true;  // gone: stop waiting
            listens = holds_listener(process.pid(), port);
            return listens;
        },
        timeout, std::chrono::milliseconds(20));
    return listens;
}

bool tcp_port_closed(unsigned short port) { return !try_connect(port); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return run_program(argv, ChildProcess::Options{}, timeout);
}

RunResult run_program(const std::vector<std::string>& argv, ChildProcess::Options options,
                      std::chrono::milliseconds timeout) {
    ChildProcess child(argv, std::move(options));
    RunResult result;
    auto status = child.wait(timeout);
    // On a time-out the caller gets the status after stop(), for example 143 if SIGTERM ended the
    // program, along with the output written so far.
    result.status = status ? *status : child.stop();
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
}

fs::path source_dir() { return fs::path(TARVOLIN_SOURCE_DIR); }

fs::path build_dir() {
    // Test binaries live in <build>/tests/<module>/.
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // For /b/tests/net/net_test the three steps up give /b/tests/net, /b/tests and /b.
    return self.parent_path().parent_path().parent_path();
}

}  // namespace tarvolin::testing
