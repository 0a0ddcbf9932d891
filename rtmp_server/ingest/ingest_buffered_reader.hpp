#pragma once
// Exact-length reads over a TCP socket through one 64 KiB buffer, so that the
// many small reads of the chunk stream (basic header, message header,
// extended timestamp) cost no system call of their own. A read that came
// back short has emptied the socket, so the next one first waits for the
// socket to become readable instead of trying a read that would only say
// "try again". Puts the socket in non-blocking mode. Errors arrive as
// boost::system::system_error (error::eof when the peer closed before the
// requested bytes came). Used by one connection on the loop thread; it owns
// the buffer, not the socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/bytes.hpp"

namespace tarvolin::ingest {

class IngestBufferedReader {
public:
    static constexpr std::size_t kCapacity = 64 * 1024;

    explicit IngestBufferedReader(boost::asio::ip::tcp::socket& socket);
    IngestBufferedReader(const IngestBufferedReader&) = delete;
    IngestBufferedReader& operator=(const IngestBufferedReader&) = delete;

    std::size_t buffered() const { return end_ - begin_; }
    // Bytes read from the socket so far.
    std::uint64_t received() const { return received_; }

    // The buffered bytes, without taking them.
    const Byte* peek() const { return buffer_.data() + begin_; }
    // Takes n bytes that are already buffered (n <= buffered()).
    const Byte* take(std::size_t n) {
        const Byte* p = buffer_.data() + begin_;
        begin_ += n;
        return p;
    }

    // Waits until at least n bytes (n <= kCapacity) are buffered.
    boost::asio::awaitable<void> fill(std::size_t n);

    // Copies dst.size() bytes when they are all buffered; false otherwise,
    // with nothing taken.
    bool try_read(std::span<Byte> dst) {
        if (buffered() < dst.size()) return false;
        if (!dst.empty()) std::memcpy(dst.data(), take(dst.size()), dst.size());
        return true;
    }

    // Reads exactly dst.size() bytes: what is buffered first, a large rest
    // straight from the socket into dst.
    boost::asio::awaitable<void> read_exact(std::span<Byte> dst);

private:
    // What the socket has, at least one byte, into `room`.
    boost::asio::awaitable<std::size_t> read_some(std::span<Byte> room);

    boost::asio::ip::tcp::socket& socket_;
    bool drained_ = false;  // the last read came back short
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t received_ = 0;
    std::array<Byte, kCapacity> buffer_;
};

}  // namespace tarvolin::ingest
