// The HTTP listener when the process runs out of descriptors: one error line
// for the whole run of failed accepts (it retries every 100 ms), and the
// waiting connection is served once a descriptor is free again.

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/http/http_app.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "tests/server/http_test_server.hpp"

namespace tarvolin::http {
namespace {

using namespace std::chrono_literals;

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void add_ping(HttpApp& app) {
    app.add_get("/ping", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(nlohmann::ordered_json{{"ok", true}});
    });
}

TEST(HttpAccept, OutOfDescriptorsLogsOnceAndServesWhenOneIsFree) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check probes memory through a pipe; with no descriptor
    // left it reports every object as invalid.
    GTEST_SKIP() << "needs descriptors the sanitizer build itself uses";
#endif
    testing::LoopThread loop;
    HttpApp app;
    add_ping(app);
    testing::ServedApp served(app, loop);
    logging::LogCapture logs;

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open_descriptors() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Each accepted connection takes a descriptor of this process too, so the
    // listener runs out while the last clients wait in its backlog.
    std::vector<int> clients;
    for (int fd; (fd = connect_to(served.port())) >= 0 && clients.size() < 32;) clients.push_back(fd);
    std::this_thread::sleep_for(500ms);  // several retries
    const auto failures = logs.count_containing("HTTP accept failed");

    for (int fd : clients) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(testing::eventually([&] { return testing::http_get(served.port(), "/ping").status == 200; }, 3s));
}

// Idle (or slow) peers that fill the connection limit cannot lock the
// pages out: each new connection takes the place of the oldest idle one,
// and the limit is logged once.
TEST(HttpAccept, IdleConnectionsAtTheLimitMakeRoomForNewOnes) {
    testing::LoopThread loop;
    HttpApp app;
    add_ping(app);
    testing::ServedApp served(app, loop);
    logging::LogCapture logs;
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to(served.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) EXPECT_EQ(testing::http_get(served.port(), "/ping").status, 200) << round;
    // The first ones were closed by the server to make room.
    char byte = 0;
    EXPECT_TRUE(testing::eventually([&] { return ::recv(idle.front(), &byte, 1, MSG_DONTWAIT) == 0; }));
    EXPECT_EQ(logs.count_containing("HTTP connection limit of 256 reached"), 1u);
    for (int fd : idle) ::close(fd);
}

// Requests whose body never comes cannot lock the pages out either: with
// every place taken by a POST head announcing 1000 bytes that never arrive,
// each new connection still gets in, in place of the one that has waited
// longest for its body.
TEST(HttpAccept, HalfSentBodiesAtTheLimitMakeRoomForNewOnes) {
    testing::LoopThread loop;
    HttpApp app;
    add_ping(app);
    app.add_post("/api/set_delay", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(nlohmann::ordered_json{{"success", true}});
    });
    testing::ServedApp served(app, loop);
    const std::string head = "POST /api/set_delay HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
                             "\r\nContent-Length: 1000\r\n\r\n{";
    std::vector<int> stalled;
    for (int i = 0; i < 256; ++i) {
        const int fd = connect_to(served.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // every head is read: all 256 wait for their bodies
    int failed = 0;
    for (int round = 0; round < 20; ++round) {
        if (testing::http_get(served.port(), "/ping").status != 200) ++failed;
    }
    EXPECT_EQ(failed, 0);
    // The first ones were closed by the server to make room.
    char byte = 0;
    EXPECT_TRUE(testing::eventually([&] { return ::recv(stalled.front(), &byte, 1, MSG_DONTWAIT) == 0; }));
    for (int fd : stalled) ::close(fd);
}

}  // namespace
}  // namespace tarvolin::http
