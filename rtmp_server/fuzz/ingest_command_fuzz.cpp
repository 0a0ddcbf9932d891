// Fuzzes the ingest's AMF0 command handling (connect, publish, createStream
// and the rest) from the outside: each input is the body of one command
// message sent over a loopback socket to a live IngestConnection, followed by
// a createStream whose answer marks the end of its handling. It exercises
// the command name, transaction id and publishing name readers wherever they
// live, and the answers written. Beyond memory safety: no command body ends
// the connection or keeps it from answering the next command.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/logging.hpp"
#include "rtmp_server/wire/byte_order.hpp"
#include "rtmp_server/ingest/ingest_connection.hpp"
#include "rtmp_server/relay/relay_chunk_reader.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"

using namespace tarvolin;
using namespace tarvolin::ingest;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr double kSentinelTxn = 424242;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "ingest_command_fuzz: %s\n", what);
    std::abort();
}

// A command message on chunk stream 3 in chunks of 128 (the publisher's size).
Bytes command_message(ByteView body) {
    Bytes out{0x03, 0, 0, 0, static_cast<Byte>(body.size() >> 16), static_cast<Byte>(body.size() >> 8),
              static_cast<Byte>(body.size()), wire::RtmpConstants::MSG_COMMAND_AMF0, 0, 0, 0, 0};
    for (std::size_t at = 0; at < body.size(); at += 128) {
        if (at > 0) out.push_back(0xC3);
        out.insert(out.end(), body.begin() + static_cast<long>(at),
                   body.begin() + static_cast<long>(std::min(body.size(), at + 128)));
    }
    return out;
}

Bytes sentinel_body() {
    Bytes body{0x02, 0x00, 12};
    for (char c : std::string("createStream")) body.push_back(static_cast<Byte>(c));
    body.push_back(0x00);
    Byte txn[8];
    wire::put_be_double(txn, kSentinelTxn);
    body.insert(body.end(), txn, txn + 8);
    body.push_back(0x05);
    return body;
}

class Session {
public:
    Session() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), client_(io_) {
        client_.connect(acceptor_.local_endpoint());
        tcp::socket accepted = acceptor_.accept();
        IngestLimits limits;
        limits.handshake_timeout = limits.idle_timeout = std::chrono::hours(24);
        connection_ = std::make_shared<IngestConnection>(std::move(accepted), IngestCallbacks{}, "stream_1", limits);
        asio::co_spawn(io_, connection_->run(), asio::detached);
        client_.non_blocking(true);
        Bytes c0c1(1 + wire::RtmpConstants::RTMP_HANDSHAKE_SIZE, 0x03);
        send(c0c1);
        receive_exactly(1 + 2 * wire::RtmpConstants::RTMP_HANDSHAKE_SIZE);
        send(Bytes(wire::RtmpConstants::RTMP_HANDSHAKE_SIZE, 0x00));
    }

    bool alive() const { return alive_; }

    // Sends one command and the sentinel; true once the sentinel is answered.
    bool exchange(ByteView body) {
        Bytes out = command_message(body);
        const Bytes sentinel = command_message(sentinel_body());
        out.insert(out.end(), sentinel.begin(), sentinel.end());
        send(out);
        answered_ = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (alive_ && !answered_ && std::chrono::steady_clock::now() < deadline) pump();
        return answered_;
    }

private:
    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (alive_ && done < bytes.size()) {
            boost::system::error_code ec;
            done += client_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
            if (ec && ec != asio::error::would_block) alive_ = false;
            io_.poll();
        }
    }

    void receive_exactly(std::size_t n) {
        Bytes got(n);
        std::size_t done = 0;
        while (alive_ && done < n) {
            if (io_.poll() == 0) io_.run_one_for(std::chrono::milliseconds(1));
            boost::system::error_code ec;
            done += client_.read_some(asio::buffer(got.data() + done, n - done), ec);
            if (ec && ec != asio::error::would_block) alive_ = false;
        }
    }

    // Runs the server a little and reads what it wrote.
    void pump() {
        if (io_.poll() == 0) io_.run_one_for(std::chrono::milliseconds(1));
        std::array<Byte, 16 * 1024> buffer;
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = client_.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::would_block) return;
            if (ec) {
                alive_ = false;
                return;
            }
            reader_.feed({buffer.data(), n}, [&](relay::RelayChunkReader::Message&& m) { on_message(m); });
        }
    }

    void on_message(const relay::RelayChunkReader::Message& m) {
        if (m.type == wire::RtmpConstants::MSG_SET_CHUNK_SIZE) {
            const auto change = wire::received_chunk_size(m.body, reader_.chunk_size(),
                                                          wire::ChunkReadPolicy::for_side(wire::Side::relay));
            if (change.applied) reader_.set_chunk_size(change.size);
        }
        if (m.type != wire::RtmpConstants::MSG_COMMAND_AMF0) return;
        Byte txn[8];
        wire::put_be_double(txn, kSentinelTxn);
        // The sentinel's _result carries its transaction id right after "_result".
        if (m.body.size() >= 19 && std::memcmp(m.body.data() + 11, txn, 8) == 0) answered_ = true;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket client_;
    std::shared_ptr<IngestConnection> connection_;
    relay::RelayChunkReader reader_;
    bool alive_ = true;
    bool answered_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every log line is formatted (and so fuzzed too); no sink writes it.
    logging::set_level(spdlog::level::debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<Session> session;
    if (!session || !session->alive()) session = std::make_unique<Session>();
    require(session->exchange({data, std::min<std::size_t>(size, 0xFFFFFF)}),
            "a command body ended the connection or kept the next command from being answered");
    return 0;
}
