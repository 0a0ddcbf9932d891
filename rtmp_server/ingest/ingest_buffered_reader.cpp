#include "rtmp_server/ingest/ingest_buffered_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarvolin::ingest {

namespace asio = boost::asio;

IngestBufferedReader::IngestBufferedReader(asio::ip::tcp::socket& socket) : socket_(socket) {
    boost::system::error_code ignored;  // a closed socket fails its first read instead
    socket_.non_blocking(true, ignored);
}

asio::awaitable<std::size_t> IngestBufferedReader::read_some(std::span<Byte> room) {
    std::size_t got = 0;
    if (!drained_) {
        // More may be waiting: the read is tried at once, and its completion
        // still goes through the loop, so a flooding peer cannot starve it.
        got = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), asio::use_awaitable);
    } else {
        for (;;) {
            co_await socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
            boost::system::error_code ec;
            got = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec) throw boost::system::system_error(ec);
            break;
        }
    }
    drained_ = got < room.size();
    received_ += got;
    co_return got;
}

asio::awaitable<void> IngestBufferedReader::fill(std::size_t n) {
    if (buffered() >= n) co_return;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (kCapacity - begin_ < n || buffered() <= kCapacity / 16) {
        // A few leftover bytes move to the front, so the read gets the whole room.
        std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    while (buffered() < n) {
        end_ += co_await read_some({buffer_.data() + end_, kCapacity - end_});
    }
}

asio::awaitable<void> IngestBufferedReader::read_exact(std::span<Byte> dst) {
    const std::size_t from_buffer = std::min(buffered(), dst.size());
    if (from_buffer > 0) std::memcpy(dst.data(), take(from_buffer), from_buffer);
    std::span<Byte> rest = dst.subspan(from_buffer);
    if (rest.empty()) co_return;
    if (rest.size() >= kCapacity / 2) {
        // The buffer is empty here; a large rest skips the extra copy. Read
        // piecewise so that received() follows what arrives.
        while (!rest.empty()) {
            rest = rest.subspan(co_await read_some(rest));
        }
        co_return;
    }
    co_await fill(rest.size());
    std::memcpy(rest.data(), take(rest.size()), rest.size());
}

}  // namespace tarvolin::ingest
