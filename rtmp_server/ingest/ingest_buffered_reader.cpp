#include "rtmp_server/ingest/ingest_buffered_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvolin::ingest {

namespace asio = boost::asio;

asio::awaitable<void> IngestBufferedReader::fill(std::size_t n) {
    if (buffered() >= n) co_return;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (kCapacity - begin_ < n) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    while (buffered() < n) {
        const std::size_t got = co_await socket_.async_read_some(
            asio::buffer(buffer_.data() + end_, kCapacity - end_), asio::use_awaitable);
        end_ += got;
        received_ += got;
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
            const std::size_t got =
                co_await socket_.async_read_some(asio::buffer(rest.data(), rest.size()), asio::use_awaitable);
            received_ += got;
            rest = rest.subspan(got);
        }
        co_return;
    }
    co_await fill(rest.size());
    std::memcpy(rest.data(), take(rest.size()), rest.size());
}

}  // namespace tarvolin::ingest
