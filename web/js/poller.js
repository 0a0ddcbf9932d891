// Polls a source about once a second. While the server is away it keeps
// trying (backing off to a few seconds) and reports the outage once; it
// reports the recovery as soon as a reply arrives again.

export function startPolling(fetchOnce, { intervalMs = 1000, maxBackoffMs = 4000, onData, onError }) {
  let stopped = false;
  let failures = 0;
  let timer = null;
  let inFlight = false;
  let again = false;

  async function tick() {
    if (stopped) return;
    inFlight = true;
    again = false;
    try {
      const data = await fetchOnce();
      failures = 0;
      onData(data);
    } catch (err) {
      failures += 1;
      if (onError) onError(err, failures);
    }
    inFlight = false;
    if (stopped) return;
    // A request to poll again that came during the fetch is served now.
    const wait = again ? 0 : failures === 0 ? intervalMs : Math.min(maxBackoffMs, intervalMs * failures);
    timer = setTimeout(tick, wait);
  }

  tick();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
    },
    // Polls again at once (after a user action changed the state). During a
    // fetch the running one polls again when it ends, so one chain remains.
    now() {
      if (inFlight) {
        again = true;
        return;
      }
      clearTimeout(timer);
      tick();
    },
  };
}
