// Polls a source about once a second. While the server is away it keeps
// trying (backing off to a few seconds) and reports the outage once; it
// reports the recovery as soon as a reply arrives again.

export function startPolling(fetchOnce, { intervalMs = 1000, maxBackoffMs = 4000, onData, onError }) {
  let stopped = false;
  let failures = 0;
  let timer = null;

  async function tick() {
    if (stopped) return;
    try {
      const data = await fetchOnce();
      failures = 0;
      onData(data);
    } catch (err) {
      failures += 1;
      if (onError) onError(err, failures);
    }
    if (stopped) return;
    const wait = failures === 0 ? intervalMs : Math.min(maxBackoffMs, intervalMs * failures);
    timer = setTimeout(tick, wait);
  }

  tick();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
    },
    // Polls again at once (after a user action changed the state).
    now() {
      clearTimeout(timer);
      tick();
    },
  };
}
