/*
 * Listens from the constructor on and serves connections one after another on a single background
 * thread until the destructor closes the socket. So the handler never overlaps itself, but it runs
 * off the test's thread and must lock what it shares with the test. requests_ is written by that
 * thread and read by the test under mutex_; bound_ and port_ are settled before the thread starts
 * and can be read without it.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the desktop's process tests: the
// page's report sink, or another program that holds the app's port. One
// request per connection; the reply goes out only after the handler ran.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvolin::testing {

class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string content_type = "text/plain";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers = {};  // more headers
    };
    using Handler = std::function<Reply(const Request&)>;

    // port 0 picks a free one.
    LoopbackHttpServer(unsigned short port, Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // A port in use is reported through bound() and not thrown; accept then fails at once on
        // the socket and the thread ends.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, when the members declared after thread_ are built too; serve() uses
        // them.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The shutdown wakes an accept that is blocking the thread; the join then keeps the
        // members alive until a handler in progress has returned.
        thread_.join();
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    bool bound() const { return bound_; }
    unsigned short port() const { return port_; }
    // Method and path of every request so far, as "GET /api/status".
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            timeval limit{2, 0};  // a connection opened ahead and never used must not stall the others
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            Request request;
            if (read_request(client, request)) {
                {
                    std::lock_guard lock(mutex_);
                    // Noted before the handler runs, and the lock is let go first, so a handler
                    // may itself call requests().
                    requests_.push_back(request.method + " " + request.path);
                }
                Reply reply = handler_(request);
                std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " +
                                   reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                   "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n";
                for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
                text += "\r\n" + reply.body;
                ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    // False on a closed connection, an error or the 2 s limit; such a connection is closed with no
    // reply and no entry in requests_.
    static bool read_request(int client, Request& request) {
        std::string data;
        char buf[4096];
        std::size_t body_at = std::string::npos, length = 0;
        // Reads on until the blank line is found and the body is complete: with a head of 60 bytes
        // and Content-Length 4, body_at is 60 and the loop ends at 64 bytes.
        while (body_at == std::string::npos || data.size() < body_at + length) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
            if (body_at != std::string::npos || (body_at = data.find("\r\n\r\n")) == std::string::npos) continue;
            body_at += 4;
            for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
                auto at = data.find(name);
                // A match past body_at belongs to the body and is ignored; with no such header
                // length stays 0.
                if (at != std::string::npos && at < body_at) length = std::stoul(data.substr(at + std::strlen(name)));
            }
        }
        // For "POST /enabled HTTP/1.1" the spaces are at 4 and 13, so the path is the 8 characters
        // from 5.
        auto first_space = data.find(' ');
        auto second_space = data.find(' ', first_space + 1);
        request.method = data.substr(0, first_space);
        request.path = data.substr(first_space + 1, second_space - first_space - 1);
        request.body = data.substr(body_at, length);
        return true;
    }

    Handler handler_;
    int fd_ = -1;
    bool bound_ = false;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace tarvolin::testing
