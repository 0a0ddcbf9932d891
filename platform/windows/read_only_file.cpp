/*
 * Wraps Win32 file handles in C runtime descriptors, so callers handle plain ints. open_read_only
 * makes the descriptor, file_info and read_at look up its handle again on each call, and
 * close_file ends both together. Each read names its own offset, so none depends on where the last
 * one stopped.
 */
#include "platform/read_only_file.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace tarvolin::platform {

OpenedFile open_read_only(const std::filesystem::path& path) {
    OpenedFile file;
    // Shared for writing and deleting too, as POSIX opens are: an edit of a
    // page while it is served does not fail the edit.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        // A name that Windows does not allow, such as one with "?", cannot exist and so counts as
        // missing. A folder ends up as denied, since CreateFileW opens one only with
        // FILE_FLAG_BACKUP_SEMANTICS.
        file.failure = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
                           ? OpenFailure::missing
                           : OpenFailure::denied;
        return file;
    }
    // On success the descriptor owns the handle, and _close ends both; on failure the handle is
    // still ours to close.
    file.fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (file.fd < 0) {
        ::CloseHandle(h);
        file.failure = OpenFailure::denied;
    }
    return file;
}

bool file_info(int fd, FileInfo& out) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return false;
    out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(h) == FILE_TYPE_DISK;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100 ns ticks since 1601-01-01.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
    // Earlier times become 0, because the unsigned subtraction would wrap. 15,000,000 ticks past
    // the epoch give 1 second and 500,000,000 nanoseconds.
    const std::uint64_t since_epoch = ticks > kUnixEpochTicks ? ticks - kUnixEpochTicks : 0;
    out.mtime_seconds = static_cast<std::int64_t>(since_epoch / 10'000'000ULL);
    out.mtime_nanoseconds = static_cast<std::uint32_t>((since_epoch % 10'000'000ULL) * 100);
    return true;
}

std::int64_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at{};
    // The offset travels in two 32-bit halves: 5 GiB (0x140000000) becomes Offset 0x40000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // At most 1 GiB per call, so a caller that wants more has to ask again at a later offset.
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    // With an explicit offset, a read at or past the end fails with ERROR_HANDLE_EOF, which is
    // reported as a plain 0.
    if (!::ReadFile(h, buffer, want, &got, &at)) return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

void close_file(int fd) { ::_close(fd); }

}  // namespace tarvolin::platform
