#include "server/http/http_listener.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/read_only_file.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/no_inherit.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "server/http/http_app.hpp"
#include "server/http/http_file_reply.hpp"
#include "server/http/http_text.hpp"

namespace tarvolin::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

// A keep-alive connection may idle this long between requests.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Time allowed for a body to arrive and for each write to drain.
constexpr auto kTransferTimeout = std::chrono::seconds(30);
// A request whose body has not arrived this long after its head counts as
// stalled: at the connection limit it makes room like an idle connection.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// A connection closed without reading an over-large body first drains what
// the client still sends (bounded), so it sees the reply instead of a reset.
constexpr std::size_t kDrainLimit = 4 * kHttpMaxBodySize;
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// Connections still busy this long after stop() began are closed under them.
constexpr auto kStopGrace = std::chrono::seconds(10);
// Open connections at most. At the limit a new one takes the place of the
// oldest idle one (or one whose request is past kRequestDeadline); failing
// that, of the one that has been receiving a request the longest. So idle,
// slow or half-sent requests cannot lock the pages out; only when every
// connection is being answered is the new one closed.
constexpr std::size_t kMaxConnections = 256;

// Transfer-Encoding, when sent, must be "chunked" alone and come without
// Content-Length; any other coding leaves the body's end to guesswork.
bool framing_is_plain(const HttpHeaders& headers) {
    std::vector<std::string_view> codings;
    bool has_length = false;
    for (const auto& [name, value] : headers.items()) {
        if (iequals(name, "Content-Length")) has_length = true;
        if (!iequals(name, "Transfer-Encoding")) continue;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            codings.push_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (codings.empty()) return true;
    return !has_length && codings.size() == 1 && iequals(codings.front(), "chunked");
}

bool no_body_status(int status) { return status == 304 || status == 204 || (status >= 100 && status < 200); }

class Listener final : public HttpListener, public std::enable_shared_from_this<Listener> {
public:
    explicit Listener(HttpApp& app) : app_(&app) {}

    // Runs when a spawned task ends, normally or by exception, and gives back the count taken by
    // ++tasks_. That count is taken before each co_spawn, so stop() cannot miss a task that has
    // not run yet. An exception is logged and goes no further. The text is kept as a bare pointer,
    // so pass a literal.
    auto completion(const char* what) {
        return [self = shared_from_this(), what](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    logging::get("server")->error("HTTP {} failed: {}", what, e.what());
                }
            }
            self->task_ended();
        };
    }

    asio::awaitable<void> listen(const std::string& host, unsigned short port) override {
        auto executor = co_await asio::this_coro::executor;
        tcp::endpoint endpoint;
        error_code ec;
        auto address = asio::ip::make_address(host, ec);
        if (!ec) {
            endpoint = tcp::endpoint(address, port);
        } else {
            tcp::resolver resolver(executor);
            auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
            endpoint = results.begin()->endpoint();
        }
        // The throwing calls from here on report a taken address to the caller. If one fails, no
        // task has been counted, so stop() only closes the acceptor.
        acceptor_.emplace(executor);
        acceptor_->open(endpoint.protocol());
        keep_from_child_processes(*acceptor_);
        acceptor_->set_option(asio::socket_base::reuse_address(true));
        acceptor_->bind(endpoint);
        acceptor_->listen(asio::socket_base::max_listen_connections);
        port_ = acceptor_->local_endpoint().port();
        // A timer that never fires serves as a signal: task_ended cancels it at zero to wake
        // stop(). A cancel wakes only waits already begun, which is why stop() looks at tasks_
        // first.
        done_.emplace(executor, std::chrono::steady_clock::time_point::max());
        ++tasks_;  // the accept loop
        asio::co_spawn(executor, accept_loop(shared_from_this()), completion("accept loop"));
    }

    unsigned short port() const override { return port_; }

    asio::awaitable<void> stop() override {
        if (!acceptor_) co_return;
        begin_stop();
        if (tasks_ > 0) {
            asio::steady_timer grace(co_await asio::this_coro::executor, kStopGrace);
            auto self = shared_from_this();
            grace.async_wait([self](error_code ec) {
                if (!ec) self->close_all();
            });
            co_await done_->async_wait(kNothrow);
            grace.cancel();
        }
    }

    void abandon() override {
        // Sessions test app_ before calling the handler, so none starts a new request after this.
        app_ = nullptr;
        if (acceptor_) begin_stop();
        close_all();
    }

private:
    enum class Phase {
        idle,       // waiting for a request head (or reading one)
        receiving,  // head read, body still arriving
        busy,       // being answered
    };
    struct Connection {
        beast::tcp_stream* stream = nullptr;
        Phase phase = Phase::idle;
        std::chrono::steady_clock::time_point since{};  // when receiving began
    };

    void task_ended() {
        if (--tasks_ == 0 && done_) done_->cancel();
    }

    void begin_stop() {
        if (stopping_) return;
        stopping_ = true;
        error_code ignored;
        acceptor_->close(ignored);
        for (auto& [id, connection] : connections_) {
            if (connection.phase == Phase::idle) connection.stream->socket().close(ignored);
        }
    }

    void close_all() {
        error_code ignored;
        for (auto& [id, connection] : connections_) connection.stream->socket().close(ignored);
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self) {
        auto executor = co_await asio::this_coro::executor;
        bool failing = false;
        while (!self->stopping_) {
            auto [ec, socket] = co_await self->acceptor_->async_accept(kNothrow);
            if (self->stopping_) break;
            if (ec) {
                // Out of descriptors and the like: log once per run of failures, breathe, go on.
                if (!failing) logging::get("server")->error("HTTP accept failed: {}", ec.message());
                failing = true;
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(kNothrow);
                continue;
            }
            failing = false;
            error_code ignored;
            if (!self->make_room()) {
                socket.close(ignored);
                continue;
            }
            // Replies are written whole; waiting to coalesce them only adds latency.
            keep_from_child_processes(socket);
            socket.set_option(tcp::no_delay(true), ignored);
            ++self->tasks_;
            asio::co_spawn(executor, session(self, std::move(socket)), self->completion("connection"));
        }
    }

    // False when the connection limit is reached and no connection can give
    // way; logs once each time the limit is reached.
    bool make_room() {
        const auto now = std::chrono::steady_clock::now();
        std::size_t open = 0;
        std::optional<std::uint64_t> oldest_idle;
        std::optional<std::uint64_t> longest_receiving;
        std::chrono::steady_clock::time_point longest_since{};
        for (const auto& [id, connection] : connections_) {
            if (!connection.stream->socket().is_open()) continue;
            ++open;
            const bool stalled =
                connection.phase == Phase::receiving && now - connection.since >= kRequestDeadline;
            if ((connection.phase == Phase::idle || stalled) && (!oldest_idle || id < *oldest_idle)) oldest_idle = id;
            if (connection.phase == Phase::receiving && (!longest_receiving || connection.since < longest_since)) {
                longest_receiving = id;
                longest_since = connection.since;
            }
        }
        if (open < kMaxConnections) {
            if (open <= kMaxConnections / 2) at_capacity_ = false;
            return true;
        }
        if (!at_capacity_) {
            at_capacity_ = true;
            logging::get("server")->warn("HTTP connection limit of {} reached: the oldest idle connection makes room, "
                                         "or a new one is refused",
                                         kMaxConnections);
        }
        const auto victim = oldest_idle ? oldest_idle : longest_receiving;
        if (!victim) return false;
        error_code ignored;
        connections_.at(*victim).stream->socket().close(ignored);
        return true;
    }

    static HttpRequest to_request(const http::request_parser<http::string_body>& parser) {
        const auto& message = parser.get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        return request;
    }

    static asio::awaitable<void> session(std::shared_ptr<Listener> self, tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        const std::uint64_t id = ++self->next_id_;
        self->connections_[id] = Connection{&stream};
        struct Forget {
            Listener& listener;
            std::uint64_t id;
            ~Forget() { listener.connections_.erase(id); }
        } forget{*self, id};
        if (self->stopping_) co_return;

        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLimit);
            // The limit is applied after the header: an announced size above
            // it is the handler's failure to report, not a parse error.
            parser.body_limit(boost::none);
            stream.expires_after(kIdleTimeout);
            auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kNothrow);
            if (header_ec) {
                if (header_ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                    header_ec != http::error::end_of_stream && header_ec != http::error::partial_message) {
                    // Not HTTP we understand: say so once, then close.
                    int status = header_ec == http::error::header_limit ? 431 : 400;
                    HttpResponse reply = HttpResponse::text(status, std::to_string(status) + ": Bad Request");
                    co_await write_reply(stream, reply, false, false, 11);
                }
                break;
            }

            // From here until the reply is written, stop() lets the request finish.
            self->connections_[id].phase = Phase::receiving;
            self->connections_[id].since = std::chrono::steady_clock::now();
            HttpRequest request = to_request(parser);
            const unsigned version = parser.get().version();
            if (!framing_is_plain(request.headers)) {
                // A body length that another reader of the same bytes could
                // take differently: refused, and the connection ends.
                HttpResponse reply = HttpResponse::error(400);
                co_await write_reply(stream, reply, false, false, version);
                break;
            }
            bool too_large = parser.content_length() && *parser.content_length() > kHttpMaxBodySize;
            if (!parser.is_done() && !too_large) {
                parser.body_limit(kHttpMaxBodySize);
                auto expect = request.headers.get("Expect");
                if (expect && iequals(trim(*expect), "100-continue")) {
                    http::response<http::empty_body> go_on{http::status::continue_, version};
                    stream.expires_after(kTransferTimeout);
                    auto [ec, n] = co_await http::async_write(stream, go_on, kNothrow);
                    if (ec) break;
                }
                stream.expires_after(kTransferTimeout);
                auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kNothrow);
                if (body_ec == http::error::body_limit) {
                    too_large = true;
                } else if (body_ec) {
                    break;
                }
            }
            if (!too_large) request.body = std::move(parser.get().body());
            request.body_too_large = too_large;
            stream.expires_never();
            self->connections_[id].phase = Phase::busy;

            if (!self->app_) break;
            HttpResponse reply = co_await self->app_->handle(request);

            const bool keep_alive = parser.get().keep_alive() && !too_large && !self->stopping_;
            bool written = co_await write_reply(stream, reply, request.method == "HEAD", keep_alive, version);
            if (self->access_log_->should_log(spdlog::level::info)) {
                self->access_log_->info("\"{} {}\" {}", tarvolin::text::escape_for_log(request.method, 16),
                                        tarvolin::text::escape_for_log(request.target), reply.status);
            }
            if (!written) break;
            if (too_large) co_await drain(stream);
            if (!keep_alive || self->stopping_) break;
            self->connections_[id].phase = Phase::idle;
        }
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }

    static asio::awaitable<bool> write_reply(beast::tcp_stream& stream, HttpResponse& reply, bool head_only,
                                             bool keep_alive, unsigned version) {
        http::response<http::string_body> message;
        message.version(version);
        message.result(static_cast<unsigned>(reply.status));
        message.reason(http_reason(reply.status));
        for (const auto& [name, value] : reply.headers.items()) message.insert(name, value);
        const bool has_body = !no_body_status(reply.status);
        if (has_body && !reply.headers.contains("Content-Length")) {
            message.set(http::field::content_length, std::to_string(reply.body.size()));
        }
        message.keep_alive(keep_alive);
        // Header and body leave in one write; a file follows the header.
        const bool send_file = has_body && !head_only && reply.file_source;
        if (has_body && !head_only && !send_file) message.body() = std::move(reply.body);

        stream.expires_after(kTransferTimeout);
        auto [ec, n] = co_await http::async_write(stream, message, kNothrow);
        if (ec) co_return false;
        if (send_file) co_return co_await write_file(stream, *reply.file_source);
        co_return true;
    }

    static asio::awaitable<bool> write_file(beast::tcp_stream& stream, const HttpFileSource& file) {
        std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kFileChunk)));
        std::uint64_t offset = file.offset;
        std::uint64_t left = file.length;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            const std::int64_t got = platform::read_at(file.fd, chunk.data(), want, offset);
            if (got <= 0) {
                // The file shrank or failed under us: the length already sent
                // cannot be met, so the connection ends here.
                logging::get("server")->error("Reading a served file failed at offset {}", offset);
                co_return false;
            }
            stream.expires_after(kTransferTimeout);
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                                                      kNothrow);
            if (ec) co_return false;
            offset += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
        co_return true;
    }

    static asio::awaitable<void> drain(beast::tcp_stream& stream) {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 16 * 1024> sink;
        std::size_t drained = 0;
        stream.expires_after(kDrainTimeout);
        while (drained < kDrainLimit) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNothrow);
            if (ec) break;
            drained += n;
        }
    }

    HttpApp* app_;
    logging::Logger access_log_ = logging::get(kHttpAccessLogger);
    std::optional<tcp::acceptor> acceptor_;
    std::optional<asio::steady_timer> done_;
    unsigned short port_ = 0;
    bool stopping_ = false;
    bool at_capacity_ = false;  // the limit line has been logged
    std::size_t tasks_ = 0;
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, Connection> connections_;
};

}  // namespace

std::shared_ptr<HttpListener> make_http_listener(HttpApp& app) { return std::make_shared<Listener>(app); }

}  // namespace tarvolin::http
