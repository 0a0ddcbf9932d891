// The on-air overlay: follows the viewers' state and the overlay settings.

import { api } from './api.js';
import { startPolling } from './poller.js';
import { stateOf } from './format.js';

const badge = document.querySelector('[data-role="badge"]');
const label = badge.querySelector('[data-role="label"]');
const POSITIONS = ['top-left', 'top-right', 'bottom-left', 'bottom-right'];
const SIZES = ['small', 'medium', 'large'];

function show(status) {
  const state = stateOf(status, 'overlay_mode');
  const id = state.id === 'unreachable' ? 'offline' : state.id;
  badge.dataset.state = id;
  label.textContent = id === 'offline' ? 'OFFLINE' : state.label;
  badge.hidden = false;
}

function applySettings(settings) {
  badge.dataset.position = POSITIONS.includes(settings.position) ? settings.position : 'top-right';
  badge.dataset.size = SIZES.includes(settings.size) ? settings.size : 'medium';
}

startPolling(api.status, { onData: show, onError: () => show(null) });
startPolling(api.overlaySettings, { intervalMs: 2000, onData: applySettings });
