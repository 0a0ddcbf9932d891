#pragma once
// StreamController: the pipeline from each publisher to its target. It owns
// the ingest server, the HTTP application (filled by ControlApi), one delay
// buffer per stream and at most one relay per stream.
//
// Threads: everything here runs on the one event loop thread, except the
// buffers' release callbacks, which only post (stream id, frame) to the loop.
// A buffer's timed stop runs on a worker thread while the loop awaits it.
//
// Per stream, every message to its relay goes through one ordered send queue:
// the stored metadata and sequence headers of an opening or rebuild are queued
// before any frame, so nothing overtakes them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "ring_buffer/media_sync_buffer.hpp"
#include "server/controller/blocking_worker.hpp"
#include "server/controller/controller_config.hpp"
#include "server/controller/forward_timeline.hpp"
#include "server/controller/ordered_map.hpp"
#include "server/controller/relay_link.hpp"
#include "server/settings/settings_file.hpp"
#include "server/controller/status_report.hpp"

namespace boost::asio {
class io_context;
class cancellation_signal;
}  // namespace boost::asio

namespace tarvolin {

class HttpApp;
class IngestServer;
class IngestConnection;
struct AudioPlan;

// Test seams; the defaults are the real things.
struct ControllerSeams {
    RelayFactory relay_factory;  // empty: RelayForwarder
    const Clock* clock = nullptr;  // null: the system clock (buffers and wall times)
    DispatchMode buffer_dispatch = DispatchMode::own_thread;
    // The picture size an ingest connection has read; empty: ask the ingest server.
    std::function<std::optional<std::pair<int, int>>(const std::string& stream_id)> video_size;
};

class StreamController {
public:
    static constexpr const char* SETTINGS_FILE = settings::SETTINGS_FILE;

    // Reads the settings file once; opens no socket and needs no running loop.
    // A settings folder that cannot be made throws.
    explicit StreamController(boost::asio::io_context& io, ControllerConfig config = {},
                              ControllerSeams seams = {});
    // Expects `stop` to have been awaited (or never started).
    ~StreamController();
    StreamController(const StreamController&) = delete;
    StreamController& operator=(const StreamController&) = delete;

    // Returns once the ingest listener accepts. Throws std::runtime_error with
    // the reason when it cannot listen; the controller then stays stopped and
    // a later `start` tries again. Nothing when already running.
    boost::asio::awaitable<void> start();
    // Stops the ingest server, cancels relay openings and rebuilds, stops every
    // buffer and disconnects every relay. Allowed at any time, more than once.
    boost::asio::awaitable<void> stop();

    // Delay and mode control (called by the control API).
    void _change_delay(std::int64_t delay_ms);
    void _goto_live();
    void _reset_session_counters();
    void _reset_relay_baselines();

    // Forwarding target and key, recomputed from the settings at each read.
    std::string _ingest_url() const;
    std::string _custom_rtmp_url() const;
    std::string _forward_server_url() const;
    std::string _forward_stream_key() const;
    bool _is_twitch_direct() const;

    // The ingest server's callbacks (public so tests can drive them).
    boost::asio::awaitable<void> _on_connected(std::string stream_id, std::string client_ip);
    boost::asio::awaitable<void> _on_key_received(std::string stream_id, std::string broadcast_key);
    boost::asio::awaitable<void> _on_disconnected(std::string stream_id);
    boost::asio::awaitable<void> _on_meta_received(std::string stream_id, SharedBytes data,
                                                   std::uint32_t timestamp);
    boost::asio::awaitable<void> _recv_video(std::string stream_id, SharedBytes data, std::uint32_t timestamp);
    boost::asio::awaitable<void> _recv_audio(std::string stream_id, SharedBytes data, std::uint32_t timestamp);

    // Where a buffer's release lands, on the loop thread.
    void _send_video(const std::string& stream_id, const PacketPtr& frame);
    void _send_audio(const std::string& stream_id, const PacketPtr& frame);

    MediaSyncBuffer& _get_or_create_stream_buffer(const std::string& stream_id);

    // The HTTP application run_server serves; empty until the controller's owner
    // fills it with ControlApi::install (the API layer sits above this one).
    HttpApp& web_app() { return *_web_app; }
    IngestServer& ingest_server() { return *_ingest_server; }
    boost::asio::io_context& io_context() { return _io; }
    const std::string& mode() const { return _mode; }
    bool running() const { return _running; }

private:
    friend class ControlApi;
    friend class SettingsApi;
    friend struct ControllerTestAccess;

    struct OutgoingMessage;
    struct RelayOutbox;
    struct RelayJob;
    enum class OpenOutcome { opened, no_retry, retry };

    // Lifecycle.
    boost::asio::awaitable<void> _run_rtmp_server();
    void _build_ingest_server(const ControllerConfig& config);
    double _now() const { return _clock.wall_seconds(); }

    // Buffers and mode.
    void _start_buffer(const std::string& stream_id, MediaSyncBuffer& buffer);
    boost::asio::awaitable<void> _stop_buffer(const std::string& stream_id);
    void _update_mode();
    void _promote_remaining_stream(const std::string& departed);

    // Intake.
    void _apply_audio_plan(const std::string& stream_id, const SharedBytes& data, std::uint32_t timestamp,
                           const AudioPlan& plan);
    void _enqueue_frame(const std::string& stream_id, SharedBytes data, std::uint32_t timestamp, bool video);

    // Forwarding.
    void _hand_off(const std::string& stream_id, const PacketPtr& frame, Medium medium);
    void _queue_message(const std::string& stream_id, OutgoingMessage message);
    boost::asio::awaitable<void> _pump_outbox(std::string stream_id, std::shared_ptr<RelayOutbox> box);
    void _after_send(const std::string& stream_id, RelayOutbox& box, const OutgoingMessage& message, bool ok);
    bool _relay_usable(const std::string& stream_id) const;
    std::shared_ptr<RelayLink> _relay_of(const std::string& stream_id) const;

    // Relay opening, rebuild and their jobs.
    std::optional<std::pair<int, int>> _video_size_of(const std::string& stream_id) const;
    void _consider_opening(const std::string& stream_id);
    void _start_relay_job(const std::string& stream_id, bool rebuild);
    bool _job_current(const std::string& stream_id, std::uint64_t job_id) const;
    void _cancel_relay_job(const std::string& stream_id);
    boost::asio::awaitable<void> _relay_job(std::string stream_id, std::uint64_t job_id, bool rebuild);
    boost::asio::awaitable<OpenOutcome> _connect_to_twitch(const std::string& stream_id, std::uint64_t job_id);
    boost::asio::awaitable<OpenOutcome> _reconnect_to_twitch(const std::string& stream_id, std::uint64_t job_id);
    boost::asio::awaitable<bool> _wait_before_retry(const std::string& stream_id, std::uint64_t job_id);
    void _handle_connection_failure(const std::string& stream_id);
    void _enter_relay(const std::string& stream_id, std::shared_ptr<RelayLink> relay);
    void _drop_relay(const std::string& stream_id, const std::shared_ptr<RelayLink>& only_if = nullptr);
    void _disconnect_later(std::shared_ptr<RelayLink> relay);
    void _queue_initial_messages(const std::string& stream_id);
    void _queue_rebuild_messages(const std::string& stream_id);
    SharedBytes _metadata_for_target(const SharedBytes& stored) const;
    // Runs a coroutine on the loop, counted so `stop` can wait for it; a job's
    // cancellation signal reaches every operation it awaits.
    template <typename Body>
    void _spawn_task(Body body, std::shared_ptr<RelayJob> job = nullptr);
    boost::asio::awaitable<void> _await_tasks_done();

    boost::asio::io_context& _io;
    const Clock& _clock;
    ControllerSeams _seams;

public:
    // Configuration.
    std::string bind_host;
    int web_port;
    double buffer_seconds;

private:
    std::string _default_ingest_host;
    std::string _multistream_domain_suffix;
    double _relay_retry_seconds;

    // Settings and keys.
    std::string _ingest_host_setting;
    bool _use_custom_rtmp = false;
    std::string _custom_rtmp_server;
    std::string _custom_stream_key;
    nlohmann::ordered_json _custom_stream_keys;
    std::string _stream_key;

    // Relay state.
    bool _relaying = false;
    std::int64_t _fail_count = 0;
    std::int64_t _max_fails = 10;

    // Control-page settings.
    nlohmann::ordered_json _widget_settings;
    bool _twitter_prompt_seen = false;

    // Mode and counters.
    std::int64_t _delay_ms = 0;
    bool _running = false;
    bool _connected = false;
    std::string _mode = "disconnected";
    std::optional<double> _started_at;
    std::int64_t _tx_count = 0;

    // Per stream.
    OrderedMap<std::string, ForwardTimeline> _stream_timelines;
    OrderedMap<std::string, std::shared_ptr<MediaSyncBuffer>> _stream_buffers;
    OrderedMap<std::string, std::shared_ptr<RelayLink>> _stream_relays;
    std::optional<std::string> _twitch_buffer_started_for;
    OrderedMap<std::string, SharedBytes> _stream_metadata;
    OrderedMap<std::string, SharedBytes> _stream_video_init;
    OrderedMap<std::string, SharedBytes> _stream_audio_init;
    OrderedMap<std::string, SharedBytes> _stream_audio_init_ex;
    OrderedMap<std::string, bool> _stream_connected;
    OrderedMap<std::string, bool> _running_buffers;
    OrderedMap<std::string, std::shared_ptr<RelayOutbox>> _relay_outboxes;
    OrderedMap<std::string, std::shared_ptr<RelayJob>> _relay_jobs;
    OrderedMap<std::string, bool> _unconvertible_warned;
    std::uint64_t _job_sequence = 0;
    int _live_tasks = 0;

    // Owned objects and hand-over state.
    std::unique_ptr<IngestServer> _ingest_server;
    std::unique_ptr<HttpApp> _web_app;
    std::string _version;
    boost::asio::io_context* _event_loop = nullptr;
    std::optional<ForwardCounters> _last_forward_counters;
    std::int64_t _forward_gap_total = 0;

    BlockingWorker _worker;
    // Posted frames check it, so none reaches a destroyed controller.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace tarvolin
