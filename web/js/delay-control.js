// The delay control shared by the control page and the dock: a number field
// in seconds, presets, set and skip to live.

import { api } from './api.js';
import * as fmt from './format.js';

export const PRESETS_S = [0, 5, 10, 30, 60];
// The longest delay the server takes (it refuses more in milliseconds).
export const MAX_DELAY_S = 120;

export function parseSeconds(text) {
  const trimmed = String(text).trim().replace(',', '.');
  if (trimmed === '') return { error: 'Enter a delay in seconds' };
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return { error: 'The delay must be a number' };
  if (value < 0) return { error: 'The delay cannot be negative' };
  if (value > MAX_DELAY_S) return { error: `The delay can be at most ${MAX_DELAY_S} s` };
  return { ms: Math.round(value * 1000) };
}

// The server names its field and milliseconds; the field beside it is in seconds.
export function delayErrorText(message) {
  const range = /^delay_ms must be between (\d+) and (\d+)$/.exec(String(message));
  if (!range) return message;
  return `The delay must be between ${Number(range[1]) / 1000} and ${Number(range[2]) / 1000} s`;
}

// root holds: input[name=delay], .presets, button[data-action=set-delay],
// button[data-action=skip], an element [data-role=delay-error].
export function initDelayControl(root, { onChanged, announce }) {
  const input = root.querySelector('input[name="delay"]');
  const error = root.querySelector('[data-role="delay-error"]');
  const presets = root.querySelector('.presets');
  let dirty = false;

  const showError = (text) => {
    error.textContent = text || '';
    input.setAttribute('aria-invalid', text ? 'true' : 'false');
  };

  async function apply(ms) {
    showError('');
    try {
      const reply = await api.setDelay(ms);
      dirty = false;
      input.value = String(reply.delay_ms / 1000);
      announce?.(`Delay set to ${reply.delay_ms / 1000} seconds`);
      onChanged?.();
    } catch (err) {
      showError(delayErrorText(err.message));
    }
  }

  input.max = String(MAX_DELAY_S);
  for (const s of PRESETS_S) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'preset';
    button.textContent = s === 0 ? 'Live' : `${s} s`;
    button.setAttribute('aria-label', s === 0 ? 'Set delay to 0 seconds' : `Set delay to ${s} seconds`);
    button.addEventListener('click', () => {
      input.value = String(s);
      apply(s * 1000);
    });
    presets.append(button);
  }

  input.addEventListener('input', () => {
    dirty = true;
    showError('');
  });

  root.addEventListener('submit', (event) => {
    event.preventDefault();
    const parsed = parseSeconds(input.value);
    if (parsed.error) {
      showError(parsed.error);
      input.focus();
      return;
    }
    apply(parsed.ms);
  });

  root.querySelector('[data-action="skip"]').addEventListener('click', async () => {
    showError('');
    try {
      await api.skipToLive();
      dirty = false;
      input.value = '0';
      announce?.('Skipped to live');
      onChanged?.();
    } catch (err) {
      showError(err.message);
    }
  });

  return {
    // Shows the server's target unless the user is typing a new one.
    update(status) {
      if (!dirty && document.activeElement !== input && status) {
        input.value = String((Number(status.target_delay_ms) || 0) / 1000);
      }
    },
  };
}

export function initProcessControl(root, { onChanged, announce, onError }) {
  const run = async (action, message) => {
    try {
      await action();
      announce?.(message);
      onChanged?.();
    } catch (err) {
      onError?.(err.message);
    }
  };
  root.querySelector('[data-action="start"]').addEventListener('click', () => run(api.start, 'Processing started'));
  root.querySelector('[data-action="stop"]').addEventListener('click', () => run(api.stop, 'Processing stopped'));
  return {
    update(status) {
      const running = Boolean(status && status.is_running);
      root.querySelector('[data-action="start"]').disabled = !status || running;
      root.querySelector('[data-action="stop"]').disabled = !status || !running;
    },
  };
}

// Both controls as the control page and the dock wire them: a change calls
// pollNow; a start/stop failure is shown in errorSlot, and so is a failed
// start of the RTMP server from the first status that tells of it.
export function initControls({ delayRoot, processRoot, errorSlot, pollNow, announce }) {
  const delay = initDelayControl(delayRoot, { onChanged: pollNow, announce });
  const control = initProcessControl(processRoot, {
    onChanged: () => { errorSlot.textContent = ''; pollNow(); },
    announce,
    onError: (text) => { errorSlot.textContent = text; },
  });
  let shownFromStatus = false;
  const process = {
    update(status) {
      control.update(status);
      const failure = fmt.ingestFailureText(status);
      if (failure) errorSlot.textContent = failure;
      else if (shownFromStatus) errorSlot.textContent = '';
      shownFromStatus = Boolean(failure);
    },
  };
  return { delay, process };
}
