/*
 * Wraps open, fstat, pread and close for reading files by descriptor, which the caller hands to
 * close_file when done.
 */
#include "platform/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvolin::platform {

OpenedFile open_read_only(const std::filesystem::path& path) {
    OpenedFile file;
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) file.failure = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? OpenFailure::missing : OpenFailure::denied;
    return file;
}

bool file_info(int fd, FileInfo& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.regular = S_ISREG(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_seconds = st.st_mtim.tv_sec;
    out.mtime_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return true;
}

// Reads at the given offset without moving the descriptor's file position. May return fewer bytes
// than asked, 0 at the end of the file and -1 on an error.
std::int64_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void close_file(int fd) { ::close(fd); }

}  // namespace tarvolin::platform
