#pragma once
// Files opened for reading by descriptor, read at an offset: how the HTTP
// layer serves pages without holding a path open to races. Any thread; the
// caller owns the descriptor (close_file). Failures are results, not
// exceptions.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tarvolin::platform {

enum class OpenFailure { none, missing, denied };

struct OpenedFile {
    int fd = -1;  // -1 when the open failed
    OpenFailure failure = OpenFailure::none;
};

// Opens for reading (never blocking on special files, not inherited by children).
OpenedFile open_read_only(const std::filesystem::path& path);

struct FileInfo {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
};

// False when the descriptor cannot be examined.
bool file_info(int fd, FileInfo& out);

// Up to `size` bytes at `offset`; 0 at the end, -1 on failure.
std::int64_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);

void close_file(int fd);

}  // namespace tarvolin::platform
