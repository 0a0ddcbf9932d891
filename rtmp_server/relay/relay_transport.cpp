#include "rtmp_server/relay/relay_transport.hpp"
#include "common/no_inherit.hpp"
#include "common/write_batch.hpp"

#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#ifdef TARVOLIN_HAVE_TLS
#include <boost/asio/ssl.hpp>
#elif defined(_WIN32)
#include <fstream>
#include <sstream>

#include "rtmp_server/relay/relay_schannel_stream.hpp"
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarvolin::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

namespace {

// Messages written by one flusher write, at most.
constexpr std::size_t kMaxBuffersPerWrite = 256;
constexpr std::size_t kMaxBytesPerWrite = 1u << 20;

[[noreturn]] void throw_error(const error_code& ec) { throw system_error(ec); }

}  // namespace

struct RelayTlsContext {
#ifdef TARVOLIN_HAVE_TLS
    std::unique_ptr<asio::ssl::context> context;
#elif defined(_WIN32)
    // The trusted authorities' PEM text (empty: the system's store), read once.
    std::optional<std::string> trusted_pem;
#endif
};

struct RelayTransport::Impl : std::enable_shared_from_this<Impl>, DeferredWriter {
    Impl(asio::any_io_executor ex, Options opts) : executor(std::move(ex)), options(std::move(opts)), plain(executor) {}

    asio::any_io_executor executor;
    Options options;
    tcp::socket plain;
#ifdef TARVOLIN_HAVE_TLS
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
#elif defined(_WIN32)
    // The platform's own TLS (SChannel), read and written like the OpenSSL stream.
    std::optional<RelaySchannelStream> tls;
#else
    // Never engaged: stands in for the TLS stream so the I/O paths read the same.
    std::optional<tcp::socket> tls;
#endif

    std::deque<OutgoingMessage> queue;
    std::size_t pending = 0;
    std::uint64_t queued_seq = 0;
    std::uint64_t written_seq = 0;
    bool flushing = false;
    bool corked = false;  // writes only queue (see cork)
    bool deferred = false;  // the queue waits for the end of the loop's write batch
    error_code failure;
    std::list<asio::steady_timer*> waiters;
    std::vector<asio::const_buffer> direct_buffers;  // reused by write_queued_now

    void notify() {
        for (auto* timer : waiters) timer->cancel();
    }

    void fail(const error_code& ec) {
        if (!failure) failure = ec;
        error_code ignored;
        plain.close(ignored);
        // An in-flight write may still point into the queue; the flusher
        // drops it when that write has ended.
        if (!flushing) drop_queue();
        notify();
    }

    void drop_queue() {
        queue.clear();
        pending = 0;
    }

    // Runs `op` with a watchdog that closes the socket when the deadline
    // passes; the resulting error becomes timed_out.
    template <typename Op>
    asio::awaitable<void> guarded(Duration deadline, Op op) {
        struct Watch {
            bool done = false;
            bool expired = false;
        };
        auto watch = std::make_shared<Watch>();
        asio::steady_timer watchdog(executor);
        watchdog.expires_after(deadline);
        watchdog.async_wait([self = shared_from_this(), watch](const error_code& ec) {
            // A deadline that fires after the operation ended (its handler was
            // already queued) must not close a healthy connection.
            if (ec || watch->done) return;
            watch->expired = true;
            error_code ignored;
            self->plain.close(ignored);
        });
        error_code ec;
        co_await op(ec);
        watch->done = true;
        watchdog.cancel();
        if (watch->expired) throw_error(asio::error::timed_out);
        if (ec) throw_error(ec);
    }

    struct Gathered {
        std::size_t messages = 0;
        std::size_t bytes = 0;
    };
    // Hands `take` the messages at the front of the queue that one write
    // takes (at least one); returns how many and their size.
    template <typename Take>
    Gathered gather_front(Take&& take) const {
        Gathered out;
        std::size_t segments = 0;
        for (const auto& message : queue) {
            if (out.messages > 0 && (segments + message.segment_count() > kMaxBuffersPerWrite ||
                                     out.bytes + message.size() > kMaxBytesPerWrite)) {
                break;
            }
            take(message);
            segments += message.segment_count();
            out.bytes += message.size();
            ++out.messages;
        }
        return out;
    }

    asio::awaitable<void> flush() {
        auto keep = shared_from_this();
        flushing = true;
        Bytes staging;
        std::vector<asio::const_buffer> buffers;
        while (!queue.empty() && !failure) {
            buffers.clear();
            staging.clear();
            const auto [messages, bytes] = gather_front([&](const OutgoingMessage& message) {
                if (tls) {
                    message.append_to(staging);
                } else {
                    message.for_each_buffer([&](ByteView v) { buffers.emplace_back(v.data(), v.size()); });
                }
            });
            error_code ec;
            if (tls) {
                // TLS encrypts (copies) anyway; one record run instead of one per piece.
                co_await asio::async_write(*tls, asio::buffer(staging), asio::redirect_error(asio::use_awaitable, ec));
            } else {
                co_await asio::async_write(plain, buffers, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (failure) break;
            if (ec) {
                fail(ec);
                break;
            }
            for (std::size_t i = 0; i < messages; ++i) queue.pop_front();
            pending -= bytes;
            written_seq += messages;
            notify();
        }
        flushing = false;
        if (failure) drop_queue();
    }

    // With no flusher running, writes what the socket takes at once from the
    // front of the queue, gathered into as few writes as it allows, sparing
    // the flusher and the drain wait their wake-ups. What the socket does not
    // take stays queued for the flusher.
    void write_queued_now() {
        error_code ec;
        if (!plain.non_blocking()) plain.non_blocking(true, ec);
        while (!queue.empty() && !ec) {
            direct_buffers.clear();
            gather_front([&](const OutgoingMessage& message) {
                message.for_each_buffer([&](ByteView v) { direct_buffers.emplace_back(v.data(), v.size()); });
            });
            // One write_some takes a bounded number of pieces; go on while
            // the socket takes everything it is given.
            std::size_t written = 0;
            std::size_t first = 0;
            while (first < direct_buffers.size()) {
                const std::size_t n = plain.write_some(
                    std::span<const asio::const_buffer>(direct_buffers).subspan(first), ec);
                if (ec) break;
                written += n;
                std::size_t left = n;
                while (first < direct_buffers.size() && left >= direct_buffers[first].size()) {
                    left -= direct_buffers[first].size();
                    ++first;
                }
                if (first < direct_buffers.size() && left > 0) {
                    direct_buffers[first] += left;
                    break;  // the socket is full
                }
                if (n == 0) break;
            }
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                // Reported by the next drain, as a failed background write would be.
                fail(ec);
                return;
            }
            while (!queue.empty() && written >= queue.front().size()) {
                written -= queue.front().size();
                pending -= queue.front().size();
                queue.pop_front();
                ++written_seq;
            }
            if (written > 0) keep_tail(written);
            if (first < direct_buffers.size()) return;  // the socket is full
        }
    }

    // The unwritten rest of the front message, copied once; rare (the socket
    // buffer is full).
    void keep_tail(std::size_t written) {
        OutgoingMessage& message = queue.front();
        Bytes tail;
        tail.reserve(message.size() - written);
        std::size_t skip = written;
        message.for_each_buffer([&](ByteView v) {
            const std::size_t from = std::min(skip, v.size());
            skip -= from;
            tail.insert(tail.end(), v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
        });
        pending -= written;
        message = OutgoingMessage(share_bytes(std::move(tail)));
    }

    void write_now_or_flush() {
        if (!flushing && !tls) {
            if (deferred) return;
            // Within a batch of the loop's work the messages that follow
            // join this write.
            if (WriteBatch::defer(shared_from_this())) {
                deferred = true;
                return;
            }
            write_queued_now();
        }
        start_flusher();
    }

    void write_deferred() noexcept override {
        deferred = false;
        if (failure || corked) return;
        const std::uint64_t before = written_seq;
        write_now_or_flush();
        // A drain that began meanwhile waits for word of what was written.
        if (written_seq != before) notify();
    }

    void start_flusher() {
        if (flushing || queue.empty() || failure) return;
        flushing = true;
        asio::co_spawn(executor, [self = shared_from_this()]() { return self->flush(); }, asio::detached);
    }

    // fail() keeps the first failure and always closes the socket, so a
    // closed transport is one whose socket is no longer open.
    void close() { fail(asio::error::operation_aborted); }
};

RelayTransport::RelayTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayTransport::~RelayTransport() { impl_->close(); }

std::shared_ptr<RelayTransport> RelayTransport::create(asio::any_io_executor executor, Options options) {
    return std::shared_ptr<RelayTransport>(new RelayTransport(std::make_shared<Impl>(std::move(executor), std::move(options))));
}

std::shared_ptr<RelayTlsContext> RelayTransport::make_tls_context() { return std::make_shared<RelayTlsContext>(); }

asio::awaitable<void> RelayTransport::open(std::string host, std::uint16_t port, Duration deadline) {
    auto impl = impl_;
#if !defined(TARVOLIN_HAVE_TLS) && !defined(_WIN32)
    if (impl->options.tls) throw std::runtime_error("rtmps:// is not supported in this build");
#endif
    tcp::resolver resolver(impl->executor);
    tcp::resolver::results_type endpoints;
    co_await impl->guarded(deadline, [&](error_code& ec) -> asio::awaitable<void> {
        endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    });
    co_await impl->guarded(deadline, [&](error_code& ec) -> asio::awaitable<void> {
        co_await asio::async_connect(impl->plain, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    });
    error_code ignored;
    keep_from_child_processes(impl->plain);
    impl->plain.set_option(tcp::no_delay(true), ignored);
    if (!impl->options.tls) co_return;
#ifdef TARVOLIN_HAVE_TLS
    // Loading the trusted authorities blocks the loop: once per relay, kept
    // only when it succeeded.
    if (!impl->options.tls_context) impl->options.tls_context = make_tls_context();
    auto& shared = impl->options.tls_context->context;
    if (!shared) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        if (impl->options.ca_file.empty()) {
            ctx->set_default_verify_paths();
        } else {
            ctx->load_verify_file(impl->options.ca_file);
        }
        ctx->set_verify_mode(asio::ssl::verify_peer);
        shared = std::move(ctx);
    }
    impl->tls.emplace(impl->plain, *shared);
    impl->tls->set_verify_callback(asio::ssl::host_name_verification(host));
    error_code not_ip;
    asio::ip::make_address(host, not_ip);
    // SNI carries host names only, never an address literal.
    if (not_ip && !SSL_set_tlsext_host_name(impl->tls->native_handle(), host.c_str())) {
        throw_error(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    co_await impl->guarded(deadline, [&](error_code& ec) -> asio::awaitable<void> {
        co_await impl->tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    });
#elif defined(_WIN32)
    if (!impl->options.tls_context) impl->options.tls_context = make_tls_context();
    auto& trusted = impl->options.tls_context->trusted_pem;
    if (!trusted) {
        std::string pem;
        if (!impl->options.ca_file.empty()) {
            std::ifstream in(impl->options.ca_file, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + impl->options.ca_file);
            std::ostringstream text;
            text << in.rdbuf();
            pem = text.str();
        }
        trusted = std::move(pem);
    }
    // SChannel sends the host as SNI; the certificate is checked for it.
    impl->tls.emplace(impl->plain, host, *trusted);
    co_await impl->guarded(deadline, [&](error_code& ec) -> asio::awaitable<void> {
        co_await impl->tls->handshake(ec);
    });
#endif
}

asio::awaitable<void> RelayTransport::read_exact(std::span<Byte> out, Duration deadline) {
    auto impl = impl_;
    co_await impl->guarded(deadline, [&](error_code& ec) -> asio::awaitable<void> {
        auto buffer = asio::buffer(out.data(), out.size());
        if (impl->tls) {
            co_await asio::async_read(*impl->tls, buffer, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_read(impl->plain, buffer, asio::redirect_error(asio::use_awaitable, ec));
        }
    });
}

asio::awaitable<std::size_t> RelayTransport::read_some(std::span<Byte> out) {
    auto impl = impl_;
    auto buffer = asio::buffer(out.data(), out.size());
    if (impl->tls) co_return co_await impl->tls->async_read_some(buffer, asio::use_awaitable);
    co_return co_await impl->plain.async_read_some(buffer, asio::use_awaitable);
}

void RelayTransport::write(OutgoingMessage message) {
    auto& impl = *impl_;
    if (impl.failure) throw_error(impl.failure);
    if (!impl.plain.is_open()) throw_error(asio::error::not_connected);
    if (impl.pending + message.size() > impl.options.max_pending_bytes) throw_error(asio::error::no_buffer_space);
    ++impl.queued_seq;
    impl.pending += message.size();
    impl.queue.push_back(std::move(message));
    if (impl.corked) return;
    impl.write_now_or_flush();
}

void RelayTransport::cork() { impl_->corked = true; }

void RelayTransport::uncork() {
    auto& impl = *impl_;
    if (!impl.corked) return;
    impl.corked = false;
    if (!impl.failure) impl.write_now_or_flush();
}

asio::awaitable<void> RelayTransport::drain(Duration deadline) {
    auto impl = impl_;
    const std::uint64_t target = impl->queued_seq;
    if (impl->written_seq >= target) co_return;
    if (impl->failure) throw_error(impl->failure);
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    asio::steady_timer timer(impl->executor);
    timer.expires_after(deadline);
    auto slot = impl->waiters.insert(impl->waiters.end(), &timer);
    struct Unlist {
        Impl& impl;
        std::list<asio::steady_timer*>::iterator it;
        ~Unlist() { impl.waiters.erase(it); }
    } unlist{*impl, slot};
    while (impl->written_seq < target && !impl->failure) {
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (impl->written_seq >= target || impl->failure) break;
        if (cancel_state.cancelled() != asio::cancellation_type::none) throw_error(asio::error::operation_aborted);
        if (!ec) impl->fail(asio::error::timed_out);
    }
    if (impl->written_seq < target) throw_error(impl->failure);
}

bool RelayTransport::is_closing() const { return !impl_->plain.is_open(); }

// Messages deferred to the end of the loop's write batch are as good as written.
bool RelayTransport::has_queued() const { return !impl_->queue.empty() && !impl_->deferred; }

std::intptr_t RelayTransport::native_socket() const {
    return impl_->plain.is_open() ? static_cast<std::intptr_t>(impl_->plain.native_handle()) : -1;
}

void RelayTransport::close() { impl_->close(); }

}  // namespace tarvolin::relay
