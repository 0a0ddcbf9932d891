/*
 * Writes files by way of a temporary sibling: TempFile creates it, write_and_sync fills, flushes
 * and closes it, and a move gives it the final name. The two writers differ in whether that move
 * may replace an existing file. release() must follow a successful move and nothing else, because
 * until then the destructor deletes the temporary file, which is how the failure paths clean up.
 */
#include "platform/private_file.hpp"

#include <windows.h>

#include <atomic>
#include <system_error>

#include "platform/windows/win_text.hpp"

namespace tarvolin::platform {
namespace {

using win::Handle;

// A temporary file beside `target`, removed on destruction unless it has
// been moved into place.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& target) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path candidate = target;
            // The process id keeps processes apart and the counter keeps threads and calls apart:
            // the first file of process 1234, made for "a.json", is "a.json.tmp-1234-1".
            // remove_stale_temp_files searches for the ".tmp-" part, so both places must change
            // together.
            candidate += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
            HANDLE h = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                file_ = h;
                path_ = candidate;
                return;
            }
            // Only a name already taken, say by a leftover of a killed process with the same id,
            // is worth another number; other errors end the loop.
            if (::GetLastError() != ERROR_FILE_EXISTS) break;
        }
        win::throw_last_error("cannot create a temporary file beside " + target.string());
    }
    ~TempFile() {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_and_sync(std::string_view content) {
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. Empty
            // content skips the loop and leaves an empty file.
            DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!::WriteFile(file_, data, chunk, &written, nullptr)) win::throw_last_error("cannot write " + path_.string());
            data += written;
            left -= written;
        }
        // Flushed before the move, so the final name is not given to data that is still only in
        // the cache.
        if (!::FlushFileBuffers(file_)) win::throw_last_error("cannot flush " + path_.string());
        // The member is cleared first, so that after a failed close the destructor does not close
        // the handle again. The close has to come before the move, as the file was opened without
        // sharing.
        HANDLE h = file_;
        file_ = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(h)) win::throw_last_error("cannot close " + path_.string());
    }

    const std::filesystem::path& path() const { return path_; }
    // An empty path turns off the delete in the destructor.
    void release() { path_.clear(); }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::filesystem::path path_;
};

}  // namespace

void make_private_dir(const std::filesystem::path& dir) {
    // The folder lies in the user's profile, whose inherited access list
    // already admits only the user and the system's administrators.
    if (!std::filesystem::is_directory(dir)) {
        throw std::filesystem::filesystem_error("not a folder", dir,
                                                std::make_error_code(std::errc::not_a_directory));
    }
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    TempFile temp(path);
    temp.write_and_sync(content);
    if (!::MoveFileExW(temp.path().c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        win::throw_last_error("cannot replace " + path.string());
    }
    temp.release();
}

bool create_file_exclusively(const std::filesystem::path& path, std::string_view content) {
    TempFile temp(path);
    temp.write_and_sync(content);
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces an existing file.
    if (!::MoveFileExW(temp.path().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD error = ::GetLastError();
        // temp is not released here, so its destructor deletes the file just written.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
        win::throw_error(error, "cannot create " + path.string());
    }
    temp.release();
    return true;
}

std::string read_whole_file(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) win::throw_last_error("cannot open " + path.string());
    std::string text;
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) win::throw_last_error("cannot read " + path.string());
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        text.append(buffer, n);
    }
    return text;
}

}  // namespace tarvolin::platform
