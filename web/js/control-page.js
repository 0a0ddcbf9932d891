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
function render(status) {
  $('[data-role="offline-banner"]').hidden = true;
  const problem = fmt.forwardingProblem(status);
  const state = showState(fmt.operatorStateOf(status));
  const alarm = $('[data-role="forward-problem"]');
  alarm.hidden = !problem;
  if (problem) setText('forward-problem', fmt.problemText(problem));
  if (lastStateId !== null && lastStateId !== state.id) {
    announce(problem ? fmt.problemText(problem) : `Viewers now see: ${state.label}`);
  }
  lastStateId = state.id;

  setText('version', status.version ? `v${status.version}` : '');
  setText('target_delay', fmt.seconds(status.target_delay_ms));
  setText('current_delay', fmt.seconds(status.current_delay_ms));
  const building = Boolean(status.is_building);
  $('[data-role="build"]').hidden = !building;
  if (building) {
    const pct = Math.round(fmt.buildProgress(status) * 100);
    $('#build-progress').value = pct;
    setText('build_pct', `${pct} %`);
  }
  setText('connection', status.is_connected ? 'Connected' : 'Waiting for OBS');
  setText('running', status.is_running ? 'Running' : 'Stopped');
  setText('buffer', fmt.seconds(status.buffer_duration_ms));
  setText('received', fmt.count(status.packets_received));
  setText('sent', fmt.count(status.packets_sent));
  setText('dropped', fmt.count(status.packets_dropped));
  setText('loss', fmt.percent(status.packet_loss_pct));
  setText('uptime', status.start_time ? fmt.duration(status.uptime_seconds) : '—');
  const refused = fmt.refusedText(status);
  setText('streams', String(status.active_streams ?? 0) + (refused ? ` · ${refused}` : ''));
  setText('forwarding', status.is_forwarding ? 'Forwarding' : 'Not forwarding');
  const mode = status.use_custom_rtmp ? 'Custom RTMP' : 'Platform ingest';
  setText('target', `${mode}: ${status.forward_server || '—'}`);
  setText('forward-server', status.forward_server || '—');
  setText('reconnect', reconnectText(status));
  setText('last_error', status.last_connection_error || 'None');
  delay.update(status);
  process.update(status);
}

function reconnectText(status) {
  if (status.is_reconnecting) return `Reconnecting (attempt ${status.reconnect_attempts})`;
  const next = status.next_attempt_in_seconds;
  if (next !== null && next !== undefined) return `Next attempt in ${Math.ceil(next)} s`;
  return 'No';
}

function renderUnreachable() {
  $('[data-role="forward-problem"]').hidden = true;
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
