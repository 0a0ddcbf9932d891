// The pages' wording of a status: canvas names, reasons with what to check,
// drains, stopped processing, the delay limit. Node only, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importPageModule } from './page-modules.js';

const fmt = await importPageModule('format.js');
const { parseSeconds, delayErrorText } = await importPageModule('delay-control.js');

const stream = (fields) => ({ stream_id: 'stream_1', is_connected: true, is_forwarding: true,
  last_connection_error: null, next_attempt_in_seconds: null, ...fields });

test('a stream is named by its canvas and picture size, never by its id', () => {
  const vertical = stream({ canvas: 'vertical', width: 1080, height: 1920 });
  const audioOnly = stream({ stream_id: 'stream_7' });
  assert.equal(fmt.streamName(vertical, [vertical]), 'vertical canvas (1080×1920)');
  assert.equal(fmt.streamName(audioOnly, [vertical, audioOnly]), 'stream 2');
  assert.equal(fmt.streamName(audioOnly, [audioOnly]), 'stream');
});

test('the failing stream is the one an alarm names; one stream alone is not named', () => {
  const first = stream({ canvas: 'vertical', width: 1080, height: 1920 });
  const second = stream({ stream_id: 'stream_2', canvas: 'horizontal', width: 1920, height: 1080,
    is_forwarding: false, last_connection_error: 'Already publishing', next_attempt_in_seconds: 8.2 });
  const status = { is_connected: true, is_running: true, is_forwarding: true, streams: [first, second] };
  const problem = fmt.forwardingProblem(status);
  assert.equal(problem.stream, second);
  assert.equal(fmt.problemText(problem),
    'Not forwarding the horizontal canvas (1920×1080): Already publishing · next attempt in 9 s');
  const alone = { is_connected: true, is_forwarding: false, last_connection_error: 'Handshake failed',
    next_attempt_in_seconds: null, streams: [stream({ is_forwarding: false })] };
  assert.equal(fmt.problemText(fmt.forwardingProblem(alone)), 'Not forwarding: Handshake failed');
  const stalled = { ...alone, last_connection_error: 'The target has not read for 6 s', is_reconnecting: true,
    reconnect_attempts: 2 };
  assert.equal(fmt.problemText(fmt.forwardingProblem(stalled)),
    'Not forwarding: The target has not read for 6 s · reconnecting (attempt 2)');
});

test('a reason says what to check', () => {
  const cases = [
    ['Connect command failed', /path after the host/],
    ['Handshake failed', /rtmp:\/\/ or rtmps:\/\//],
    ['Connection timed out', /rtmps to a plain RTMP port/],
    ['Failed to connect: Connection refused', /host and the port/],
    ['Already publishing', /stream key/],
    ['The target refused the stream (NetStream.Publish.BadName)', /stream key/],
    ['The target has not read for 7 s', /stopped taking data/],
    ['No stream key set', /Enter the stream key/],
    // A reason that says what to fix itself gets no second hint.
    ['The target refused the stream: check the stream key', /^$/],
    ['Something new', /^$/],
  ];
  for (const [reason, hint] of cases) assert.match(fmt.reasonHint(reason), hint, reason);
});

test('the operator state: drain, stopped, alarm, and a new session over a drain', () => {
  const base = { is_running: true, is_connected: false, mode: 'disconnected', target_delay_ms: 10000 };
  const cases = [
    [{ ...base }, 'offline', 'OFFLINE'],
    [{ ...base, draining: true, drain_remaining_ms: 9340 }, 'draining', 'ENDING IN 10 s'],
    [{ ...base, draining: true, drain_remaining_ms: 319 }, 'draining', 'ENDING IN 1 s'],
    [{ ...base, is_running: false }, 'stopped', 'STOPPED'],
    [{ ...base, is_connected: true, mode: 'live', is_forwarding: true, draining: true, drain_remaining_ms: 5000 },
      'live', 'LIVE'],
    [{ ...base, is_connected: true, mode: 'live', is_forwarding: false, last_connection_error: 'x' },
      'not-forwarding', 'NOT FORWARDING'],
    [null, 'unreachable', 'Not reachable'],
  ];
  for (const [status, id, label] of cases) {
    assert.deepEqual(fmt.operatorStateOf(status), { id, label }, JSON.stringify(status));
  }
  assert.equal(fmt.drainText({ ...base, draining: true, drain_remaining_ms: 4100 }),
    'OBS has stopped; viewers still see the delayed broadcast for 5 s more');
  // The overlay keeps to what viewers see.
  assert.equal(fmt.stateOf({ ...base, draining: true, drain_remaining_ms: 4100 }, 'mode').id, 'offline');
});

test('the platform ingest with two canvases says which one is sent', () => {
  const h = stream({ canvas: 'horizontal', width: 1920, height: 1080 });
  const v = stream({ stream_id: 'stream_2', canvas: 'vertical', width: 1080, height: 1920, is_forwarding: false });
  const status = { is_connected: true, use_custom_rtmp: false, streams: [h, v] };
  assert.match(fmt.oneStreamSentText(status),
    /^The platform ingest takes one stream: only the horizontal canvas \(1920×1080\) is sent, not the vertical canvas/);
  assert.equal(fmt.oneStreamSentText({ ...status, use_custom_rtmp: true }), '');
  assert.equal(fmt.oneStreamSentText({ ...status, streams: [h] }), '');
});

test('uptime counts during the session and holds once it has ended', () => {
  const uptime = fmt.uptimeTracker();
  assert.equal(uptime({ start_time: null, uptime_seconds: 0 }), '—');
  assert.equal(uptime({ is_connected: true, start_time: 100, uptime_seconds: 61.5 }), '1:01');
  assert.equal(uptime({ is_connected: false, start_time: 100, uptime_seconds: 95 }), '1:01 (ended)');
  // A page opened after the session ended knows no end.
  assert.equal(fmt.uptimeTracker()({ is_connected: false, start_time: 100, uptime_seconds: 95 }), '—');
});

test('the delay limit is the server\'s, said in seconds', () => {
  assert.deepEqual(parseSeconds('120'), { ms: 120000 });
  assert.deepEqual(parseSeconds('120.5'), { error: 'The delay can be at most 120 s' });
  assert.deepEqual(parseSeconds('3600'), { error: 'The delay can be at most 120 s' });
  assert.equal(delayErrorText('delay_ms must be between 0 and 120000'), 'The delay must be between 0 and 120 s');
  assert.equal(delayErrorText('Tarvolin is not reachable'), 'Tarvolin is not reachable');
});
