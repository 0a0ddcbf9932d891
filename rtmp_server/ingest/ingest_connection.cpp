#include "rtmp_server/ingest/ingest_connection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/clock.hpp"
#include "rtmp_server/wire/rtmp_handshake.hpp"

namespace tarvolin::ingest {

namespace asio = boost::asio;
using boost::system::system_error;

IngestConnection::IngestConnection(asio::ip::tcp::socket socket, IngestCallbacks callbacks, std::string stream_id,
                                   IngestLimits limits, std::shared_ptr<IngestMemoryBudget> budget)
    : socket_(std::move(socket)),
      reader_(socket_),
      callbacks_(std::move(callbacks)),
      stream_id_(std::move(stream_id)),
      log_(logging::get("rtmp_server")),
      limits_(limits),
      budget_(budget ? std::move(budget) : std::make_shared<IngestMemoryBudget>(limits.max_unfinished_bytes)),
      accepted_at_(std::chrono::steady_clock::now()),
      last_activity_(accepted_at_),
      deadline_timer_(socket_.get_executor()) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) stats_.client_ip = format_client_ip(peer.address().to_string(), peer.port());
    unfinished_.share = limits_.unfinished_share;
    unfinished_.evict = [this] {
        log_->warn("Closing {}: its unfinished messages hold the most of the shared {} bytes, which another "
                   "connection needs",
                   client_ip_text(), budget_->limit());
        close();
    };
    budget_->enroll(unfinished_);
}

IngestConnection::~IngestConnection() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    budget_->leave(unfinished_);
}

void IngestConnection::watch_deadlines() {
    const auto now = std::chrono::steady_clock::now();
    // Silence is checked a few times per period, so it is noticed at most a
    // quarter period late.
    auto next = now + limits_.idle_timeout / 4;
    // With an idle timeout of 60 s and a handshake limit of 10 s, the first check comes about 10 s
    // after accept instead of 15.
    if (!handshaken_) next = std::min(next, accepted_at_ + limits_.handshake_timeout);
    deadline_timer_.expires_at(next);
    deadline_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code ec) {
        // The order matters: socket_ may be touched only after alive shows that the object still
        // exists. A cancelled wait arrives with ec set.
        if (ec || alive.expired() || !socket_.is_open()) return;
        if (const char* passed = passed_deadline()) {
            log_->warn("Closing {}: {}", client_ip_text(), passed);
            close();
            return;
        }
        watch_deadlines();
    });
}

// Returns the reason for closing, or null, and also updates the activity record. Activity is dated
// to the check that notices it: with a 60 s timeout and checks every 15 s, bytes arriving at 16 s
// are noticed at 30 s, so silence closes the connection at 90 s rather than 76.
const char* IngestConnection::passed_deadline() {
    const auto now = std::chrono::steady_clock::now();
    if (!handshaken_ && now >= accepted_at_ + limits_.handshake_timeout) return "no complete handshake in time";
    // A message whose handling awaits the owner counts as activity.
    if (reader_.received() != received_seen_ || dispatching_) {
        received_seen_ = reader_.received();
        last_activity_ = now;
    }
    // Counts from accept whatever traffic arrives, so sending data without publishing does not
    // extend it.
    if (!published_ && now >= accepted_at_ + limits_.idle_timeout) return "no publish in time";
    if (now >= last_activity_ + limits_.idle_timeout) return "nothing received in time";
    return nullptr;
}

std::string IngestConnection::client_ip_text() const { return stats_.client_ip.value_or("None"); }

bool IngestConnection::cancelled() const { return cancel_state_.cancelled() != asio::cancellation_type::none; }

void IngestConnection::close() {
    if (!socket_.is_open()) return;
    // Set before the socket closes, so that the handshake's error handler sees it and does not log
    // this as a failure.
    closed_by_us_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_timer_.cancel();
    // The listener is emptied before it is called, so it cannot run twice even if it calls close
    // again.
    if (auto listener = std::exchange(close_listener_, nullptr)) listener();
}

asio::awaitable<bool> IngestConnection::_do_handshake() {
    try {
        std::array<Byte, 1> c0{};
        co_await read_exact(c0);
        if (c0[0] != wire::kRtmpVersion) log_->warn("Unexpected RTMP version: {}", c0[0]);
        Bytes c1(RTMP_HANDSHAKE_SIZE);
        co_await read_exact(c1);
        const Bytes s0_s1 = wire::make_s0_s1();
        co_await asio::async_write(socket_, asio::buffer(s0_s1), asio::use_awaitable);
        const Bytes s2 = wire::make_s2(c1);
        co_await asio::async_write(socket_, asio::buffer(s2), asio::use_awaitable);
        Bytes c2(RTMP_HANDSHAKE_SIZE);
        co_await read_exact(c2);
        co_return true;
    } catch (const system_error& e) {
        if (cancelled()) throw;
        // Closed by us (a deadline, the connection limit, a stop): the closer said why.
        if (!closed_by_us_) log_->error("Handshake error: {}", e.code().message());
    }
    co_return false;
}

asio::awaitable<void> IngestConnection::run() {
    // Must be set before anything that can throw, because cancelled() reads it to tell a
    // cancellation from an ordinary error.
    cancel_state_ = co_await asio::this_coro::cancellation_state;
    if (socket_.is_open()) watch_deadlines();
    // A catch handler may not contain co_await, so the handlers only note the cancellation and the
    // reset follows after them.
    bool was_cancelled = false;
    try {
        if (!co_await _do_handshake()) {
            log_->error("Handshake failed");
        } else {
            handshaken_ = true;
            log_->info("Handshake complete with {}", client_ip_text());
            _running = true;
            stats_.is_connected = true;
            stats_.start_time = system_clock().wall_seconds();
            if (callbacks_enabled_ && callbacks_.on_connect) co_await callbacks_.on_connect(stream_id_, *this);
            co_await _read_messages();
        }
    } catch (const system_error& e) {
        if (cancelled()) {
            was_cancelled = true;
        } else if (e.code() == asio::error::connection_reset) {
            log_->info("Connection reset by {}", client_ip_text());
        } else {
            log_->error("Connection error: {}", e.what());
        }
    } catch (const std::exception& e) {
        if (cancelled()) {
            was_cancelled = true;
        } else {
            log_->error("Connection error: {}", e.what());
        }
    }
    if (was_cancelled) {
        log_->info("Connection cancelled");
        // The cancellation ends here: clean-up may still await on_disconnect.
        co_await asio::this_coro::reset_cancellation_state();
        // Fetched again so that cancelled() reports only requests made after the reset.
        cancel_state_ = co_await asio::this_coro::cancellation_state;
    }
    co_await cleanup();
}

asio::awaitable<void> IngestConnection::cleanup() {
    _running = false;
    stats_.is_connected = false;
    // Nothing is read any more: unfinished messages give their memory back now.
    chunk_streams_.clear();
    budget_->give_back(unfinished_, unfinished_.held);
    std::exception_ptr cancellation;
    if (callbacks_enabled_ && callbacks_.on_disconnect) {
        try {
            co_await callbacks_.on_disconnect(stream_id_, *this);
        } catch (const std::exception& e) {
            if (cancelled()) {
                cancellation = std::current_exception();
            } else {
                log_->error("Disconnect handler failed for {}: {}", stream_id_, e.what());
            }
        }
    }
    close();
    log_->info("Connection closed: {}", client_ip_text());
    if (cancellation) std::rethrow_exception(cancellation);
}

}  // namespace tarvolin::ingest
