// Fuzzes the handling of one HTTP request as the listener does it: the bytes
// parsed by Beast with the listener's limits, then the app's guards, CORS,
// routing, static files and a JSON body handler. Beyond memory safety: every
// reply has a status the app knows, a JSON reply is JSON, and a request the
// host guard refuses never reaches a handler.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/logging.hpp"
#include "server/http/http_app.hpp"

using namespace tarvolin;
using namespace tarvolin::http;
namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using Json = nlohmann::ordered_json;

namespace {

// Inputs name port 3000 in Host and Origin; the app listens on a free port
// (only so that it knows one) and the port is put in their place.
constexpr const char* kInputPort = ":3000";

HttpApp* app = nullptr;
asio::io_context* loop = nullptr;
int handler_calls = 0;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "http_request_fuzz: %s\n", what);
    std::abort();
}

// The accept loop never lets the loop run dry: run handlers until `f` is set.
template <class Future>
void run_until_ready(Future& f) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop->run_one();
}

asio::awaitable<HttpResponse> echo(const HttpRequest& request) {
    ++handler_calls;
    try {
        co_return HttpResponse::json(Json{{"success", true}, {"got", request.json()}});
    } catch (const HttpJsonRefused& e) {
        co_return HttpResponse::json(Json{{"success", false}, {"error", e.what()}}, 400);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::set_level(spdlog::level::off);
    char dir[] = "/tmp/http_request_fuzz-XXXXXX";
    require(::mkdtemp(dir) != nullptr, "no temporary folder");
    const std::filesystem::path web(dir);
    std::ofstream(web / "index.html") << "<html>index</html>";
    std::filesystem::create_directory(web / "js");
    std::ofstream(web / "js" / "app.js") << "let a = 1;";
    loop = new asio::io_context;
    app = new HttpApp;
    app->add_post("/api/echo", echo);
    app->add_get("/api/status", [](const HttpRequest&) -> asio::awaitable<HttpResponse> {
        ++handler_calls;
        co_return HttpResponse::json(Json{{"ok", true}});
    });
    app->add_get("/", [web](const HttpRequest&) -> asio::awaitable<HttpResponse> {
        ++handler_calls;
        co_return HttpResponse::file_at(web / "index.html");
    });
    app->add_static("/", web);
    // Requests are handed to handle() directly; nothing connects.
    auto started = asio::co_spawn(*loop, app->start("127.0.0.1", 0), asio::use_future);
    run_until_ready(started);
    started.get();
    app->setup_cors({"http://127.0.0.1:" + std::to_string(app->port()), true});
    for (std::size_t i = 0; i < app->routes().size(); ++i) app->add_cors(i);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kHttpMaxBodySize);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(asio::buffer(data, size), ec);
    if (!parser.is_header_done() || (ec && ec != beast_http::error::need_more)) return 0;

    HttpRequest request;
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::string port = ":" + std::to_string(app->port());
    for (const auto& field : message) {
        std::string value(field.value());
        if (value.ends_with(kInputPort)) value.replace(value.size() - 5, 5, port);
        request.headers.add(std::string(field.name_string()), std::move(value));
    }
    request.body = message.body();

    const int calls_before = handler_calls;
    auto reply = asio::co_spawn(*loop, app->handle(request), asio::use_future);
    run_until_ready(reply);
    const HttpResponse response = reply.get();
    require(std::string(http_reason(response.status)) != "Unknown", "a status without a reason phrase");
    const auto type = response.headers.get("Content-Type");
    if (type && type->starts_with("application/json")) {
        require(Json::accept(response.body), "a JSON reply that is not JSON");
    }
    // Our handlers never answer 403 themselves: a 403 is a guard's, before them.
    require(response.status != 403 || handler_calls == calls_before, "a refused request reached a handler");
    return 0;
}
