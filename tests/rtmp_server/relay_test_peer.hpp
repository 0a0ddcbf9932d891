#pragma once
// A scripted RTMP server on loopback for the relay's tests: it runs on the
// test's io_context, answers (or refuses, or ignores) each step of the
// publishing sequence as its script says, and records every message the
// relay sent together with the exact bytes it took on the wire. Optionally
// speaks TLS with a certificate the test provides.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/wire/amf0_replies.hpp"
#include "rtmp_server/wire/byte_order.hpp"
#include "rtmp_server/wire/rtmp_chunk_stream.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "rtmp_server/wire/rtmp_handshake.hpp"
#include "support/hex.hpp"

namespace tarvolin::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct PeerScript {
    enum class Handshake { normal, silent, close_after_s1 };
    Handshake handshake = Handshake::normal;
    // Raw bytes sent right after the handshake (control messages, odd chunks).
    std::vector<Bytes> after_handshake;
    // "_result", "_error", or empty for no answer.
    std::string connect_reply = "_result";
    bool answer_release_and_fcpublish = false;
    // createStream: answered with this stream id; none: no answer.
    std::optional<double> create_stream_id = 1.0;
    bool create_stream_error = false;
    // publish: the onStatus information object; none: no answer.
    std::optional<wire::amf0::Object> publish_status = wire::amf0::Object{
        {"level", "status"}, {"code", "NetStream.Publish.Start"}, {"description", "Publishing started."}};
    bool publish_error_reply = false;  // "_error" for publish instead
    // Hangs up on publish, after the status when there is one (as nginx's
    // "deny publish" does).
    bool close_on_publish = false;
    // Chunk size of the server's replies (announce it in after_handshake).
    std::uint32_t reply_chunk_size = 128;
};

// One message the relay sent and the bytes it took on the wire.
struct PeerMessage {
    wire::ChunkMessage message;
    // Everything read since the previous message was completed. Chunks of another message that
    // arrived in between are therefore included, and on a TLS connection these are the decrypted
    // bytes.
    Bytes wire;
    std::string name;  // command name, for type 20
};


inline Bytes command_message(const Bytes& body, std::uint32_t stream_id = 0, std::uint32_t chunk_size = 128) {
    return wire::FramedMessage({.csid = 3, .type = wire::RtmpConstants::MSG_COMMAND_AMF0, .stream_id = stream_id}, body,
                               chunk_size)
        .to_bytes();
}

inline Bytes error_body(double txn, const std::string& code, const std::string& description) {
    Bytes b;
    wire::amf0::append_string(b, "_error");
    wire::amf0::append_number(b, txn);
    wire::amf0::append_null(b);
    wire::amf0::append_object(b, wire::amf0::Object{{"level", "error"}, {"code", code}, {"description", description}});
    return b;
}

class ScriptedRtmpServer {
public:
    struct Tls {
        std::filesystem::path cert, key;
    };

    // A port of 0 lets the system pick a free one, which port() then reports. The address must be
    // IPv4 because the acceptor is opened for v4 only. A certificate, key or bind error throws
    // from here.
    ScriptedRtmpServer(asio::any_io_executor ex, PeerScript script, std::optional<Tls> tls = std::nullopt,
                       const char* bind_address = "127.0.0.1", unsigned short port = 0)
        : state_(std::make_shared<State>(ex, std::move(script))), address_(bind_address) {
        if (tls) {
            state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            state_->tls->use_certificate_chain_file(tls->cert.string());
            state_->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
        }
        state_->acceptor.open(tcp::v4());
        // Lets a test bind a port number again while connections of an earlier server on it still
        // linger in TIME_WAIT.
        state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        state_->acceptor.bind({asio::ip::make_address(bind_address), port});
        // Listening starts before the constructor returns, so a relay may connect at once; the
        // connection waits in the backlog until the accept loop gets to run.
        state_->acceptor.listen();
        asio::co_spawn(ex, accept_loop(state_), asio::detached);
    }
    // The coroutines hold the State through their own shared_ptr and may outlive this object.
    // Closing the sockets makes their pending operations fail, which lets them finish.
    ~ScriptedRtmpServer() { state_->shutdown(); }

    // Asks the open acceptor and throws once it is closed, so read port() or url() before calling
    // close_listener().
    unsigned short port() const { return state_->acceptor.local_endpoint().port(); }
    std::string url(const std::string& app = "live") const {
        return std::string(state_->tls ? "rtmps" : "rtmp") + "://" + address_ + ":" + std::to_string(port()) + "/" + app;
    }

    PeerScript& script() { return state_->script; }
    const std::vector<PeerMessage>& messages() const { return state_->messages; }
    std::vector<PeerMessage> messages_of_type(std::uint8_t type) const {
        std::vector<PeerMessage> out;
        for (const auto& m : state_->messages)
            if (m.message.header.type == type) out.push_back(m);
        return out;
    }
    // Finds the first message with that name. The pointer goes into the message vector and may
    // dangle as soon as another message is recorded, so don't keep it across a wait.
    const PeerMessage* command(const std::string& name) const {
        for (const auto& m : state_->messages)
            if (m.name == name) return &m;
        return nullptr;
    }
    std::vector<std::string> command_names() const {
        std::vector<std::string> out;
        for (const auto& m : state_->messages)
            if (!m.name.empty()) out.push_back(m.name);
        return out;
    }
    // Every byte the relay sent after the handshake, in order.
    const Bytes& raw() const { return state_->raw; }
    int connections() const { return state_->connections; }
    // Also true after drop(), since any failed read in the message loop sets it. A new connection
    // sets it back to false when its session starts.
    bool client_closed() const { return state_->client_closed; }

    // Sends raw bytes to the connected relay.
    void send(Bytes bytes) { state_->send(std::move(bytes)); }
    // Closes the relay's connection (a crashed target).
    void drop() { state_->close_client(); }
    // Stops reading from the relay (a stuck target): its send buffer fills.
    void stop_reading() { state_->reading = false; }
    // Stops accepting (closes the listener).
    void close_listener() {
        boost::system::error_code ec;
        state_->acceptor.close(ec);
    }

private:
    struct State : std::enable_shared_from_this<State> {
        State(asio::any_io_executor ex, PeerScript s) : executor(ex), acceptor(ex), script(std::move(s)) {}

        asio::any_io_executor executor;
        tcp::acceptor acceptor;
        PeerScript script;
        std::unique_ptr<asio::ssl::context> tls;
        std::vector<PeerMessage> messages;
        Bytes raw;
        int connections = 0;
        bool client_closed = false;
        // Checked before each read, so a read already under way when stop_reading() is called
        // still delivers its bytes. Nothing sets it back to true, and later connections stay
        // unread too.
        bool reading = true;
        bool stopped = false;
        // The current client's writer.
        std::function<void(Bytes)> writer;
        // The writer and closer belong to the connection whose session started last; an
        // overlapping second connection takes send() and drop() away from the first.
        std::function<void()> closer;

        void send(Bytes b) {
            if (writer) writer(std::move(b));
        }
        void close_client() {
            if (closer) closer();
        }
        void shutdown() {
            // Must be set before the acceptor closes: an accept that had already succeeded but not
            // yet resumed reports no error, and only this flag makes the loop drop that socket.
            stopped = true;
            boost::system::error_code ec;
            acceptor.close(ec);
            close_client();
            // The writer holds the state; let the cycle go.
            writer = nullptr;
            closer = nullptr;
        }
    };

    // Takes the shared_ptr by value so that the coroutine frame keeps the State alive. Sessions
    // are spawned and not awaited, which leaves the loop free for a reconnecting relay while an
    // old session is still open.
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || st->stopped) co_return;
            ++st->connections;
            if (st->tls) {
                auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *st->tls);
                asio::co_spawn(st->executor, tls_session(st, stream), asio::detached);
            } else {
                auto stream = std::make_shared<tcp::socket>(std::move(socket));
                asio::co_spawn(st->executor, session(st, stream, stream.get()), asio::detached);
            }
        }
    }

    static asio::awaitable<void> tls_session(std::shared_ptr<State> st,
                                             std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
        boost::system::error_code ec;
        // Installed before the handshake so that drop() or shutdown() can end a relay that stalls
        // in it. session() replaces it afterwards.
        st->closer = [stream] {
            boost::system::error_code e;
            stream->lowest_layer().close(e);
        };
        co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await session(st, stream, stream.get());
    }

    template <class Stream>
    static asio::awaitable<void> session(std::shared_ptr<State> st, std::shared_ptr<void> keep, Stream* stream) {
        auto& lowest = stream->lowest_layer();
        st->client_closed = false;
        st->closer = [keep, &lowest] {
            boost::system::error_code e;
            lowest.close(e);
        };
        auto outbox = std::make_shared<std::deque<Bytes>>();
        auto writing = std::make_shared<bool>(false);
        st->writer = [st, keep, stream, outbox, writing](Bytes b) {
            outbox->push_back(std::move(b));
            if (*writing) return;
            *writing = true;
            asio::co_spawn(
                st->executor,
                [keep, stream, outbox, writing]() -> asio::awaitable<void> {
                    while (!outbox->empty()) {
                        boost::system::error_code e;
                        co_await asio::async_write(*stream, asio::buffer(outbox->front()),
                                                   asio::redirect_error(asio::use_awaitable, e));
                        outbox->pop_front();
                        if (e) break;
                    }
                    outbox->clear();
                    *writing = false;
                },
                asio::detached);
        };
        boost::system::error_code ec;
        if (st->script.handshake == PeerScript::Handshake::silent) {
            Bytes sink(4096);
            while (!ec) co_await stream->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            st->client_closed = true;
            co_return;
        }
        Bytes c0c1(1 + wire::RtmpConstants::RTMP_HANDSHAKE_SIZE);
        co_await asio::async_read(*stream, asio::buffer(c0c1), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        st->send(wire::make_s0_s1());
        if (st->script.handshake == PeerScript::Handshake::close_after_s1) {
            // Takes C2 first, so the close is a clean end of stream.
            Bytes c2(wire::RtmpConstants::RTMP_HANDSHAKE_SIZE);
            co_await asio::async_read(*stream, asio::buffer(c2), asio::redirect_error(asio::use_awaitable, ec));
            st->close_client();
            st->client_closed = true;
            co_return;
        }
        st->send(wire::make_s2(ByteView(c0c1).subspan(1)));
        Bytes c2(wire::RtmpConstants::RTMP_HANDSHAKE_SIZE);
        co_await asio::async_read(*stream, asio::buffer(c2), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        for (const auto& b : st->script.after_handshake) st->send(b);

        wire::ChunkDemuxer demux(wire::Side::ingest);
        Bytes pending;
        std::size_t message_start = st->raw.size();
        Bytes buffer(64 * 1024);
        for (;;) {
            while (!st->reading) {
                asio::steady_timer t(st->executor);
                t.expires_after(std::chrono::milliseconds(20));
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!lowest.is_open()) break;
            }
            const std::size_t n = co_await stream->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            st->raw.insert(st->raw.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            std::size_t pending_start = st->raw.size() - pending.size();
            for (;;) {
                std::size_t used = 0;
                auto m = demux.next_message(pending, used);
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
                pending_start += used;
                if (!m) break;
                PeerMessage pm{std::move(*m), Bytes(st->raw.begin() + static_cast<std::ptrdiff_t>(message_start),
                                                    st->raw.begin() + static_cast<std::ptrdiff_t>(pending_start)),
                               ""};
                message_start = pending_start;
                act(*st, demux, pm);
                st->messages.push_back(std::move(pm));
            }
        }
        st->client_closed = true;
    }

    static void act(State& st, wire::ChunkDemuxer& demux, PeerMessage& pm) {
        const auto& body = pm.message.body;
        const auto command_message = [&st](const Bytes& b, std::uint32_t msid = 0) {
            return test::command_message(b, msid, st.script.reply_chunk_size);
        };
        if (pm.message.header.type == wire::RtmpConstants::MSG_SET_CHUNK_SIZE && body.size() >= 4) {
            demux.set_chunk_size(wire::get_be32(body.data()));
            return;
        }
        if (pm.message.header.type != wire::RtmpConstants::MSG_COMMAND_AMF0) return;
        double txn = 0;
        try {
            wire::amf0::Reader r(body);
            pm.name = r.read_string_lenient();
            txn = r.read_number();
        } catch (const std::exception&) {
            return;
        }
        const auto& s = st.script;
        if (pm.name == "connect" && !s.connect_reply.empty()) {
            if (s.connect_reply == "_error") {
                st.send(command_message(error_body(txn, "NetConnection.Connect.Rejected", "Connection rejected")));
            } else {
                st.send(command_message(wire::amf0::result_body(
                    txn, wire::amf0::Object{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31.0}},
                    wire::amf0::Object{{"level", "status"},
                                       {"code", "NetConnection.Connect.Success"},
                                       {"description", "Connection succeeded."}})));
            }
        } else if ((pm.name == "releaseStream" || pm.name == "FCPublish") && s.answer_release_and_fcpublish) {
            st.send(command_message(wire::amf0::result_body(txn, std::nullopt, nullptr)));
        } else if (pm.name == "createStream") {
            if (s.create_stream_error) {
                st.send(command_message(error_body(txn, "NetStream.Failed", "No streams left")));
            } else if (s.create_stream_id) {
                st.send(command_message(wire::amf0::result_body(txn, std::nullopt, *s.create_stream_id)));
            }
        } else if (pm.name == "publish") {
            if (s.publish_error_reply) {
                st.send(command_message(error_body(0, "NetStream.Publish.Denied", "Publishing denied")));
            } else if (s.publish_status) {
                st.send(command_message(wire::amf0::status_body(*s.publish_status), pm.message.header.stream_id));
            }
            if (s.close_on_publish) {
                // Once the status is on its way.
                asio::co_spawn(
                    st.executor,
                    [state = st.shared_from_this()]() -> asio::awaitable<void> {
                        asio::steady_timer t(state->executor, std::chrono::milliseconds(5));
                        co_await t.async_wait(asio::use_awaitable);
                        state->close_client();
                    },
                    asio::detached);
            }
        }
    }

    std::shared_ptr<State> state_;
    std::string address_;
};

// Runs `body` as a coroutine on a fresh io_context until it finishes (or the
// limit passes, which fails the test).
template <class F>
void run_coro(F&& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        // Needed because a server's accept loop may still be pending, which would otherwise keep
        // run_for() busy up to the limit.
        io.stop();
    });
    io.run_for(limit);
    // Checked first, so that the test reports the coroutine's own exception.
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("test coroutine did not finish in time");
}

// Short handshake and reply waits, so cases that wait them out run quickly.
inline relay::RelayOptions quick_relay_options() {
    relay::RelayOptions o;
    o.timeouts.handshake_read = 0.3;
    o.timeouts.connect_reply = 0.3;
    o.timeouts.create_stream_reply = 0.2;
    o.timeouts.publish_first_reply = 0.1;
    o.timeouts.publish_reply = 0.2;
    o.timeouts.publish_confirm = 0.05;
    return o;
}

// Sleeps on the executor for `ms` milliseconds.
inline asio::awaitable<void> pause_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `done` on the executor until it holds or `limit` passes; returns
// whether it held. Pass a named lambda: a lambda temporary inside the
// co_await expression is not safe on g++ 12.
template <class Pred>
asio::awaitable<bool> until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await pause_ms(2);
    }
    co_return true;
}

}  // namespace tarvolin::test
