#pragma once
// One running instance per user: an exclusive, non-blocking lock on
// <app data>/Tarvolin/tarvolin.lock that ends with the holder's handle or
// process. The file holds the holder's process id (decimal, no line end).
// An InstanceLock owns the open lock file and is used from one thread;
// acquire() and lock_file_path() throw std::system_error (below).

#include <filesystem>

namespace tarvolin::platform {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // app_data_base()/Tarvolin/tarvolin.lock; creates the folder (throws when it cannot).
    static std::filesystem::path lock_file_path();

    // True when this process now holds the lock, false when another process
    // holds it. Any other failure (the folder cannot be created, the file
    // cannot be opened, locked or written) throws std::system_error naming the
    // file and the system's reason: it is no proof that an instance runs.
    bool acquire();

    // Removes the file while still holding the lock, then lets the lock go.
    // Never fails; does nothing unless acquire() succeeded.
    void release();

    bool held() const { return held_; }

private:
    int handle_ = -1;  // file descriptor on POSIX, HANDLE cast on Windows
    bool held_ = false;
    std::filesystem::path path_;
};

}  // namespace tarvolin::platform
