#pragma once
// The network side of HttpApp: one TCP listener and its connections on the
// caller's io_context (Boost.Beast lives in http_listener.cpp only). It owns
// the acceptor and the connections and runs on the loop thread; only
// listen() throws.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarvolin::http {

class HttpApp;

class HttpListener {
public:
    virtual ~HttpListener() = default;
    // Binds and listens at once (failures throw), then accepts in the background.
    virtual boost::asio::awaitable<void> listen(const std::string& host, unsigned short port) = 0;
    virtual unsigned short port() const = 0;
    // Closes the listener and idle connections; requests in progress finish
    // and are answered with "Connection: close"; returns when all are done.
    virtual boost::asio::awaitable<void> stop() = 0;
    // The app is going away without stop(): close everything, call it no more.
    virtual void abandon() = 0;
};

std::shared_ptr<HttpListener> make_http_listener(HttpApp& app);

}  // namespace tarvolin::http
