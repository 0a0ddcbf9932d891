#pragma once
// Who may talk to the local server. Two guards keep web sites out (a page of
// another origin may not change anything; a name that merely resolves to
// 127.0.0.1 may not be used at all), and the CORS rule lets the server's own
// origin read every reply.

#include <string>
#include <vector>

#include "server/http/http_app.hpp"

namespace tarvolin::http {

// True when the Host header names a loopback address (127.0.0.1, localhost,
// [::1]) or one of `extra_hosts`, always with `port`.
bool host_allowed(const HttpRequest& request, unsigned short port, const std::vector<std::string>& extra_hosts);

// A method other than GET, HEAD and OPTIONS whose Origin is not the server's
// own (the CORS origin, or http://<the request's Host>), or that the browser
// marks Sec-Fetch-Site: cross-site. Requests without Origin (curl, OBS) pass.
bool is_cross_site_write(const HttpRequest& request, const std::string& own_origin);

// OPTIONS with Origin and Access-Control-Request-Method.
bool is_preflight(const HttpRequest& request);
// 200 with the grants for the rule's origin, 403 for any other origin.
HttpResponse cors_preflight_reply(const CorsRule& rule, const HttpRequest& request);
// For a request from the rule's origin: Allow-Origin, Allow-Credentials and
// Expose-Headers (every header of the reply but the safelisted ones).
void add_cors_headers(const CorsRule& rule, const HttpRequest& request, HttpResponse& response);

}  // namespace tarvolin::http
