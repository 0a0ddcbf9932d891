#pragma once
// StreamController: the pipeline from each publisher to its target. It
// routes: which stream's buffer runs, which stream gets a relay and where it
// publishes; it keeps the publisher sessions and derives the mode.
//
// Threads: everything here runs on the one event loop thread, except the
// buffers' release callbacks, which only post (stream id, frame) to the loop.
// A buffer's timed stop runs on a worker thread while the loop awaits it.
// Owns: the ingest server, the HTTP application (filled by ControlApi), and
// one StreamState per stream with its delay buffer and its StreamRelay, which
// reaches back only through the controller's RelayHost side.
// Throws: the constructor when the settings folder cannot be made, `start`
// when it cannot listen; the ingest callbacks log what fails and throw
// nothing but cancellation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "ring_buffer/media_sync_buffer.hpp"
#include "rtmp_server/relay/relay_backoff.hpp"
#include "server/controller/blocking_worker.hpp"
#include "server/controller/controller_config.hpp"
#include "server/controller/forward_timeline.hpp"
#include "server/controller/ordered_map.hpp"
#include "server/controller/relay_host.hpp"
#include "server/controller/relay_link.hpp"
#include "server/settings/settings_file.hpp"
#include "server/controller/status_report.hpp"
#include "server/controller/stream_state.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvolin::http {
class HttpApp;
}  // namespace tarvolin::http

namespace tarvolin::ingest {
class IngestServer;
}  // namespace tarvolin::ingest

namespace tarvolin::controller {

class RelayJob;
class StreamRelay;
struct AudioPlan;
struct QueuedMessage;

// Test seams; the defaults are the real things.
struct ControllerSeams {
    RelayFactory relay_factory;  // empty: RelayForwarder
    const Clock* clock = nullptr;  // null: the system clock (buffers and wall times)
    buffer::DispatchMode buffer_dispatch = buffer::DispatchMode::own_thread;
    // The picture size an ingest connection has read; empty: ask the ingest server.
    std::function<std::optional<std::pair<int, int>>(const std::string& stream_id)> video_size;
    // The waits of a relay's back-off series, its own reconnection's and its
    // relay job's alike; empty: a timer on the loop.
    relay::RelaySleep sleep;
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
    // Returns once every relay task has ended.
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
    // The key a stream publishes with, by its message stream id (1
    // horizontal, 2 vertical, otherwise its position + 1): in the custom
    // mode the per-stream key stored under that id as text when one is set,
    // otherwise `_forward_stream_key`.
    std::string _get_stream_key_for_index(int message_stream_id) const;
    bool _is_twitch_direct() const;

    // The ingest server's callbacks (public so tests can drive them).
    boost::asio::awaitable<void> _on_connected(std::string stream_id, std::string client_ip);
    boost::asio::awaitable<void> _on_key_received(std::string stream_id, std::string broadcast_key);
    boost::asio::awaitable<void> _on_disconnected(std::string stream_id);
    // These three never wait: the ingest calls them as plain functions.
    void _on_meta_received(const std::string& stream_id, SharedBytes data, std::uint32_t timestamp);
    void _recv_video(const std::string& stream_id, SharedBytes data, std::uint32_t timestamp);
    void _recv_audio(const std::string& stream_id, SharedBytes data, std::uint32_t timestamp);

    // Where a buffer's release lands, on the loop thread.
    void _send_video(const std::string& stream_id, const buffer::PacketPtr& frame);
    void _send_audio(const std::string& stream_id, const buffer::PacketPtr& frame);

    buffer::MediaSyncBuffer& _get_or_create_stream_buffer(const std::string& stream_id);

    // The HTTP application that ControlApi fills and run_server serves.
    http::HttpApp& web_app() { return *_web_app; }
    ingest::IngestServer& ingest_server() { return *_ingest_server; }
    boost::asio::io_context& io_context() { return io_; }
    const std::string& mode() const { return _mode; }
    bool running() const { return _running; }

    // What the control API reads (copies taken on the loop) and sets.
    StatusInputs status_inputs() const;
    ForwardInterval forward_interval() const { return {_last_forward_counters, _forward_gap_total}; }
    void set_forward_interval(const ForwardInterval& interval);
    // The server keys of the settings file, as they stand.
    ControllerSettings settings() const;
    void set_settings(const ControllerSettings& settings);
    const std::string& stream_key() const { return _stream_key; }
    void set_stream_key(std::string key);
    const std::string& default_ingest_host() const { return default_ingest_host_; }
    // Runs the settings file work off the loop, in call order.
    BlockingWorker& worker() { return worker_; }

private:
    friend struct ControllerTestAccess;
    // The controller as its relays see it (RelayHost).
    class RelaySide;

    // Lifecycle.
    boost::asio::awaitable<void> _run_rtmp_server();
    void build_ingest_server(const ControllerConfig& config);
    double now() const { return clock_.wall_seconds(); }
    // Runs a coroutine on the loop, counted so `stop` can wait for it; a job's
    // cancellation signal reaches every operation it awaits, and the job
    // lives until the coroutine has ended.
    void spawn_task(boost::asio::awaitable<void> body, std::shared_ptr<RelayJob> job = nullptr);
    boost::asio::awaitable<void> await_tasks_done();

    // Buffers and mode.
    std::size_t position_of(const std::string& stream_id) const;
    void start_buffer(StreamState& state);
    boost::asio::awaitable<void> stop_buffer(const std::string& stream_id);
    void update_mode();
    void promote_remaining_stream(const std::string& departed);
    // Whether a stream's state must still be kept: its publisher is
    // connected, its buffer drains, or its relay holds a link.
    bool stream_needed(const StreamState& state) const;
    void release_stream_if_unneeded(const std::string& stream_id);
    void keep_drops_of_stopping(const std::string& stream_id, const buffer::MediaSyncBuffer& buffer);
    // The session clock and counters restart with its first publisher only.
    void begin_session_if_first();
    // The stream's frames count in the current session's counters.
    bool in_session(const std::string& stream_id) const;

    // A departed publisher's buffer airs what it holds before its relay
    // unpublishes; a new relay to the same target or a stop cuts it short.
    bool start_drain(const std::string& stream_id);
    void end_drain(const std::string& stream_id);
    boost::asio::awaitable<void> unpublish_after_drain(std::string stream_id);
    boost::asio::awaitable<void> cut_drains_towards(const std::string& url, const std::string& key);
    // A new relay towards the place a drain publishes to waits for the drain
    // to air to its end and then goes on on its connection (true); without
    // such a drain, the others towards that place are cut (false).
    boost::asio::awaitable<bool> follow_or_cut_drains_towards(const RelayEndpoint& target, StreamRelay& successor);
    // With `hand_over`, the drained stream's connection goes to the relay
    // waiting to follow it, if any; that relay is told either way. True when
    // it took the connection over.
    bool hand_over_drained(const std::string& stream_id, bool hand_over);
    void cut_all_drains();
    // The relay lost its connection after the publisher left: the drain ends.
    bool end_drain_of_lost_relay(const std::string& stream_id);

    // Intake.
    void apply_audio_plan(const std::string& stream_id, const SharedBytes& data, std::uint32_t timestamp,
                          const AudioPlan& plan);
    void enqueue_frame(const std::string& stream_id, SharedBytes data, std::uint32_t timestamp, Medium medium);
    // Into the stream's buffer; true when taken. A connected stream whose
    // buffer does not run keeps it in `waiting` instead.
    bool take_in(StreamState& state, Medium medium, const std::shared_ptr<buffer::Packet>& packet);
    // A data message, or a video or audio sequence header, behind the frames before it.
    void enqueue_in_band(const std::string& stream_id, const SharedBytes& data, std::uint32_t timestamp,
                         Medium medium);
    void on_stream_metadata(const std::string& stream_id, const SharedBytes& data);
    void on_expect_media(const std::string& stream_id, const SharedBytes& data);
    // The custom mode leaves the VOD track out; true when it did.
    bool leave_out_vod_data(const std::string& stream_id);
    // Streams that have their metadata and a publisher get a relay once
    // forwarding has become possible (a key or target set later).
    void open_waiting_relays();
    // A header or metadata that goes to the stream's relay at once, when it
    // is usable; false when it was not sent.
    bool pass_on(const std::string& stream_id, QueuedMessage message);

    // Forwarding: the hand-off of released frames to the stream's relay.
    void hand_off(const std::string& stream_id, const buffer::PacketPtr& frame);
    // The stream's relay, with or without a link; null when it has none.
    StreamRelay* relay_of(const std::string& stream_id) const;
    bool relay_usable(const std::string& stream_id) const;
    // Links in the order they were entered, with their streams.
    std::vector<std::pair<std::string, std::shared_ptr<RelayLink>>> relays_in_entry_order() const;

    // Relay opening, routed here: whether a stream gets a relay and where it
    // publishes.
    std::optional<std::pair<int, int>> video_size_of(const std::string& stream_id) const;
    void consider_opening(const std::string& stream_id);
    bool any_relay_job() const;
    bool relay_wanted(const std::string& stream_id) const;
    std::optional<RelayDestination> target_for(const std::string& stream_id) const;
    // A stream's forwarding state as the status shows it.
    StreamSnapshot stream_snapshot(const std::string& stream_id, const StreamState& state) const;

    boost::asio::io_context& io_;
    const Clock& clock_;
    ControllerSeams seams_;

public:
    // Configuration.
    std::string bind_host;
    int web_port;
    double buffer_seconds;

private:
    std::string default_ingest_host_;
    std::string multistream_domain_suffix_;

    // Settings and keys.
    nlohmann::ordered_json _ingest_host_setting = "";  // text, or a false value as it was given
    bool _use_custom_rtmp = false;
    std::string _custom_rtmp_server;
    std::string _custom_stream_key;
    nlohmann::ordered_json _custom_stream_keys;
    std::string _stream_key;

    // Control-page settings.
    nlohmann::ordered_json _widget_settings;
    bool _twitter_prompt_seen = false;

    // Mode and counters.
    std::int64_t _delay_ms = 0;
    bool _running = false;
    bool _connected = false;
    std::string _mode = "disconnected";
    std::optional<double> _started_at;
    // Why the last start of the RTMP server failed, for the status; none once
    // a start succeeds.
    std::optional<std::string> ingest_failure_;
    std::int64_t _tx_count = 0;
    // Audio and video frames of the session: accepted into a buffer, handed
    // on by a buffer, and dropped by buffers that have stopped since (what
    // reached a target the relays count, in `relay_counters_`).
    std::int64_t session_frames_received_ = 0;
    std::int64_t session_frames_handed_ = 0;
    std::int64_t session_frames_sent_ = 0;
    // Numbers the publisher sessions (0: none yet); see StreamState::session.
    std::uint64_t session_ = 0;
    std::int64_t session_stopped_drops_ = 0;

    // Per stream, in the order their buffers were made (the position rule
    // and the status read it); a stream whose metadata came before its
    // buffer takes its place when the buffer is made.
    OrderedMap<std::string, StreamState> streams_;
    std::optional<std::string> _twitch_buffer_started_for;
    int live_tasks_ = 0;

    // What the relays share and count together: `_relaying`, `_fail_count`
    // and `_max_fails` live in the counters.
    RelayTools relay_tools_;
    RelayCounters relay_counters_;
    std::unique_ptr<RelaySide> relay_side_;

    // Owned objects and hand-over state.
    std::unique_ptr<ingest::IngestServer> _ingest_server;
    std::unique_ptr<http::HttpApp> _web_app;
    std::string _version;
    boost::asio::io_context* _event_loop = nullptr;
    std::optional<ForwardCounters> _last_forward_counters;
    std::int64_t _forward_gap_total = 0;

    BlockingWorker worker_;
    // Posted frames and ending tasks check it, so none reaches a destroyed
    // controller.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tarvolin::controller
