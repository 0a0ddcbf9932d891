// The HTTP layer over real sockets: routing, HEAD, guards, CORS, bodies,
// keep-alive and the listener's life.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/http/http_app.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "tests/server/http_test_server.hpp"

namespace tarvolin::http {
namespace {

using testing::HeaderList;
using testing::http_call;
using testing::HttpCall;
using Json = nlohmann::ordered_json;

// Sends real HTTP requests to an HttpApp running on a loop thread and checks status, headers, body
// and whether the handler ran. The fixture registers its routes, turns on CORS for each of them
// and only then starts serving; tests go through call(), or through http_raw when the exact bytes
// matter. Handler counters tell a request refused early from one that reached its handler. The
// tests after the fixture build their own app because they need a different setup or control start
// and stop themselves. This origin has a fixed port, unlike the listener, so it is allowed by
// configuration and not by matching the server's address.
constexpr const char* kOwnOrigin = "http://127.0.0.1:3000";

// Members are destroyed in reverse order, so served_ goes before the app, the loop and the folder
// it uses. The counters are declared after it and are gone first, which is fine as long as no
// request is still running when a test ends.
class HttpAppTest : public ::testing::Test {
protected:
    // Handlers capture this and read the counters and web_, so the fixture must outlive every
    // request. Registration has to be complete before the loop over routes(), because a route
    // added later would not get add_cors.
    HttpAppTest() {
        testing::write_file(web_.path() / "index.html", "<html>index</html>");
        app_.add_post("/api/echo", [this](const HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
            ++echo_calls_;
            co_return HttpResponse::json(Json{{"success", true}, {"got", request.json()}});
        });
        app_.add_get("/api/count", [this](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
            ++count_calls_;
            co_return HttpResponse::json(Json{{"b", 2}, {"a", 1}, {"count", count_calls_.load()}});
        });
        app_.add_post("/api/count", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
            co_return HttpResponse::json(Json{{"posted", true}});
        });
        app_.add_get("/api/fail", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
            // The throw comes before any reply exists, so the 500 must be produced by the app. The
            // co_return after it is never reached, but it makes the lambda a coroutine; without it
            // the exception would leave the plain call instead of the awaitable.
            throw std::runtime_error("boom");
            co_return HttpResponse{};
        });
        app_.add_get("/", [this](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
            co_return HttpResponse::file_at(web_.path() / "index.html");
        });
        // The static route also covers "/", so the result for "/" shows that the exact GET route
        // is preferred: a bare folder would not give the index page.
        app_.add_static("/", web_.path());
        app_.setup_cors({kOwnOrigin, true});
        for (std::size_t i = 0; i < app_.routes().size(); ++i) app_.add_cors(i);
        // Serving starts here, last, when routes and CORS are complete; the port is known only
        // from now on.
        served_.emplace(app_, loop_);
        port_ = served_->port();
    }

    // An empty last field in HttpCall leaves the Host header at a value the guard accepts; tests
    // about the guard fill it in.
    testing::HttpReply call(HttpCall c) { return http_call(port_, c); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    testing::TempDir web_;
    testing::LoopThread loop_;
    HttpApp app_;
    std::optional<testing::ServedApp> served_;
    unsigned short port_ = 0;
    // Atomic because handlers increment on the loop's thread while the test thread reads.
    std::atomic<int> echo_calls_{0};
    std::atomic<int> count_calls_{0};
};

// The path is matched without its query and after percent-decoding, so "/api/co%75nt" reaches
// "/api/count", while a trailing slash makes a different path. A path that exists under another
// method gives 405 with the served methods in Allow, and HEAD is listed wherever GET is. A broken
// escape such as "%zz" is a 400, not a 404.
TEST_F(HttpAppTest, RoutesByExactPathAndMethod) {
    struct Case {
        std::string method, target;
        int status;
        std::string body_has;
        std::string allow;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/count", 200, "\"count\"", ""},
        {"GET", "/api/count?x=1", 200, "\"count\"", ""},
        {"GET", "/api/co%75nt", 200, "\"count\"", ""},  // matched after decoding
        {"POST", "/api/count", 200, "posted", ""},
        {"GET", "/api/echo", 405, "405: Method Not Allowed", "POST"},
        {"PUT", "/api/count", 405, "", "GET, HEAD, POST"},
        {"DELETE", "/api/echo", 405, "", "POST"},
        {"POST", "/", 405, "", "GET, HEAD"},
        {"POST", "/api/unknown", 405, "", "GET, HEAD"},  // the static route claims GET/HEAD of every path
        {"GET", "/api/unknown", 404, "404: Not Found", ""},
        {"GET", "/api/count/", 404, "", ""},
        {"GET", "/", 200, "<html>index</html>", ""},
        {"GET", "/index.html", 200, "<html>index</html>", ""},
        {"GET", "/api/fail", 500, "500: Internal Server Error", ""},
        {"GET", "/%zz", 400, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = call({c.method, c.target, {}, c.method == "POST" ? "{}" : "", ""});
        EXPECT_EQ(reply.status, c.status);
        // An empty body_has is found at position 0, so those rows put no demand on the body.
        EXPECT_NE(reply.body.find(c.body_has), std::string::npos) << reply.body;
        if (!c.allow.empty()) {
            EXPECT_EQ(reply.header("Allow").value_or(""), c.allow);
        }
    }
}

TEST_F(HttpAppTest, JsonRepliesKeepKeyOrderAndContentType) {
    auto reply = call({"GET", "/api/count", {}, "", ""});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json; charset=utf-8");
    // The keys come back as b, a, count, the order of insertion, which a sorting JSON type would
    // change. The count is 1 because each test gets a new fixture.
    EXPECT_EQ(reply.body, "{\"b\":2,\"a\":1,\"count\":1}");
    EXPECT_EQ(reply.header("Content-Length").value_or(""), std::to_string(reply.body.size()));
}

TEST_F(HttpAppTest, HeadRunsTheGetHandlerAndSendsOnlyHeaders) {
    auto get = call({"GET", "/api/count", {}, "", ""});
    auto head = call({"HEAD", "/api/count", {}, "", ""});
    // Two calls, one from GET and one from HEAD, show that HEAD runs the same handler.
    EXPECT_EQ(count_calls_.load(), 2);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // The two bodies contain different counts, 1 and 2, but both have one digit, so the lengths
    // can be compared directly.
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));

    // No stray body bytes: a second request on the same connection still parses.
    const std::string h = "Host: " + host() + "\r\n";
    // Both requests are written at once on one connection. If HEAD sent a body, its bytes would
    // sit between the two status lines; the closing header on the second request ends the
    // exchange.
    std::string raw = testing::http_raw(port_, "HEAD /api/count HTTP/1.1\r\n" + h + "\r\n" +
                                                   "GET /api/count HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n");
    EXPECT_EQ(raw.find("HTTP/1.1 200 OK"), 0u);
    auto second = raw.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    // Only the text before the second status line is searched, since the GET reply that follows
    // does contain a JSON body.
    EXPECT_EQ(raw.substr(0, second).find("{"), std::string::npos) << "HEAD reply carried a body";
}

// The name must be a loopback one, compared without regard to case, and the port must be the one
// being served. A trailing dot or anything after the port is enough for a refusal.
TEST_F(HttpAppTest, HostGuardRefusesForeignNames) {
    struct Case {
        std::string host;
        int status;
    };
    const std::string p = std::to_string(port_);
    const std::vector<Case> cases = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LocalHost:" + p, 200},
        {"[::1]:" + p, 200},
        {"evil.example:" + p, 403},        // DNS rebinding: a foreign name on our address
        {"127.0.0.1", 403},                // port missing (means 80)
        {"127.0.0.1:1" + p, 403},          // another port
        {"localhost.:" + p, 403},
        {"127.0.0.1:" + p + "@evil", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto reply = call({"GET", "/api/count", {}, "", c.host});
        EXPECT_EQ(reply.status, c.status);
    }
    // Taken after the table, whose accepted rows have already raised the counter, so the final
    // comparison covers just the raw requests below.
    const int before = count_calls_.load();
    // HTTP/1.0 permits a request without Host, so it parses, but the guard still refuses it; the
    // reply uses the client's version.
    auto raw = testing::http_raw(port_, "GET /api/count HTTP/1.0\r\n\r\n");
    EXPECT_EQ(raw.find("HTTP/1.0 403"), 0u) << raw;
    // Two Host headers, even two good ones: which one counts is ambiguous.
    for (const std::string& second : {host(), std::string("evil.example:") + p}) {
        SCOPED_TRACE(second);
        raw = testing::http_raw(port_, "GET /api/count HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + second +
                                           "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(raw.find("HTTP/1.1 400"), 0u) << raw;
    }
    EXPECT_EQ(count_calls_.load(), before);
}

// A write passes when it has no Origin, the configured origin, or an origin equal to the address
// it was sent to. Sec-Fetch-Site: cross-site refuses it even when Origin is absent, and "null"
// counts as foreign.
TEST_F(HttpAppTest, CrossSiteWritesAreRefusedBeforeTheHandler) {
    struct Case {
        std::string name;
        HeaderList headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no origin (curl, OBS)", {}, 200},
        {"own origin", {{"Origin", kOwnOrigin}}, 200},
        {"same origin through localhost", {{"Origin", "http://localhost:" + std::to_string(port_)}}, 200},
        {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
        {"other local port", {{"Origin", "http://127.0.0.1:8080"}}, 403},
        {"null origin", {{"Origin", "null"}}, 403},
        {"cross-site fetch without origin", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-origin fetch", {{"Origin", kOwnOrigin}, {"Sec-Fetch-Site", "same-origin"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Same Host for every case so that only Origin differs.
        const int before = echo_calls_.load();
        auto reply = call({"POST", "/api/echo", c.headers, "{\"x\":1}", "localhost:" + std::to_string(port_)});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The difference across one request is checked, so a refusal must happen without running
        // the handler, and an accepted write must run it exactly once.
        EXPECT_EQ(echo_calls_.load() - before, c.status == 200 ? 1 : 0);
    }
    // Reading stays open to every origin (the reply is just not readable there).
    auto get = call({"GET", "/api/count", {{"Origin", "http://evil.example"}}, "", ""});
    EXPECT_EQ(get.status, 200);
    // The foreign page's GET is answered, but without this header the browser keeps the reply from
    // its script.
    EXPECT_FALSE(get.header("Access-Control-Allow-Origin"));
}

TEST_F(HttpAppTest, CorsGrantsOnlyTheOwnOrigin) {
    auto own = call({"POST", "/api/echo", {{"Origin", kOwnOrigin}}, "{}", ""});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.header("Access-Control-Allow-Origin").value_or(""), kOwnOrigin);
    EXPECT_EQ(own.header("Access-Control-Allow-Credentials").value_or(""), "true");

    // The static route was given CORS by the loop over routes() too, so files carry the same grant
    // as API replies.
    auto file = call({"GET", "/index.html", {{"Origin", kOwnOrigin}}, "", ""});
    EXPECT_EQ(file.header("Access-Control-Allow-Origin").value_or(""), kOwnOrigin);
    // Non-safelisted headers are exposed, safelisted ones are not listed.
    const std::string exposed = file.header("Access-Control-Expose-Headers").value_or("");
    EXPECT_NE(exposed.find("ETag"), std::string::npos) << exposed;
    EXPECT_NE(exposed.find("Accept-Ranges"), std::string::npos) << exposed;
    EXPECT_EQ(exposed.find("Content-Type"), std::string::npos) << exposed;

    auto other = call({"GET", "/api/count", {{"Origin", "http://localhost:3000"}}, "", ""});
    EXPECT_FALSE(other.header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(other.header("Access-Control-Allow-Credentials"));
    auto none = call({"GET", "/api/count", {}, "", ""});
    EXPECT_FALSE(none.header("Access-Control-Allow-Origin"));
}

// A granted preflight needs both an allowed origin and a requested method; lacking either is a
// 403. The requested method and headers are echoed back without asking whether the path serves
// them, so PUT on "/api/count" is announced.
TEST_F(HttpAppTest, PreflightDecisions) {
    struct Case {
        std::string name, target;
        HeaderList headers;
        int status;
        std::string allow_methods, allow_headers;
    };
    const std::vector<Case> cases = {
        {"own origin POST", "/api/echo", {{"Origin", kOwnOrigin}, {"Access-Control-Request-Method", "POST"}}, 200,
         "POST", ""},
        {"own origin with headers",
         "/api/echo",
         {{"Origin", kOwnOrigin},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type, x-thing"}},
         200,
         "POST",
         "content-type, x-thing"},
        {"method the path does not serve", "/api/count",
         {{"Origin", kOwnOrigin}, {"Access-Control-Request-Method", "PUT"}}, 200, "PUT", ""},
        {"static path", "/any/file.js", {{"Origin", kOwnOrigin}, {"Access-Control-Request-Method", "GET"}}, 200,
         "GET", ""},
        {"foreign origin", "/api/echo",
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, 403, "", ""},
        {"no requested method", "/api/echo", {{"Origin", kOwnOrigin}}, 403, "", ""},
        {"no origin", "/api/echo", {{"Access-Control-Request-Method", "POST"}}, 403, "", ""},
        {"plain OPTIONS", "/api/echo", {}, 403, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call({"OPTIONS", c.target, c.headers, "", ""});
        EXPECT_EQ(reply.status, c.status);
        // A refused preflight must not carry a grant, and the remaining header checks apply only
        // to granted ones.
        if (c.status != 200) {
            EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
            continue;
        }
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), kOwnOrigin);
        EXPECT_EQ(reply.header("Access-Control-Allow-Credentials").value_or(""), "true");
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods").value_or(""), c.allow_methods);
        EXPECT_EQ(reply.header("Access-Control-Allow-Headers").value_or(""), c.allow_headers);
        // Without a max age the server sets no lifetime for the cached preflight, leaving it to
        // the browser's default.
        EXPECT_FALSE(reply.header("Access-Control-Max-Age"));
    }
    // The announced PUT itself is still refused.
    EXPECT_EQ(call({"PUT", "/api/count", {{"Origin", kOwnOrigin}}, "", ""}).status, 405);
}

TEST_F(HttpAppTest, BodiesUpToTheLimitAreRead) {
    const std::string inner(kHttpMaxBodySize - 8, 'a');
    const std::string fits = "{\"s\":\"" + inner + "\"}";
    ASSERT_EQ(fits.size(), kHttpMaxBodySize);
    auto ok = call({"POST", "/api/echo", {}, fits, ""});
    EXPECT_EQ(ok.status, 200);

    // One byte more: the body is not read and the handler never runs.
    logging::LogCapture capture;
    auto big = call({"POST", "/api/echo", {}, fits + " ", ""});
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, R"({"success":false,"error":"Request body is larger than 1048576 bytes"})");
    EXPECT_EQ(big.header("Connection").value_or(""), "close");
    EXPECT_TRUE(capture.messages("server").empty());
    // 1.5 MB, the size a client is most likely to try.
    EXPECT_EQ(call({"POST", "/api/echo", {}, std::string(1'500'000, ' '), ""}).status, 413);

    // Chunked bodies meet the same limit.
    std::string chunked = "POST /api/echo HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(64 * 1024, ' ');
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    auto raw = testing::http_raw(port_, chunked);
    EXPECT_EQ(raw.find("HTTP/1.1 413"), 0u) << raw.substr(0, 80);
}

// The charset named in Content-Type decides how the bytes are decoded, with UTF-8 when none is
// given: the single byte E9 read as latin-1 comes back as C3 A9. The handler calls request.json(),
// so a body that cannot be decoded or parsed fails inside it and ends as a 500, like any other
// handler exception. Only number tokens are limited to the range of a double; the string "1e400"
// stays as it is.
TEST_F(HttpAppTest, RequestBodyCharsetAndJsonFailures) {
    struct Case {
        std::string content_type, body;
        int status;
        std::string body_has;
    };
    const std::vector<Case> cases = {
        {"", "{\"t\":\"\xc3\xa9\"}", 200, "\"got\":{\"t\":\"\xc3\xa9\"}"},
        {"application/json; charset=latin-1", "{\"t\":\"\xe9\"}", 200, "\"t\":\"\xc3\xa9\""},
        {"text/plain; charset=UTF-8", "[1,2]", 200, "\"got\":[1,2]"},
        {"", "{\"t\":\"\xff\"}", 500, ""},                        // not UTF-8
        {"application/json; charset=klingon", "{}", 500, ""},    // unknown charset
        {"", "not json", 500, ""},
        // Beyond the range of a double: the largest double of that sign.
        {"", "{\"n\":1e400,\"m\":-2E+999,\"s\":\"1e400\"}", 200,
         "\"got\":{\"n\":1.7976931348623157e+308,\"m\":-1.7976931348623157e+308,\"s\":\"1e400\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HeaderList headers;
        // Rows with no type send no Content-Type from here, which exercises the default charset.
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        auto reply = call({"POST", "/api/echo", headers, c.body, ""});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find(c.body_has), std::string::npos) << reply.body;
    }
}

TEST_F(HttpAppTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    const std::string h = "Host: " + host() + "\r\n";
    const std::string post_body = "{\"n\":1}";
    // All three requests are sent in one piece, so the server must take exactly Content-Length
    // bytes as the POST body and parse the GET that follows from the very next byte.
    std::string raw = testing::http_raw(
        port_, "GET /api/count HTTP/1.1\r\n" + h + "\r\n" + "POST /api/echo HTTP/1.1\r\n" + h +
                   "Content-Length: " + std::to_string(post_body.size()) + "\r\n\r\n" + post_body +
                   "GET /index.html HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n");
    std::size_t replies = 0;
    // Counting status lines works because none of the three bodies contains that text.
    for (auto pos = raw.find("HTTP/1.1 200 OK"); pos != std::string::npos; pos = raw.find("HTTP/1.1 200 OK", pos + 1))
        ++replies;
    EXPECT_EQ(replies, 3u) << raw;
    EXPECT_NE(raw.find("\"got\":{\"n\":1}"), std::string::npos);
}

TEST_F(HttpAppTest, MalformedRequestsGetBadRequestAndClose) {
    auto raw = testing::http_raw(port_, "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(raw.find("HTTP/1.1 400"), 0u) << raw;
    // The request is well formed apart from its size: a 20,000 byte header value is too large,
    // which gets its own status, 431, instead of 400.
    std::string huge_header = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX: " + std::string(20000, 'x') + "\r\n\r\n";
    raw = testing::http_raw(port_, huge_header);
    EXPECT_EQ(raw.find("HTTP/1.1 431"), 0u) << raw.substr(0, 40);
}

// A body length that two readers of the same bytes could take differently
// is refused before any handler runs: Transfer-Encoding must be "chunked"
// alone, and never come with Content-Length.
TEST_F(HttpAppTest, TransferEncodingOtherThanChunkedAloneIsRefused) {
    const std::string chunked_body = "7\r\n{\"n\":1}\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        const char* status_line;
    };
    const Case cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked_body, "HTTP/1.1 200"},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunked_body, "HTTP/1.1 200"},
        {"gzip alone", "Transfer-Encoding: gzip\r\n", chunked_body, "HTTP/1.1 400"},
        {"identity", "Transfer-Encoding: identity\r\nContent-Length: 7\r\n", "{\"n\":1}", "HTTP/1.1 400"},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_body, "HTTP/1.1 400"},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_body,
         "HTTP/1.1 400"},
        {"chunked with Content-Length", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", chunked_body,
         "HTTP/1.1 400"},
        {"Content-Length with an empty coding", "Content-Length: 7\r\nTransfer-Encoding: \r\n", "{\"n\":1}",
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int calls = echo_calls_;
        auto raw = testing::http_raw(port_, "POST /api/echo HTTP/1.1\r\nHost: " + host() + "\r\n" + c.headers +
                                                "Connection: close\r\n\r\n" + c.body);
        EXPECT_EQ(raw.find(c.status_line), 0u) << raw.substr(0, 80);
        EXPECT_EQ(echo_calls_ - calls, raw.starts_with("HTTP/1.1 200") ? 1 : 0);
    }
}

// The header must also appear on replies no handler produced, such as 304, 404 and 405. It is set
// before serving starts, and the route captures web by reference, so web is declared first and
// outlives the app.
TEST(HttpAppReplyHeader, EveryRoutedReplyCarriesItAndTheOwnOriginMayReadIt) {
    testing::TempDir web;
    testing::write_file(web.path() / "index.html", "<html>index</html>");
    testing::LoopThread loop;
    HttpApp app;
    app.add_get("/api/status", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(Json{{"ok", true}});
    });
    app.add_get("/", [&web](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse::file_at(web.path() / "index.html");
    });
    app.add_static("/", web.path());
    app.setup_cors({kOwnOrigin, true});
    for (std::size_t i = 0; i < app.routes().size(); ++i) app.add_cors(i);
    app.set_reply_header("X-Instance", "per-run-secret");
    testing::ServedApp served(app, loop);
    auto call = [&](HttpCall c) { return http_call(served.port(), c); };
    // The revalidation row needs the file's current ETag; with an empty one it would not get its
    // 304.
    const std::string etag = call({"GET", "/index.html", {}, "", ""}).header("ETag").value_or("");

    struct Case {
        const char* name;
        HttpCall request;
        int status;
    };
    const Case cases[] = {
        {"API", {"GET", "/api/status", {}, "", ""}, 200},
        {"page", {"GET", "/", {}, "", ""}, 200},
        {"static file", {"GET", "/index.html", {}, "", ""}, 200},
        {"revalidated file", {"GET", "/index.html", {{"If-None-Match", etag}}, "", ""}, 304},
        {"missing file", {"GET", "/missing.js", {}, "", ""}, 404},
        {"wrong method", {"POST", "/api/status", {}, "{}", ""}, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("X-Instance").value_or(""), "per-run-secret");
    }
    auto own = call({"GET", "/api/status", {{"Origin", kOwnOrigin}}, "", ""});
    // A script on another origin can read a non-safelisted header only if it is listed here, so
    // setting the reply header must extend this list as well.
    EXPECT_NE(own.header("Access-Control-Expose-Headers").value_or("").find("X-Instance"), std::string::npos)
        << own.header("Access-Control-Expose-Headers").value_or("");
}

TEST(HttpAppListen, TakenPortFailsAtOnce) {
    testing::LoopThread loop;
    // Port 0 lets the system choose a free port, and this acceptor keeps it bound and listening
    // until the test ends, so the app's own bind is sure to collide.
    boost::asio::ip::tcp::acceptor blocker(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = blocker.local_endpoint().port();
    HttpApp app;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(loop.run_void([&]() { return app.start("127.0.0.1", port); }), boost::system::system_error);
    // The time limit proves that start() reports the collision directly and does not spend a
    // second or more retrying.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    loop.run_void([&]() { return app.stop(); });  // harmless after a failed start
}

// Stopping has to treat two kinds of connection differently: an idle one is dropped, while one
// with a running handler is allowed to finish and send its reply.
TEST(HttpAppListen, StopClosesThePortAndWaitsForRequestsInProgress) {
    testing::LoopThread loop;
    HttpApp app;
    std::atomic<bool> handler_done{false};
    app.add_get("/slow", [&](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        // Waiting on a timer suspends the coroutine without blocking its thread, so stop() can run
        // on the loop while this request is still open.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await timer.async_wait(boost::asio::use_awaitable);
        handler_done = true;
        co_return HttpResponse::text(200, "slow");
    });
    app.add_get("/fast", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "fast");
    });
    loop.run_void([&]() { return app.start("127.0.0.1", 0); });
    const unsigned short port = app.port();

    // An idle keep-alive connection must not hold the stop up.
    boost::asio::io_context client_io;
    boost::asio::ip::tcp::socket idle(client_io);
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // A completed request shows that the listener is serving before the timed part begins.
    ASSERT_EQ(testing::http_get(port, "/fast").status, 200);

    // The client call blocks until its reply arrives, so it needs a thread of its own while this
    // one calls stop().
    std::future<testing::HttpReply> slow = std::async(std::launch::async, [port] { return testing::http_get(port, "/slow"); });
    // After 100 ms the 300 ms handler should be under way with about 200 ms left, so stop() really
    // has something to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.run_void([&]() { return app.stop(); });
    // Read directly after stop() returns: had it not waited, the flag would still be false.
    EXPECT_TRUE(handler_done.load());
    auto reply = slow.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "slow");
    // The handler did not ask for this header; a reply sent during a stop tells the client not to
    // reuse the connection.
    EXPECT_EQ(reply.header("Connection").value_or(""), "close");
    EXPECT_TRUE(testing::tcp_port_closed(port));
    loop.run_void([&]() { return app.stop(); });  // again: nothing happens
}

}  // namespace
}  // namespace tarvolin::http
