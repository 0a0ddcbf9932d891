// The control page: live status, delay, processing, forwarding, overlay,
// first-run tip and the desktop switches.

import { api } from './api.js';
import { startPolling } from './poller.js';
import { initTheme } from './theme.js';
import { initControls } from './delay-control.js';
import { initForwarding } from './forwarding.js';
import { initDesktop } from './desktop-bridge.js';
import * as fmt from './format.js';

const $ = (selector, root = document) => root.querySelector(selector);
const setText = (field, text) => {
  document.querySelectorAll(`[data-field="${field}"]`).forEach((el) => {
    if (el.textContent !== text) el.textContent = text;
  });
};

const announcer = $('[data-role="announce"]');
function announce(text) {
  announcer.textContent = '';
  // A fresh text node makes screen readers speak a repeated message too.
  requestAnimationFrame(() => { announcer.textContent = text; });
}

initTheme($('[data-role="theme"]'));
setText('overlay-url', `${location.origin}/stream`);
setText('dock-url', `${location.origin}/dock`);

// The state pill in the header and the mode badge.
function showState(state) {
  for (const el of [$('[data-role="state"]'), $('[data-role="mode"]')]) {
    el.dataset.state = state.id;
    el.textContent = state.label;
  }
  return state;
}

let lastStateId = null;
const uptime = fmt.uptimeTracker();
function render(status) {
  $('[data-role="offline-banner"]').hidden = true;
  const problem = fmt.forwardingProblem(status);
  const state = showState(fmt.operatorStateOf(status));
  const alarm = $('[data-role="forward-problem"]');
  alarm.hidden = !problem;
  if (problem) setText('forward-problem', fmt.problemText(problem));
  showLine($('[data-role="forward-hint"]'), problem ? fmt.reasonHint(problem.reason) : '');
  const drain = fmt.drainText(status);
  showLine($('[data-role="drain"]'), drain);
  showLine($('[data-role="one-stream"]'), fmt.oneStreamSentText(status));
  renderStreams(status);
  if (lastStateId !== null && lastStateId !== state.id) {
    announce(problem ? fmt.problemText(problem) : drain || `Viewers now see: ${state.label}`);
  }
  lastStateId = state.id;

  setText('version', status.version ? `v${status.version}` : '');
  setText('target_delay', fmt.seconds(status.target_delay_ms));
  setText('current_delay', currentDelayText(status));
  const building = Boolean(status.is_building);
  $('[data-role="build"]').hidden = !building;
  if (building) {
    const pct = Math.round(fmt.buildProgress(status) * 100);
    $('#build-progress').value = pct;
    setText('build_pct', `${pct} %`);
  }
  setText('connection', connectionText(status));
  setText('running', status.is_running ? 'Running' : 'Stopped');
  setText('buffer', fmt.seconds(status.buffer_duration_ms));
  setText('received', fmt.count(status.packets_received));
  setText('sent', fmt.count(status.packets_sent));
  $('[data-role="frames-note"]').hidden = !(Number(status.packets_sent) > Number(status.packets_received));
  setText('dropped', fmt.count(status.packets_dropped));
  setText('loss', fmt.percent(status.packet_loss_pct));
  setText('uptime', uptime(status));
  const refused = fmt.refusedText(status);
  setText('streams', String(status.active_streams ?? 0) + (refused ? ` · ${refused}` : ''));
  setText('forwarding', forwardingText(status));
  const mode = status.use_custom_rtmp ? 'Custom RTMP' : 'Platform ingest';
  setText('target', `${mode}: ${status.forward_server || '—'}`);
  setText('forward-server', status.forward_server || '—');
  // Beside an alarm the grid tells of the failing stream, not of the first.
  setText('reconnect', problem ? reconnectText(problem) : reconnectText({
    reconnecting: status.is_reconnecting, attempts: status.reconnect_attempts,
    retryInSeconds: status.next_attempt_in_seconds ?? null }));
  const named = (text) => (problem?.name ? `${fmt.capitalised(problem.name)}: ${text}` : text);
  setText('last_error', problem ? named(problem.reason) : status.last_connection_error || 'None');
  delay.update(status);
  process.update(status);
}

const showLine = (el, text) => {
  el.hidden = !text;
  if (el.textContent !== text) el.textContent = text;
};

function connectionText(status) {
  if (status.is_connected) return 'Connected';
  const left = fmt.drainSeconds(status);
  if (left !== null) return `OBS stopped · broadcast ends in ${left} s`;
  if (!status.is_running) return 'Processing stopped: OBS cannot connect';
  return 'Waiting for OBS';
}

// During a drain the buffer airs what it holds at the delay it was set to.
function currentDelayText(status) {
  if (fmt.drainSeconds(status) !== null && !Number(status.current_delay_ms)) {
    return `${fmt.seconds(status.target_delay_ms)} (ending)`;
  }
  return fmt.seconds(status.current_delay_ms);
}

function forwardingText(status) {
  const streams = fmt.connectedStreams(status);
  if (fmt.drainSeconds(status) !== null && status.is_forwarding) return 'Forwarding the end of the broadcast';
  if (streams.length < 2 || streams.every((stream) => stream.is_forwarding)) {
    return status.is_forwarding ? 'Forwarding' : 'Not forwarding';
  }
  const sent = streams.filter((stream) => stream.is_forwarding).length;
  return `Forwarding ${sent} of ${streams.length} streams`;
}

function reconnectText({ reconnecting, attempts, retryInSeconds }) {
  if (reconnecting) return `Reconnecting (attempt ${attempts})`;
  if (retryInSeconds !== null && retryInSeconds !== undefined) return `Next attempt in ${Math.ceil(retryInSeconds)} s`;
  return 'No';
}

// With more than one stream kept: each one's canvas and state.
function renderStreams(status) {
  const list = $('[data-role="stream-list"]');
  const streams = status?.streams || [];
  const items = streams.length < 2 ? [] : streams.map((stream) => `${fmt.capitalised(fmt.streamName(stream, streams))}: ${
    streamStateText(status, stream)}`);
  list.hidden = items.length === 0;
  const shown = [...list.children].map((li) => li.textContent);
  if (JSON.stringify(shown) === JSON.stringify(items)) return;
  list.replaceChildren(...items.map((text) => {
    const li = document.createElement('li');
    li.textContent = text;
    return li;
  }));
}

function streamStateText(status, stream) {
  if (stream.draining) return `OBS stopped · airing the last ${Math.ceil((stream.drain_remaining_ms || 0) / 1000)} s`;
  if (stream.is_forwarding) return 'forwarding';
  if (!stream.is_connected) return 'ended';
  const next = stream.next_attempt_in_seconds;
  const retry = next === null || next === undefined ? '' : ` · next attempt in ${Math.ceil(next)} s`;
  if (stream.is_reconnecting) return `reconnecting (attempt ${stream.reconnect_attempts})${retry}`;
  if (stream.last_connection_error) return `not forwarding: ${stream.last_connection_error}${retry}`;
  if (!status.use_custom_rtmp) return 'not sent (the platform ingest takes one stream)';
  return 'connecting to the target';
}

function renderUnreachable() {
  for (const role of ['forward-problem', 'forward-hint', 'drain', 'one-stream', 'stream-list']) {
    $(`[data-role="${role}"]`).hidden = true;
  }
  $('[data-role="offline-banner"]').hidden = false;
  showState(fmt.stateOf(null));
  if (lastStateId !== 'unreachable' && lastStateId !== null) announce('Tarvolin is not reachable');
  lastStateId = 'unreachable';
  process.update(null);
}

const { delay, process } = initControls({
  delayRoot: $('[data-role="delay"]'),
  processRoot: $('[data-role="process"]'),
  errorSlot: $('[data-role="process-error"]'),
  pollNow: () => poller.now(),
  announce,
});
const forwarding = initForwarding($('#fwd-title').closest('.card'), { announce });

let reachable = true;
const poller = startPolling(api.status, {
  onData: (status) => {
    render(status);
    if (!reachable) settingsPoller.now();
    reachable = true;
  },
  onError: () => {
    renderUnreachable();
    reachable = false;
  },
});

// Overlay settings.
const overlayForm = $('[data-role="overlay-form"]');
let overlayEdited = false;
overlayForm.addEventListener('change', () => { overlayEdited = true; });
async function loadOverlay() {
  const stored = await api.overlaySettings();
  if (overlayEdited) return;
  for (const name of ['position', 'size']) {
    const select = overlayForm.elements[name];
    if ([...select.options].some((o) => o.value === stored[name])) select.value = stored[name];
  }
}
overlayForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  const error = $('[data-error-for="overlay"]', overlayForm);
  error.textContent = '';
  try {
    await api.setOverlaySettings({ position: overlayForm.elements.position.value, size: overlayForm.elements.size.value });
    overlayEdited = false;
    const savedText = $('[data-role="overlay-saved"]');
    savedText.textContent = 'Saved.';
    setTimeout(() => { savedText.textContent = ''; }, 4000);
  } catch (err) {
    error.textContent = err.message;
  }
});

// First-run tip, kept until dismissed.
const tip = $('[data-role="onboarding"]');
async function loadOnboarding() {
  const state = await api.onboarding();
  tip.hidden = Boolean(state.twitter_prompt_seen);
}
$('[data-action="dismiss-tip"]').addEventListener('click', async () => {
  try {
    await api.setOnboarding(true);
    tip.hidden = true;
    $('#delay-input').focus();
  } catch (err) {
    announce(`Could not save: ${err.message}`);
  }
});

initDesktop($('[data-role="desktop"]'), $('[data-role="quit"]'), { announce });

// Settings can change elsewhere (another page, the dock, the API), so every
// part that shows them re-reads them; a form with unsaved edits keeps them.
const settingsPoller = startPolling(
  () => Promise.all([forwarding.refresh(), loadOverlay(), loadOnboarding()]),
  { intervalMs: 2000, onData: () => {} },
);
