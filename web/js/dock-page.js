// The OBS dock: delay, skip to live, start/stop and a one-line status.

import { api } from './api.js';
import { startPolling } from './poller.js';
import { initTheme } from './theme.js';
import { initControls } from './delay-control.js';
import * as fmt from './format.js';

initTheme(null);
const pill = document.querySelector('[data-role="state"]');
const summary = document.querySelector('[data-role="summary"]');
const alarm = document.querySelector('[data-role="forward-problem"]');
const announcer = document.querySelector('[data-role="announce"]');
const announce = (text) => { announcer.textContent = text; };

const { delay, process } = initControls({
  delayRoot: document.querySelector('[data-role="delay"]'),
  processRoot: document.querySelector('[data-role="process"]'),
  errorSlot: document.querySelector('[data-role="process-error"]'),
  pollNow: () => poller.now(),
  announce,
});

function render(status) {
  const state = fmt.operatorStateOf(status);
  pill.dataset.state = state.id;
  pill.textContent = state.label;
  const problem = fmt.forwardingProblem(status);
  alarm.hidden = !problem;
  alarm.textContent = problem ? fmt.problemText(problem) : '';
  if (!status) {
    summary.textContent = 'Tarvolin is not reachable';
  } else {
    const who = status.is_connected ? 'OBS connected' : 'waiting for OBS';
    const refused = fmt.refusedText(status);
    summary.textContent = `${who} · buffer ${fmt.seconds(status.buffer_duration_ms)} · loss ${fmt.percent(status.packet_loss_pct)}`
      + (refused ? ` · ${refused}` : '');
  }
  delay.update(status);
  process.update(status);
}

const poller = startPolling(api.status, { onData: render, onError: () => render(null) });
