#pragma once
// The relay's TLS stream on Windows: the platform's TLS engine
// (platform::TlsClient, SChannel) driven over the relay's TCP socket, with
// the read and write calls Asio's composed operations (async_read,
// async_write) expect, so the transport uses it as it uses OpenSSL's stream.
//
// Lives on the relay's event loop; one read and one write may run at once
// (the engine is touched only between suspensions, and what it produces is
// sent in the order produced). Does not own the socket. Failures are
// error_codes: the engine's in relay_tls_category(), whose texts are those the
// OpenSSL build gives for the same faults; socket errors as they come.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tarvolin::platform {
class TlsClient;
}

namespace tarvolin::relay {

const boost::system::error_category& relay_tls_category();

class RelaySchannelStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;

    // `trusted_pem`: the authorities to trust instead of the system's roots
    // (empty: the system's store). Throws std::runtime_error when the
    // platform's TLS cannot start.
    RelaySchannelStream(boost::asio::ip::tcp::socket& socket, std::string host, const std::string& trusted_pem);
    ~RelaySchannelStream();
    RelaySchannelStream(const RelaySchannelStream&) = delete;
    RelaySchannelStream& operator=(const RelaySchannelStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }

    // Completes the handshake and the certificate check.
    boost::asio::awaitable<void> handshake(error_code& ec);

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start<boost::asio::mutable_buffer>(
            [this](boost::asio::mutable_buffer b) { return read_some(b); }, buffers, std::forward<Token>(token));
    }
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return start<boost::asio::const_buffer>(
            [this](boost::asio::const_buffer b) { return write_some(b); }, buffers, std::forward<Token>(token));
    }

private:
    using Result = std::pair<error_code, std::size_t>;

    // Runs `op` on the first non-empty buffer as a coroutine and completes
    // `token` with its (error, bytes).
    template <typename Buffer, typename Op, typename Buffers, typename Token>
    auto start(Op op, const Buffers& buffers, Token&& token) {
        Buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (Buffer(*it).size() > 0) {
                first = Buffer(*it);
                break;
            }
        }
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this, op](auto handler, Buffer buffer) {
                if (buffer.size() == 0) {
                    std::move(handler)(error_code{}, std::size_t{0});
                    return;
                }
                boost::asio::co_spawn(socket_.get_executor(), op(buffer),
                                      [handler = std::move(handler)](std::exception_ptr, Result r) mutable {
                                          std::move(handler)(r.first, r.second);
                                      });
            },
            token, first);
    }

    boost::asio::awaitable<Result> read_some(boost::asio::mutable_buffer buffer);
    boost::asio::awaitable<Result> write_some(boost::asio::const_buffer buffer);
    // Reads once from the socket, feeds the engine, sends what it answers.
    boost::asio::awaitable<void> pump(error_code& ec);
    // Sends everything the engine has produced so far, after what earlier
    // callers queued.
    boost::asio::awaitable<void> send_output(error_code& ec);

    boost::asio::ip::tcp::socket& socket_;
    std::unique_ptr<platform::TlsClient> engine_;
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> outbox_;
    std::uint64_t queued_ = 0;
    std::uint64_t sent_ = 0;
    bool sending_ = false;
    error_code write_failure_;
    std::list<boost::asio::steady_timer*> waiters_;
};

}  // namespace tarvolin::relay
