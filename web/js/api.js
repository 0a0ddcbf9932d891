// Thin client for Tarvolin's JSON API. Every call resolves to the parsed JSON
// reply or throws an ApiError with a text fit to show next to a control.

export class ApiError extends Error {
  constructor(message, { status = 0, body = null } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

const TIMEOUT_MS = 5000;

async function request(method, path, payload) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  const init = { method, signal: controller.signal, cache: 'no-store', headers: {} };
  if (payload !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(payload);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new ApiError('Tarvolin is not reachable', { status: 0 });
  } finally {
    clearTimeout(timer);
  }
  const text = await response.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    // A plain-text error page (the server's own 500) is shown, not parsed.
  }
  if (!response.ok || body === null || (body && body.success === false)) {
    const message = (body && typeof body.error === 'string' && body.error)
      || `${response.status} ${response.statusText || 'Server error'}`.trim();
    throw new ApiError(message, { status: response.status, body });
  }
  return body;
}

export const getJSON = (path) => request('GET', path);
export const postJSON = (path, payload = {}) => request('POST', path, payload);

export const api = {
  status: () => getJSON('/api/status'),
  setDelay: (delayMs) => postJSON('/api/set_delay', { delay_ms: delayMs }),
  skipToLive: () => postJSON('/api/skip_to_live'),
  start: () => postJSON('/api/start'),
  stop: () => postJSON('/api/stop'),
  ingestServer: () => getJSON('/api/twitch_server'),
  setIngestServer: (server) => postJSON('/api/twitch_server', { server }),
  streamKey: () => getJSON('/api/stream_key'),
  setStreamKey: (key) => postJSON('/api/stream_key', { stream_key: key }),
  forwardTarget: () => getJSON('/api/forward_target'),
  setForwardTarget: (target) => postJSON('/api/forward_target', target),
  streamKeys: () => getJSON('/api/stream_keys'),
  setStreamKeys: (keys) => postJSON('/api/stream_keys', { stream_keys: keys }),
  overlaySettings: () => getJSON('/api/overlay_settings'),
  setOverlaySettings: (settings) => postJSON('/api/overlay_settings', settings),
  onboarding: () => getJSON('/api/onboarding'),
  setOnboarding: (seen) => postJSON('/api/onboarding', { twitter_prompt_seen: seen }),
};
