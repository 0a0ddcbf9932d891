#include "rtmp_server/relay/relay_schannel_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/logging.hpp"
#include "platform/tls_client.hpp"

namespace tarvolin::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using platform::TlsClientError;
using platform::TlsFailure;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

class TlsCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "relay.tls"; }
    // The texts the OpenSSL build reports for the same faults, so the log
    // and the status read alike on both.
    std::string message(int value) const override {
        switch (static_cast<TlsFailure>(value)) {
            case TlsFailure::not_trusted: return "certificate verify failed (SSL routines)";
            case TlsFailure::closed_in_handshake: return "stream truncated";
            case TlsFailure::not_tls: return "wrong version number (SSL routines)";
            case TlsFailure::old_protocol: return "unsupported protocol (SSL routines)";
            case TlsFailure::failed: break;
        }
        return "TLS failure (SChannel)";
    }
};

// Runs one engine step; its failure as an error code. Kept out of the
// coroutines: no try/catch around their suspensions.
template <typename Step>
error_code engine_call(Step step) {
    try {
        step();
        return {};
    } catch (const TlsClientError& e) {
        // The engine's own detail (which check failed) for whoever debugs it.
        logging::get("rtmp_server")->debug("TLS: {}", e.what());
        return {static_cast<int>(e.kind()), relay_tls_category()};
    }
}

std::span<const std::uint8_t> bytes_of(asio::const_buffer b) {
    return {static_cast<const std::uint8_t*>(b.data()), b.size()};
}

}  // namespace

const boost::system::error_category& relay_tls_category() {
    static const TlsCategory category;
    return category;
}

RelaySchannelStream::RelaySchannelStream(asio::ip::tcp::socket& socket, std::string host,
                                         const std::string& trusted_pem)
    : socket_(socket),
      engine_(std::make_unique<platform::TlsClient>(std::move(host), trusted_pem)),
      read_buffer_(kReadChunk) {}

RelaySchannelStream::~RelaySchannelStream() = default;

asio::awaitable<void> RelaySchannelStream::handshake(error_code& ec) {
    co_await send_output(ec);
    while (!ec && !engine_->handshake_done()) co_await pump(ec);
}

asio::awaitable<void> RelaySchannelStream::pump(error_code& ec) {
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(read_buffer_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
        // After the handshake a stream ended without close_notify reads as its end.
        if (const error_code failure = engine_call([&] { engine_->peer_ended(); })) ec = failure;
        co_return;
    }
    if (ec) co_return;
    ec = engine_call([&] { engine_->receive(std::span<const std::uint8_t>(read_buffer_.data(), n)); });
    if (!ec && !engine_->output().empty()) co_await send_output(ec);
}

asio::awaitable<RelaySchannelStream::Result> RelaySchannelStream::read_some(asio::mutable_buffer buffer) {
    for (;;) {
        if (engine_->readable() > 0) {
            co_return Result{{}, engine_->read({static_cast<std::uint8_t*>(buffer.data()), buffer.size()})};
        }
        if (engine_->peer_closed()) co_return Result{asio::error::eof, 0};
        error_code ec;
        co_await pump(ec);
        if (ec) co_return Result{ec, 0};
    }
}

asio::awaitable<RelaySchannelStream::Result> RelaySchannelStream::write_some(asio::const_buffer buffer) {
    error_code ec = engine_call([&] { engine_->write(bytes_of(buffer)); });
    if (!ec) co_await send_output(ec);
    co_return Result{ec, ec ? 0 : buffer.size()};
}

asio::awaitable<void> RelaySchannelStream::send_output(error_code& ec) {
    auto& produced = engine_->output();
    outbox_.insert(outbox_.end(), produced.begin(), produced.end());
    queued_ += produced.size();
    produced.clear();
    const std::uint64_t target = queued_;
    while (sent_ < target) {
        if (write_failure_) {
            ec = write_failure_;
            co_return;
        }
        if (!sending_) {
            // This caller writes everything queued so far, its own bytes and
            // those of callers waiting behind it.
            sending_ = true;
            std::vector<std::uint8_t> batch;
            batch.swap(outbox_);
            error_code wec;
            co_await asio::async_write(socket_, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, wec));
            sending_ = false;
            if (wec) {
                write_failure_ = wec;
            } else {
                sent_ += batch.size();
            }
            for (auto* timer : waiters_) timer->cancel();
            continue;
        }
        asio::steady_timer timer(socket_.get_executor(), asio::steady_timer::time_point::max());
        auto slot = waiters_.insert(waiters_.end(), &timer);
        error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        waiters_.erase(slot);
    }
}

}  // namespace tarvolin::relay
