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

// Why a connected publisher's stream does not reach the target, or null.
// The first stream's state stands at the top of the status; a further
// stream counts when its opening has failed.
export function forwardingProblem(status) {
  if (!status || !status.is_connected) return null;
  const retry = (value) => (value === null || value === undefined ? null : Number(value));
  if (!status.is_forwarding) {
    const reason = status.last_connection_error
      || (status.has_stream_key ? 'Not connected to the target yet' : 'No stream key set');
    return { stream: null, reason, retryInSeconds: retry(status.next_attempt_in_seconds) };
  }
  for (const stream of status.streams || []) {
    if (stream.is_connected && !stream.is_forwarding && stream.last_connection_error) {
      return { stream: stream.stream_id, reason: stream.last_connection_error,
        retryInSeconds: retry(stream.next_attempt_in_seconds) };
    }
  }
  return null;
}

// One line for a forwarding problem: "Not forwarding stream_2: Already publishing · next attempt in 12 s".
export function problemText(problem) {
  const who = problem.stream ? `Not forwarding ${problem.stream}` : 'Not forwarding';
  const next = problem.retryInSeconds === null ? '' : ` · next attempt in ${Math.ceil(problem.retryInSeconds)} s`;
  return `${who}: ${problem.reason}${next}`;
}

// The state the control page and the dock show: a publisher whose stream
// does not reach the target is an alarm of its own, never LIVE. The overlay
// keeps to stateOf: viewers see nothing of it.
export function operatorStateOf(status) {
  if (forwardingProblem(status)) return { id: 'not-forwarding', label: 'NOT FORWARDING' };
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
