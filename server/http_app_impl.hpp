#pragma once
// HttpApp's state, shared by the router (http_app.cpp) and the listener.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http_app.hpp"

namespace tarvolin {

class HttpListener;

struct HttpApp::Impl {
    struct Route {
        HttpRoute info;
        HttpHandler handler;
    };
    std::vector<Route> routes;
    std::vector<HttpRoute> route_infos;  // cache for routes()
    std::optional<CorsRule> cors;
    std::vector<std::string> extra_hosts;
    unsigned short port = 0;
    std::shared_ptr<HttpListener> listener;
};

}  // namespace tarvolin
