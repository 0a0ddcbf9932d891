#include "platform/instance_lock.hpp"

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/windows/win_text.hpp"

namespace tarvolin::platform {
namespace {

HANDLE as_handle(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
// Kernel handles fit in 32 bits (they are shared with 32-bit processes).
int as_int(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

bool write_pid(HANDLE file) {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    LARGE_INTEGER start{};
    DWORD written = 0;
    return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file) &&
           ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) &&
           written == pid.size() && ::FlushFileBuffers(file);
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

bool InstanceLock::acquire() {
    if (held_) return true;
    path_ = lock_file_path();
    const std::string file_name = win::narrow(path_.wstring());
    // Not emptied on open: the running instance's pid stays intact until we hold the lock.
    win::Handle file(::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    handle_ = -1;
    if (!file.valid()) win::throw_last_error("Cannot open the lock file " + file_name);
    // A refused or failed attempt closes its handle at once (file's scope):
    // one that kept it while its message box is up would leave the holder's
    // deleted file pending, and the next start would fail to open it.
    OVERLAPPED at_zero{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_zero)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION) return false;
        win::throw_error(error, "Cannot lock the lock file " + file_name);
    }
    if (!write_pid(file.get())) win::throw_last_error("Cannot write the lock file " + file_name);
    handle_ = as_int(file.release());
    held_ = true;
    return true;
}

void InstanceLock::release() {
    if (!held_) return;
    // Deleted while still locked and open (FILE_SHARE_DELETE): no second
    // instance can take the old file meanwhile.
    ::DeleteFileW(path_.c_str());
    ::CloseHandle(as_handle(handle_));
    handle_ = -1;
    held_ = false;
}

}  // namespace tarvolin::platform
