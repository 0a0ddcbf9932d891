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

const hint = document.querySelector('[data-role="forward-hint"]');
const oneStream = document.querySelector('[data-role="one-stream"]');
const showLine = (el, text) => {
  el.hidden = !text;
  if (el.textContent !== text) el.textContent = text;
};

// Who feeds the pipeline, in the words of the summary line.
function whoText(status) {
  if (status.is_connected) return 'OBS connected';
  const left = fmt.drainSeconds(status);
  if (left !== null) return `OBS stopped · viewers see ${left} s more`;
  if (!status.is_running) return 'processing stopped · press Start so OBS can connect';
  return 'waiting for OBS';
}

function render(status) {
  const state = fmt.operatorStateOf(status);
  pill.dataset.state = state.id;
  pill.textContent = state.label;
  const problem = fmt.forwardingProblem(status);
  alarm.hidden = !problem;
  alarm.textContent = problem ? fmt.problemText(problem) : '';
  showLine(hint, problem ? fmt.reasonHint(problem.reason) : '');
  showLine(oneStream, fmt.oneStreamSentText(status));
  if (!status) {
    summary.textContent = 'Tarvolin is not reachable';
  } else {
    const refused = fmt.refusedText(status);
    summary.textContent = `${whoText(status)} · buffer ${fmt.seconds(status.buffer_duration_ms)} · loss ${fmt.percent(status.packet_loss_pct)}`
      + (refused ? ` · ${refused}` : '');
  }
  delay.update(status);
  process.update(status);
}

const poller = startPolling(api.status, { onData: render, onError: () => render(null) });
