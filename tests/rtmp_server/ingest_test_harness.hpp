#pragma once
// Shared pieces of the ingest tests: the event loop on a thread of its own,
// a recorder for the six callbacks, a blocking scripted RTMP publisher over a
// real loopback socket, and a tiny AMF0 writer that is independent of the
// code under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/bytes.hpp"
#include "rtmp_server/ingest/ingest_callbacks.hpp"
#include "rtmp_server/ingest/ingest_connection.hpp"
#include "support/hex.hpp"
#include "support/loop_thread.hpp"
#include "support/process.hpp"

namespace tarvolin::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- bytes

inline Bytes hex(std::string_view text) { return test::from_hex(text); }
using test::cat;


// AMF0 as a publisher writes it.
namespace amf {
// Marker 0x02, a 16-bit big-endian length, then the bytes: "live" gives 02 00 04 6c 69 76 65. The
// length field limits s to 65535 bytes.
inline Bytes str(std::string_view s) {
    Bytes out{0x02, static_cast<Byte>(s.size() >> 8), static_cast<Byte>(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}
inline Bytes num(double d) {
    Bytes out{0x00};
    // The IEEE 754 bits go out highest byte first, so 1.0 becomes 00 3f f0 followed by six zero
    // bytes.
    const auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<Byte>(bits >> (8 * i)));
    return out;
}
inline Bytes boolean(bool b) { return {0x01, static_cast<Byte>(b ? 1 : 0)}; }
inline Bytes null() { return {0x05}; }
// Property names carry a length but no type marker, which is the difference from str().
inline Bytes key(std::string_view name) {
    Bytes out{static_cast<Byte>(name.size() >> 8), static_cast<Byte>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    return out;
}
// An empty name followed by the end marker 0x09 closes an object or array.
inline Bytes end() { return {0x00, 0x00, 0x09}; }
// An object of (name, encoded value) pairs.
inline Bytes object(std::initializer_list<std::pair<std::string_view, Bytes>> props) {
    Bytes out{0x03};
    for (const auto& [name, value] : props) out = cat({out, key(name), value});
    return cat({out, end()});
}
// The count is written as given, not taken from props, so a test can announce a number that
// differs from the content or leave the end marker off.
inline Bytes ecma(std::uint32_t count, std::initializer_list<std::pair<std::string_view, Bytes>> props,
                  bool with_end = true) {
    Bytes out{0x08, static_cast<Byte>(count >> 24), static_cast<Byte>(count >> 16), static_cast<Byte>(count >> 8),
              static_cast<Byte>(count)};
    for (const auto& [name, value] : props) out = cat({out, key(name), value});
    return with_end ? cat({out, end()}) : out;
}
}  // namespace amf

// A whole message in format 0 on `csid`, cut at `chunk_size` with format 3
// continuations (extended timestamp repeated, as publishers do).
inline Bytes chunked(std::uint32_t csid, std::uint8_t type, std::uint32_t msg_stream, std::uint32_t timestamp,
                     const Bytes& body, std::size_t chunk_size = 128) {
    // The basic header takes one byte for ids below 64, two up to 319 and three from 320 on, where
    // id - 64 is stored low byte first. Id 320 in format 0 gives 256, hence 01 00 01.
    auto basic = [&](int fmt) {
        Bytes b;
        if (csid < 64) {
            b.push_back(static_cast<Byte>((fmt << 6) | csid));
        } else if (csid < 320) {
            b = {static_cast<Byte>(fmt << 6), static_cast<Byte>(csid - 64)};
        } else {
            b = {static_cast<Byte>((fmt << 6) | 1), static_cast<Byte>((csid - 64) & 0xFF),
                 static_cast<Byte>((csid - 64) >> 8)};
        }
        return b;
    };
    // 0xFFFFFF in the 24-bit field announces an extended timestamp, so a timestamp of exactly that
    // value must use the long form as well.
    const bool extended = timestamp >= 0xFFFFFF;
    const std::uint32_t field = extended ? 0xFFFFFF : timestamp;
    const Bytes ext{static_cast<Byte>(timestamp >> 24), static_cast<Byte>(timestamp >> 16),
                    static_cast<Byte>(timestamp >> 8), static_cast<Byte>(timestamp)};
    Bytes out = basic(0);
    // Timestamp and length are big-endian, but the message stream id is little-endian.
    const Bytes header{static_cast<Byte>(field >> 16), static_cast<Byte>(field >> 8), static_cast<Byte>(field),
                       static_cast<Byte>(body.size() >> 16), static_cast<Byte>(body.size() >> 8),
                       static_cast<Byte>(body.size()), type,
                       static_cast<Byte>(msg_stream), static_cast<Byte>(msg_stream >> 8),
                       static_cast<Byte>(msg_stream >> 16), static_cast<Byte>(msg_stream >> 24)};
    out = cat({out, header});
    if (extended) out = cat({out, ext});
    // 300 bytes at size 128 become pieces of 128, 128 and 44, the last two each led by a format 3
    // header, c6 on chunk stream 6. An empty body skips the loop and leaves just the header.
    for (std::size_t offset = 0; offset < body.size(); offset += chunk_size) {
        if (offset > 0) {
            out = cat({out, basic(3)});
            if (extended) out = cat({out, ext});
        }
        const std::size_t n = std::min(chunk_size, body.size() - offset);
        out.insert(out.end(), body.begin() + static_cast<long>(offset), body.begin() + static_cast<long>(offset + n));
    }
    return out;
}

// The default for rest is a single AMF0 null, filling the command object's place for commands that
// have none.
inline Bytes command(std::string_view name, double txn, std::initializer_list<Bytes> rest = {Bytes{0x05}}) {
    Bytes body = cat({amf::str(name), amf::num(txn)});
    for (const auto& r : rest) body = cat({body, r});
    return body;
}

// ---------------------------------------------------------------- callbacks

struct Event {
    std::string kind;  // video, audio, metadata, key, connect, disconnect
    std::string stream_id;
    std::string key;
    SharedBytes payload;
    std::uint32_t timestamp = 0;
};

class Recorder {
public:
    static constexpr const char* kErrorText = "connection to the owner closed";

    // Kinds whose callback throws kErrorText after recording.
    void set_throw_on(std::set<std::string> kinds) {
        std::lock_guard lock(mutex_);
        throw_on_ = std::move(kinds);
    }

    ingest::IngestCallbacks callbacks() {
        ingest::IngestCallbacks cb;
        auto message = [this](const char* kind) {
            return [this, kind](std::string id, SharedBytes payload, std::uint32_t ts) -> asio::awaitable<void> {
                record({kind, std::move(id), {}, std::move(payload), ts});
                co_return;
            };
        };
        cb.on_video = message("video");
        cb.on_audio = message("audio");
        cb.on_metadata = message("metadata");
        cb.on_stream_key = [this](std::string id, std::string key) -> asio::awaitable<void> {
            record({"key", std::move(id), std::move(key), nullptr, 0});
            co_return;
        };
        auto connection = [this](const char* kind) {
            return [this, kind](std::string id, ingest::IngestConnection&) -> asio::awaitable<void> {
                record({kind, std::move(id), {}, nullptr, 0});
                co_return;
            };
        };
        cb.on_connect = connection("connect");
        cb.on_disconnect = connection("disconnect");
        return cb;
    }

    // Returns a copy, so callers can walk it without the lock while more events arrive.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> of(const std::string& kind) const {
        std::vector<Event> out;
        for (auto& e : events()) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.kind);
        return out;
    }
    // Events recorded before the call count too. The predicate runs with the mutex held, so it
    // must use the vector it is given and not call other methods of the recorder, which would lock
    // again. False means the time ran out.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }
    // Counts from the recorder's creation, and n is a minimum: to wait for one more event, pass
    // the earlier count plus one.
    bool wait_count(const std::string& kind, std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return wait_for(
            [&](const std::vector<Event>& all) {
                std::size_t c = 0;
                for (auto& e : all) c += e.kind == kind;
                return c >= n;
            },
            timeout);
    }

private:
    void record(Event e) {
        bool fail = false;
        {
            std::lock_guard lock(mutex_);
            fail = throw_on_.count(e.kind) > 0;
            events_.push_back(std::move(e));
        }
        // Waiters are told before the throw, so an event whose callback fails is still seen. The
        // exception then passes through the coroutine to whoever awaits it.
        changed_.notify_all();
        if (fail) throw std::runtime_error(kErrorText);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::set<std::string> throw_on_;
};

// ---------------------------------------------------------------- publisher

// A message the server wrote, read back from its chunks.
struct ServerMessage {
    std::uint8_t type = 0;
    std::uint32_t stream_id = 0;
    Bytes body;
};

// Owns one socket descriptor and is not copyable, since two owners would close the same
// descriptor. Failures are reported as exceptions, which also end a publishing thread's loop.
class ScriptedClient {
public:
    explicit ScriptedClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor that throws runs no destructor, so the descriptor has to be closed here.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to the ingest server");
        }
        // Without TCP_NODELAY, small writes could be held back and merged, which would upset tests
        // that send a message in parts.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~ScriptedClient() { close(); }
    ScriptedClient(const ScriptedClient&) = delete;
    ScriptedClient& operator=(const ScriptedClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        // The -1 makes a second close() harmless, such as the destructor's after an explicit one.
        fd_ = -1;
    }
    // Closes with RST instead of FIN.
    void reset() {
        // Lingering switched on with zero seconds makes close() drop unsent data and reset the
        // connection.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    // The server sees this port as the client's, so tests build the expected address from it. Ask
    // before close(), which gives up the descriptor.
    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns writing to a closed peer into an error; otherwise SIGPIPE would
            // kill the test process. A call may take part of the data, hence the loop.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // Exactly n bytes, or throws on time-out or end of stream.
    Bytes read(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        Bytes out(n);
        std::size_t done = 0;
        // One deadline covers the whole read, so a slow trickle of bytes can't extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (done < n) {
            if (!wait_readable(deadline)) throw std::runtime_error("read timed out");
            const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got <= 0) throw std::runtime_error("connection ended");
            done += static_cast<std::size_t>(got);
        }
        return out;
    }

    // True when nothing arrives within `quiet`.
    bool silent_for(std::chrono::milliseconds quiet) {
        pollfd p{fd_, POLLIN, 0};
        // The end of the stream also makes the socket readable, so a closing server does not count
        // as silent.
        return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

    // True when the server closes the connection within the time.
    bool wait_closed(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Byte b;
        // Bytes still queued are read and thrown away until recv reports the end. A reset counts
        // as closed too.
        while (wait_readable(deadline)) {
            const ssize_t got = ::recv(fd_, &b, 1, 0);
            if (got <= 0) return true;
        }
        return false;
    }

    // C0, C1, then S0+S1+S2 read, then C2; returns the 3073 bytes received.
    Bytes handshake(Byte version = 3) {
        Bytes c0c1(1 + 1536);
        c0c1[0] = version;
        // Fills all of C1, its first eight bytes included, with a varying pattern: 10, 17, 24 and
        // so on, modulo 256.
        for (std::size_t i = 1; i < c0c1.size(); ++i) c0c1[i] = static_cast<Byte>(i * 7 + 3);
        send(c0c1);
        Bytes answer = read(1 + 1536 + 1536);
        // C2 is a constant filler and not an echo of S1, so connecting this way relies on the
        // server not comparing the two.
        send(Bytes(1536, 0x5A));
        return answer;
    }

    void send_message(std::uint32_t csid, std::uint8_t type, std::uint32_t msg_stream, std::uint32_t timestamp,
                      const Bytes& body) {
        send(chunked(csid, type, msg_stream, timestamp, body, chunk_size_));
    }
    void send_command(const Bytes& body) { send_message(3, 20, 0, 0, body); }
    // Announces a new chunk size for what this client writes afterwards.
    void set_chunk_size(std::uint32_t size) {
        send_message(2, 1, 0, 0, {static_cast<Byte>(size >> 24), static_cast<Byte>(size >> 16),
                                  static_cast<Byte>(size >> 8), static_cast<Byte>(size)});
        // Switched after sending, because the announcement itself still travels at the old size.
        chunk_size_ = size;
    }

    // One message the server wrote (format 0 on chunk stream 2, format 3
    // continuations at the server's chunk size, which its Set Chunk Size changes).
    ServerMessage read_message() {
        // One basic header byte and eleven of message header. This leaves no place for an extended
        // timestamp, so the server's timestamps must stay below 0xFFFFFF.
        const Bytes header = read(12);
        if (header[0] != 0x02) throw std::runtime_error("unexpected basic header");
        ServerMessage msg;
        const std::size_t length = (std::size_t{header[4]} << 16) | (std::size_t{header[5]} << 8) | header[6];
        msg.type = header[7];
        msg.stream_id = header[8] | (header[9] << 8) | (header[10] << 16) | (std::uint32_t{header[11]} << 24);
        while (msg.body.size() < length) {
            // The first piece follows the header directly; each later one is led by 0xC2, format 3
            // on chunk stream 2.
            if (!msg.body.empty() && read(1)[0] != 0xC2) throw std::runtime_error("unexpected continuation");
            const Bytes piece = read(std::min<std::size_t>(server_chunk_size_, length - msg.body.size()));
            msg.body.insert(msg.body.end(), piece.begin(), piece.end());
        }
        // Type 1 is Set Chunk Size, and it takes effect from the next message: 00 00 10 00 makes
        // that 4096. Skipping a reply unread would therefore lose the framing.
        if (msg.type == 1 && msg.body.size() == 4) {
            server_chunk_size_ = (std::uint32_t{msg.body[0]} << 24) | (msg.body[1] << 16) | (msg.body[2] << 8) |
                                 msg.body[3];
        }
        return msg;
    }

    // connect, createStream and publish with their replies read.
    void publish(const std::string& key = "test-key") {
        send_command(command("connect", 1, {amf::object({{"app", amf::str("live")}})}));
        // The number of reads must match the server's replies. One too many waits until read()
        // times out and throws; one too few leaves a reply for the next read_message() to pick up.
        for (int i = 0; i < 5; ++i) read_message();
        send_command(command("createStream", 2));
        read_message();
        send_command(command("publish", 3, {amf::null(), amf::str(key), amf::str("live")}));
        read_message();
        read_message();
    }

private:
    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Handled before poll(), to which a negative time would mean waiting forever.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    int fd_ = -1;
    std::uint32_t chunk_size_ = 128;
    // Each direction has its own size, and both start at the protocol's default of 128.
    std::uint32_t server_chunk_size_ = 128;
};

}  // namespace tarvolin::testing

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "rtmp_server/ingest/ingest_server.hpp"

namespace tarvolin::testing {

// An IngestServer on an ephemeral loopback port, its callbacks recorded.
class IngestServerTest : public ::testing::Test {
protected:
    void start_server() {
        start_server(ingest::IngestLimits{});
    }
    void start_server(ingest::IngestLimits limits) {
        ingest::IngestConfig config;
        config.bind_port = 0;
        server = std::make_unique<ingest::IngestServer>(config, recorder.callbacks(), limits);
        loop.await(server->start());
        port = loop.call([&] { return server->local_port(); });
    }

    // A publisher that has completed the handshake and is reported connected.
    std::unique_ptr<ScriptedClient> connected_client() {
        auto client = std::make_unique<ScriptedClient>(port);
        // Taken before the handshake, so the wait below is for this client's event and not an
        // earlier one. With two connects recorded, it waits for the third.
        const std::size_t before = recorder.of("connect").size();
        client->handshake();
        // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void
        // function.
        EXPECT_TRUE(recorder.wait_count("connect", before + 1));
        return client;
    }

    // The order matters: stop() and the destruction both run through the loop, so the loop has to
    // stop last. A test may have destroyed the server already, hence the check.
    void TearDown() override {
        if (server) {
            loop.await(server->stop());
            loop.call([&] { server.reset(); });
        }
        loop.stop();
    }

    // Log lines are written while the loop runs on, so a single look could come too early.
    bool log_eventually(const std::string& message, std::chrono::milliseconds timeout = 5s) {
        return eventually([&] { return logs.contains(message); }, timeout);
    }

    logging::LogCapture logs;
    Recorder recorder;
    LoopThread loop;
    std::unique_ptr<ingest::IngestServer> server;
    std::uint16_t port = 0;
};

}  // namespace tarvolin::testing
