// Display helpers shared by the pages.

export function seconds(ms, digits = 1) {
  const value = Math.max(0, Number(ms) || 0) / 1000;
  return `${value.toFixed(digits)} s`;
}

export function count(value) {
  return (Number(value) || 0).toLocaleString('en-US');
}

export function percent(value) {
  return `${(Number(value) || 0).toFixed(1)} %`;
}

export function duration(totalSeconds) {
  let s = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const pad = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

// Fraction (0..1) of a delay increase that has built up so far.
export function buildProgress(status) {
  const target = Number(status.target_delay_ms) || 0;
  if (!status.is_building || target <= 0) return 1;
  const built = Number(status.buffer_duration_ms) || 0;
  return Math.max(0, Math.min(1, built / target));
}

// The one state name the pages show for a status reply.
export function stateOf(status, key = 'mode') {
  if (!status) return { id: 'unreachable', label: 'Not reachable' };
  const mode = status[key];
  if (mode === 'live') return { id: 'live', label: 'LIVE' };
  if (mode === 'delayed') return { id: 'delayed', label: `DELAYED ${seconds(status.target_delay_ms)}` };
  if (mode === 'building_delay') {
    return { id: 'building', label: `BUILDING ${Math.round(buildProgress(status) * 100)} %` };
  }
  return { id: 'offline', label: 'OFFLINE' };
}

// The name a streamer knows a stream by: its canvas, and its picture size
// when known; by its place among the streams when OBS sent no size (audio
// only). `streams` is the status's list, `stream` one of its entries.
export function streamName(stream, streams = []) {
  if (stream?.canvas === 'horizontal' || stream?.canvas === 'vertical') {
    const size = stream.width && stream.height ? ` (${stream.width}×${stream.height})` : '';
    return `${stream.canvas} canvas${size}`;
  }
  const position = streams.indexOf(stream);
  return streams.length > 1 && position >= 0 ? `stream ${position + 1}` : 'stream';
}

export const capitalised = (text) => text.charAt(0).toUpperCase() + text.slice(1);

// The streams whose publisher is connected, in the order they connected.
export function connectedStreams(status) {
  return (status?.streams || []).filter((stream) => stream.is_connected);
}

// The entry of "streams" that the top-level forwarding keys describe: the
// first connected stream, else the first one kept.
function topStream(status) {
  const streams = status?.streams || [];
  return streams.find((stream) => stream.is_connected) || streams[0] || null;
}

// Why a connected publisher's stream does not reach the target, or null.
// The first stream's state stands at the top of the status; a further
// stream counts when its opening has failed. `stream` is the failing entry
// of "streams" (null when the status lists none), `name` what to call it
// when more than one stream is connected ('' for the only one).
export function forwardingProblem(status) {
  if (!status || !status.is_connected) return null;
  const retry = (value) => (value === null || value === undefined ? null : Number(value));
  const streams = status.streams || [];
  const named = (stream) => (connectedStreams(status).length > 1 && stream ? streamName(stream, streams) : '');
  if (!status.is_forwarding) {
    const reason = status.last_connection_error
      || (status.has_stream_key ? 'Not connected to the target yet' : 'No stream key set');
    const stream = topStream(status);
    return { stream, name: named(stream), reason, retryInSeconds: retry(status.next_attempt_in_seconds),
      reconnecting: Boolean(status.is_reconnecting), attempts: Number(status.reconnect_attempts) || 0 };
  }
  for (const stream of streams) {
    if (stream.is_connected && !stream.is_forwarding && stream.last_connection_error) {
      return { stream, name: named(stream), reason: stream.last_connection_error,
        retryInSeconds: retry(stream.next_attempt_in_seconds), reconnecting: Boolean(stream.is_reconnecting),
        attempts: Number(stream.reconnect_attempts) || 0 };
    }
  }
  return null;
}

// One line for a forwarding problem: "Not forwarding the vertical canvas (1080×1920): Already publishing ·
// next attempt in 12 s".
export function problemText(problem) {
  const who = problem.name ? `Not forwarding the ${problem.name}` : 'Not forwarding';
  const next = problem.retryInSeconds === null ? '' : ` · next attempt in ${Math.ceil(problem.retryInSeconds)} s`;
  const again = problem.reconnecting ? ` · reconnecting (attempt ${problem.attempts})` : '';
  return `${who}: ${problem.reason}${again}${next}`;
}

// What a failure reason means and what to check, for the reasons the relay
// gives; '' for one it does not know.
const REASON_HINTS = [
  [/refused the stream|publish.*(refused|denied|rejected|bad ?name)|already publishing/i,
    'The target refused the stream: check the stream key (each canvas needs its own key on one server).'],
  [/has not read for/i,
    'The target stopped taking data without closing: check that the server is running and not overloaded.'],
  [/connect command failed/i,
    'The server refused the application: check the path after the host in the server URL (for example /live or /app).'],
  [/handshake failed/i,
    'The server did not answer as an RTMP server: check the host and port, and rtmp:// or rtmps:// (rtmps needs a TLS port).'],
  [/timed out/i,
    'The server did not answer in time: check the host and port, and rtmp:// or rtmps:// (rtmps to a plain RTMP port never answers).'],
  [/connection refused/i,
    'Nothing accepts connections there: check the host and the port in the server URL.'],
  [/resolve|not known|no address|host not found/i,
    'The server name was not found: check the host in the server URL.'],
  [/certificate|tls|ssl/i,
    'The secure connection failed: check rtmp:// or rtmps:// and that the port speaks TLS.'],
  [/no stream key/i,
    'Enter the stream key in the Forwarding card, or let OBS publish with one.'],
];

export function reasonHint(reason) {
  const text = String(reason || '');
  if (/\bcheck\b/i.test(text)) return '';  // the reason says what to fix itself
  for (const [pattern, hint] of REASON_HINTS) {
    if (pattern.test(text)) return hint;
  }
  return '';
}

// A publisher has left while its delayed broadcast still airs: the seconds
// viewers still see (rounded up), or null when nothing drains. A new
// publisher's session takes over the pages.
export function drainSeconds(status) {
  if (!status || status.is_connected || !status.draining) return null;
  return Math.max(0, Math.ceil((Number(status.drain_remaining_ms) || 0) / 1000));
}

// The line that says what viewers see during a drain.
export function drainText(status) {
  const left = drainSeconds(status);
  if (left === null) return '';
  return `OBS has stopped; viewers still see the delayed broadcast for ${left} s more`;
}

// The platform ingest takes one stream: with more than one canvas
// connected, which one is sent and which are not; '' otherwise.
export function oneStreamSentText(status) {
  if (!status || status.use_custom_rtmp) return '';
  const streams = connectedStreams(status);
  if (streams.length < 2) return '';
  const all = status.streams || [];
  const sent = streams.find((stream) => stream.is_forwarding) || streams[0];
  const others = streams.filter((stream) => stream !== sent).map((stream) => `the ${streamName(stream, all)}`);
  return `The platform ingest takes one stream: only the ${streamName(sent, all)} is sent, not ${others.join(', ')}.`
    + ' To send every canvas, choose a custom RTMP server with a key per canvas.';
}

// The state the control page and the dock show: a publisher whose stream
// does not reach the target is an alarm of its own, never LIVE; a drain says
// that viewers still see the broadcast; stopped processing says so. The
// overlay keeps to stateOf: viewers see nothing of it.
export function operatorStateOf(status) {
  if (forwardingProblem(status)) return { id: 'not-forwarding', label: 'NOT FORWARDING' };
  const left = drainSeconds(status);
  if (left !== null) return { id: 'draining', label: `ENDING IN ${left} s` };
  if (status && !status.is_running) return { id: 'stopped', label: 'STOPPED' };
  return stateOf(status);
}

// Why the RTMP server does not take OBS, or '' while it runs or never failed.
export function ingestFailureText(status) {
  if (!status || status.is_running || !status.ingest_error) return '';
  return `OBS cannot connect: ${status.ingest_error}`;
}

// Why a publisher could not connect, or '' when none was turned away.
export function refusedText(status) {
  const n = Number(status?.refused_publishers ?? 0);
  return n > 0 ? `${n} publisher${n === 1 ? '' : 's'} refused: connection limit reached` : '';
}

// The session's uptime as the pages show it: counting while a publisher is
// connected, held at its last value once the session has ended (the status
// keeps counting from the session's start). Feed it every status.
export function uptimeTracker() {
  let session = null;  // { start, seconds } of the latest session seen connected
  return (status) => {
    if (!status?.start_time) return '—';
    if (status.is_connected) {
      session = { start: status.start_time, seconds: status.uptime_seconds };
      return duration(status.uptime_seconds);
    }
    if (session && session.start === status.start_time) return `${duration(session.seconds)} (ended)`;
    return '—';
  };
}
