#pragma once
// Serves an HttpApp on a LoopThread for tests that talk to it over real
// sockets from the test thread.

#include "server/http/http_app.hpp"
#include "support/loop_thread.hpp"

namespace tarvolin::testing {

// Serves an HttpApp on 127.0.0.1 on a free port for the life of the object.
class ServedApp {
public:
    explicit ServedApp(http::HttpApp& app, LoopThread& loop) : app_(app), loop_(loop) {
        loop_.run_void([this]() { return app_.start("127.0.0.1", 0); });
        port_ = app_.port();
    }
    ~ServedApp() { stop(); }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        loop_.run_void([this]() { return app_.stop(); });
    }
    unsigned short port() const { return port_; }

private:
    http::HttpApp& app_;
    LoopThread& loop_;
    unsigned short port_ = 0;
    bool stopped_ = false;
};

}  // namespace tarvolin::testing
