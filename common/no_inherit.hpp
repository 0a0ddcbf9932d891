#pragma once
// Keeps a socket out of child processes. The desktop window's web engine runs
// in child processes; an inherited listening socket would keep our ports open
// after quit and let a child accept our connections.

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace tarvolin {

template <typename Socket>
void keep_from_child_processes(Socket& socket) {
#ifdef _WIN32
    const SOCKET handle = socket.native_handle();  // Asio's wrapper converts to the raw socket
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
    int fd = socket.native_handle();
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#endif
}

}  // namespace tarvolin
