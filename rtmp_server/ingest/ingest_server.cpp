#include "rtmp_server/ingest/ingest_server.hpp"

#include <algorithm>
#include <chrono>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/no_inherit.hpp"
#include "common/clock.hpp"
#include "common/logging.hpp"

namespace tarvolin::ingest {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The four traffic counters of `from` added to `to`.
void add_traffic(wire::ConnectionStats& to, const wire::ConnectionStats& from) {
    to.packets_received += from.packets_received;
    to.packets_sent += from.packets_sent;
    to.bytes_received += from.bytes_received;
    to.bytes_sent += from.bytes_sent;
}

}  // namespace

// Everything the server's coroutines share. The loop is single-threaded and
// none of the bookkeeping steps suspends, so no lock is needed.
struct IngestServer::State : std::enable_shared_from_this<State> {
    IngestConfig config;
    IngestCallbacks callbacks;
    IngestLimits limits;
    std::shared_ptr<IngestMemoryBudget> budget;
    bool at_capacity = false;  // the limit line has been logged
    std::uint64_t refused = 0;
    logging::Logger log = logging::get("rtmp_server");
    std::shared_ptr<tcp::acceptor> _listener;
    std::vector<std::shared_ptr<IngestConnection>> _connections;
    StreamIdCounter _stream_counter;
    wire::ConnectionStats _conn_stats;
    // Every connection whose task still runs, listed or not.
    std::list<std::shared_ptr<IngestConnection>> running;
    std::size_t open_sockets = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> close_waiters;

    State(IngestConfig c, IngestCallbacks cb, IngestLimits l)
        : config(std::move(c)),
          callbacks(std::move(cb)),
          limits(l),
          budget(std::make_shared<IngestMemoryBudget>(l.max_unfinished_bytes)) {}

    void admit(tcp::socket socket);
    bool make_room();
    void socket_closed();
    void _accumulate_conn_stats(const IngestConnection& conn);
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> listener);
    static asio::awaitable<void> _handle_client(std::shared_ptr<State> self,
                                                std::list<std::shared_ptr<IngestConnection>>::iterator entry);
    static asio::awaitable<void> _on_client_connect(std::weak_ptr<State> weak, IngestConnection& conn);
    static asio::awaitable<void> _on_client_disconnect(std::weak_ptr<State> weak, IngestConnection& conn);
};

IngestServer::IngestServer(IngestConfig config, IngestCallbacks callbacks, IngestLimits limits)
    : state_(std::make_shared<State>(std::move(config), std::move(callbacks), limits)) {}

IngestServer::~IngestServer() {
    // Tasks that outlive the server must not reach an owner that is going away.
    if (state_->_listener) {
        boost::system::error_code ignored;
        state_->_listener->close(ignored);
    }
    // Goes through running, not _connections, because stop() empties the latter while tasks may
    // still be finishing. Callbacks are disabled before close() so that closing cannot set one
    // off.
    for (const auto& conn : state_->running) {
        conn->disable_callbacks();
        conn->close();
    }
}

asio::awaitable<void> IngestServer::start() {
    const auto executor = co_await asio::this_coro::executor;
    // bind_host has to be a literal IPv4 or IPv6 address: make_address throws for a host name such
    // as localhost.
    const tcp::endpoint endpoint(asio::ip::make_address(state_->config.bind_host), state_->config.bind_port);
    auto listener = std::make_shared<tcp::acceptor>(executor);
    listener->open(endpoint.protocol());
    keep_from_child_processes(*listener);
#ifdef __linux__
    // Lets a restart bind at once while old connections linger in TIME_WAIT;
    // Linux still refuses a second listener on a port that is taken.
    listener->set_option(tcp::acceptor::reuse_address(true));
#endif
    listener->bind(endpoint);
    listener->listen();
    // Stored after bind and listen have succeeded, so a failed start leaves an earlier listener in
    // place.
    state_->_listener = listener;
    state_->log->info("RTMP server started on rtmp://{}:{}/{}", state_->config.bind_host, state_->config.bind_port,
                      state_->config.stream_app);
    asio::co_spawn(executor, State::accept_loop(state_, listener), asio::detached);
}


asio::awaitable<void> IngestServer::stop() {
    State& s = *state_;
    if (s._listener) {
        boost::system::error_code ignored;
        s._listener->close(ignored);
    }
    for (const auto& conn : s._connections) conn->close();
    // Clearing the list does not destroy the connections, since running still owns them until
    // their tasks end.
    s._connections.clear();
    if (s._listener) {
        const auto executor = co_await asio::this_coro::executor;
        while (s.open_sockets > 0) {
            // The expiry lies at the end of time, so this wait ends by cancellation: from
            // socket_closed when the last socket goes, or from a cancelled stop(). The tuple form
            // returns the error instead of throwing, which lets the timer leave close_waiters
            // first.
            auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
            s.close_waiters.push_back(timer);
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            std::erase(s.close_waiters, timer);
            const auto cancel = co_await asio::this_coro::cancellation_state;
            if (cancel.cancelled() != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
    }
    s.log->info("RTMP server stopped");
}

bool IngestServer::is_connected() const { return !state_->_connections.empty(); }

wire::ConnectionStats IngestServer::stats() const {
    const wire::ConnectionStats& period = state_->_conn_stats;
    wire::ConnectionStats out;
    add_traffic(out, period);
    out.start_time = period.start_time;
    out.is_connected = is_connected();
    out.client_ip = period.client_ip;
    for (const auto& conn : state_->_connections) {
        const wire::ConnectionStats& c = conn->stats();
        add_traffic(out, c);
        out.video_frames += c.video_frames;
        out.audio_frames += c.audio_frames;
    }
    return out;
}

std::uint64_t IngestServer::refused_connections() const { return state_->refused; }

std::size_t IngestServer::unfinished_bytes() const { return state_->budget->used(); }

const std::vector<std::shared_ptr<IngestConnection>>& IngestServer::_connections() const {
    return state_->_connections;
}

const IngestConfig& IngestServer::config() const { return state_->config; }

std::uint16_t IngestServer::local_port() const {
    if (!state_->_listener || !state_->_listener->is_open()) return 0;
    boost::system::error_code ec;
    const auto endpoint = state_->_listener->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

asio::awaitable<void> IngestServer::State::accept_loop(std::shared_ptr<State> self,
                                                       std::shared_ptr<tcp::acceptor> listener) {
    bool failing = false;
    for (;;) {
        auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
        // Looked at before a success is used, since an accept may have completed just as the
        // listener was closed; that socket is then closed by its destructor.
        if (!listener->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: log once, retry calmly.
            if (!failing) self->log->error("Accepting a publisher failed: {}", ec.message());
            failing = true;
            asio::steady_timer pause(listener->get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        failing = false;
        self->admit(std::move(socket));
    }
}

// At the connection limit the oldest connection that has not published, or
// sends no media, makes room (idle or junk peers cannot lock a publisher
// out); false when every open connection publishes media.
bool IngestServer::State::make_room() {
    const auto now = std::chrono::steady_clock::now();
    std::size_t open = 0;
    IngestConnection* oldest_idle = nullptr;
    for (const auto& conn : _connections) {
        if (!conn->is_open()) continue;
        ++open;
        if (!oldest_idle && !conn->sends_media(now)) oldest_idle = conn.get();
    }
    if (open < limits.max_connections) {
        if (open <= limits.max_connections / 2) at_capacity = false;
        return true;
    }
    if (!at_capacity) {
        at_capacity = true;
        log->warn("Publisher connection limit of {} reached: the oldest connection that has not published or sends "
                  "no media makes room, or a new one is refused",
                  limits.max_connections);
    }
    if (!oldest_idle) {
        ++refused;
        return false;
    }
    oldest_idle->close();
    return true;
}

void IngestServer::State::admit(tcp::socket socket) {
    boost::system::error_code ignored;
    if (!make_room()) {
        socket.close(ignored);
        return;
    }
    keep_from_child_processes(socket);
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    std::string stream_id = _stream_counter.next();

    IngestCallbacks for_connection = callbacks;
    std::weak_ptr<State> weak = weak_from_this();
    for_connection.on_connect = [weak](std::string, IngestConnection& conn) { return _on_client_connect(weak, conn); };
    for_connection.on_disconnect = [weak](std::string, IngestConnection& conn) {
        return _on_client_disconnect(weak, conn);
    };
    auto conn = std::make_shared<IngestConnection>(std::move(socket), std::move(for_connection), std::move(stream_id),
                                                   limits, budget);
    ++open_sockets;
    conn->set_close_listener([weak] {
        if (auto self = weak.lock()) self->socket_closed();
    });

    if (_connections.empty()) _conn_stats = wire::ConnectionStats{};
    _connections.push_back(conn);
    running.push_front(conn);
    asio::co_spawn(executor, _handle_client(shared_from_this(), running.begin()), asio::detached);
}

asio::awaitable<void> IngestServer::State::_handle_client(
    std::shared_ptr<State> self, std::list<std::shared_ptr<IngestConnection>>::iterator entry) {
    // An own reference, so the connection survives the removal of its list entry below.
    const std::shared_ptr<IngestConnection> conn = *entry;
    try {
        co_await conn->run();
    } catch (const std::exception&) {
        // Only a cancellation during clean-up leaves run(); the task ends.
    }
    conn->close();
    self->running.erase(entry);
}

void IngestServer::State::socket_closed() {
    if (open_sockets > 0) --open_sockets;
    if (open_sockets > 0) return;
    for (const auto& timer : close_waiters) timer->cancel();
}

void IngestServer::State::_accumulate_conn_stats(const IngestConnection& conn) {
    add_traffic(_conn_stats, conn.stats());
}

asio::awaitable<void> IngestServer::State::_on_client_connect(std::weak_ptr<State> weak, IngestConnection& conn) {
    // Empty once the state is gone; otherwise this reference holds the state while the owner's
    // callback is awaited.
    const std::shared_ptr<State> self = weak.lock();
    if (!self) co_return;
    self->_conn_stats.start_time = system_clock().wall_seconds();
    self->_conn_stats.client_ip = conn.stats().client_ip;
    if (self->callbacks.on_connect) co_await self->callbacks.on_connect(conn.stream_id(), conn);
}

asio::awaitable<void> IngestServer::State::_on_client_disconnect(std::weak_ptr<State> weak, IngestConnection& conn) {
    const std::shared_ptr<State> self = weak.lock();
    if (!self) co_return;
    // Finds nothing when stop() has already emptied the list; the traffic is added either way.
    std::erase_if(self->_connections, [&](const auto& listed) { return listed.get() == &conn; });
    self->_accumulate_conn_stats(conn);
    if (self->callbacks.on_disconnect) co_await self->callbacks.on_disconnect(conn.stream_id(), conn);
}

}  // namespace tarvolin::ingest
