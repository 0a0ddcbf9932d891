#include "rtmp_server/relay/relay_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cmath>

#include <fmt/format.h>

#if defined(__linux__)
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace tarvolin::relay {

std::optional<TcpSendProgress> tcp_send_progress(std::intptr_t native_socket) {
#if defined(__linux__)
    if (native_socket < 0) return std::nullopt;
    const int fd = static_cast<int>(native_socket);
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // Kernels before 4.1 leave the field out.
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    int outstanding = 0;
    if (::ioctl(fd, SIOCOUTQ, &outstanding) != 0) return std::nullopt;
    std::uint64_t edge = info.tcpi_bytes_acked;
    // Kernels before 6.2 leave the window out.
    if (size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) edge += info.tcpi_snd_wnd;
    return TcpSendProgress{edge, static_cast<std::uint64_t>(std::max(outstanding, 0)), info.tcpi_bytes_acked};
#else
    (void)native_socket;
    return std::nullopt;
#endif
}

void RelayStallWatch::sample(Clock::SteadyTime now, bool waiting, std::optional<std::uint64_t> acknowledged,
                             std::optional<std::uint64_t> delivered) {
    bool moved_on = acknowledged && acknowledged_ && *acknowledged > *acknowledged_;
    if (moved_on && delivered && delivered_ && *delivered > *delivered_) {
        moved_on = (*acknowledged - *acknowledged_) * 2 >= *delivered - *delivered_;
    }
    if (acknowledged) acknowledged_ = acknowledged;
    if (delivered) delivered_ = delivered;
    // Only the target's progress clears the count: between two frames its
    // kernel may have taken everything while the target itself read nothing.
    if (moved_on) waiting_since_.reset();
    if (waiting && !waiting_since_) waiting_since_ = now;
}

std::optional<double> RelayStallWatch::waited_for(Clock::SteadyTime now) const {
    if (!waiting_since_) return std::nullopt;
    return std::chrono::duration<double>(now - *waiting_since_).count();
}

std::optional<double> RelayStallWatch::stalled_for(Clock::SteadyTime now) const {
    const auto waited = waited_for(now);
    if (!waited || *waited < kStallSeconds) return std::nullopt;
    return waited;
}

std::string stall_text(double seconds) {
    return fmt::format("The target has not read for {} s", static_cast<long long>(std::floor(seconds)));
}

}  // namespace tarvolin::relay
