/*
 * Writes files so that the final name only ever appears with complete content, and reads whole
 * files back. Both writers fill and flush a temporary file in the target's own folder, then give
 * it the final name by rename, which replaces an older file, or by link, which refuses to. A
 * failure up to and including that naming throws std::system_error with the errno value, except
 * that a link target that already exists is reported as false.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tarvolin::platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// An owner-only temporary file beside `target`, removed on destruction unless
// it has been moved into place.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& target) {
        // The suffix keeps the file in the target's folder, as rename and link work only within
        // one filesystem. mkstemp fills in the six X characters in place, hence the writable,
        // null-terminated copy.
        std::string pattern = target.string() + ".tmp-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkstemp(name.data());  // mode 0600
        if (fd_ < 0) fail(errno, "cannot create a temporary file beside " + target.string());
        path_ = name.data();
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_and_sync(std::string_view content) {
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno, "cannot write " + path_);
            }
            // write may take fewer bytes than asked: of 10 bytes with 4 taken, the next round
            // offers the remaining 6.
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::fsync(fd_) != 0) fail(errno, "cannot flush " + path_);
        // fd_ is cleared before the close so that the destructor cannot close the same descriptor
        // again when close reports an error.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno, "cannot close " + path_);
    }

    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

// Makes a rename or link inside `dir` durable; a failure here loses nothing
// that is already in place, so it is not reported.
void sync_dir(const std::filesystem::path& dir) {
    // A bare file name has an empty parent path, which stands for the current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void make_private_dir(const std::filesystem::path& dir) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    TempFile temp(path);
    temp.write_and_sync(content);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) fail(errno, "cannot replace " + path.string());
    // The rename has used up the temporary name; without this the destructor would still try to
    // unlink it.
    temp.release();
    sync_dir(path.parent_path());
}

bool create_file_exclusively(const std::filesystem::path& path, std::string_view content) {
    TempFile temp(path);
    temp.write_and_sync(content);
    // link() never replaces an existing file, unlike rename().
    if (::link(temp.path().c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return false;
        fail(errno, "cannot create " + path.string());
    }
    // There is no release() here: link leaves two names for one file, and the destructor drops the
    // temporary one.
    sync_dir(path.parent_path());
    return true;
}

std::string read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open " + path.string());
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the read error is kept first.
            int error = errno;
            ::close(fd);
            fail(error, "cannot read " + path.string());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace tarvolin::platform
