#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tarvolin::platform {
namespace {

// Whether `path` still names the open file `fd` (a releasing holder may have
// unlinked it between our open and our lock).
bool names_same_file(int fd, const std::filesystem::path& path) {
    struct stat by_fd {}, by_path {};
    if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (handle_ >= 0) ::close(handle_);
}

bool InstanceLock::acquire() {
    if (held_) return true;
    path_ = lock_file_path();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (handle_ >= 0) ::close(handle_);
        // Never truncate before holding the lock: the running instance's pid stays intact.
        handle_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (handle_ < 0) throw_errno("Cannot open the lock file", path_);
        if (::flock(handle_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return false;
            throw_errno("Cannot lock the lock file", path_);
        }
        if (!names_same_file(handle_, path_)) continue;  // lost a race with a release; open anew
        std::string pid = std::to_string(::getpid());
        if (::ftruncate(handle_, 0) != 0) throw_errno("Cannot write the lock file", path_);
        const ssize_t written = ::pwrite(handle_, pid.data(), pid.size(), 0);
        if (written != static_cast<ssize_t>(pid.size())) {
            if (written >= 0) errno = ENOSPC;  // a short write sets no errno of its own
            throw_errno("Cannot write the lock file", path_);
        }
        held_ = true;
        return true;
    }
    // Every attempt met a holder that was just releasing: others are starting
    // and stopping right now, so one of them counts as running.
    return false;
}

void InstanceLock::release() {
    if (!held_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);  // still locked: no second instance can take the old file meanwhile
    ::close(handle_);
    handle_ = -1;
    held_ = false;
}

}  // namespace tarvolin::platform
