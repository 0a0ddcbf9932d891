// The forwarding settings: platform ingest (server and key) or a custom RTMP
// target (server, key and optional keys per stream). Stored keys are only
// ever shown in the masked form the server gives.

import { api } from './api.js';

// The server's 400 texts name the field they concern.
function fieldOfError(message) {
  for (const field of ['custom_stream_key', 'custom_server', 'stream_keys', 'stream_key', 'server']) {
    if (message.includes(field)) return field;
  }
  return null;
}

export function initForwarding(card, { announce }) {
  const platformForm = card.querySelector('[data-role="platform-form"]');
  const customForm = card.querySelector('[data-role="custom-form"]');
  const radios = card.querySelectorAll('input[name="target"]');
  const ingestMode = platformForm.querySelector('#ingest-mode');
  const ingestHostField = platformForm.querySelector('[data-role="ingest-host-field"]');
  const ingestHost = platformForm.querySelector('#ingest-host');
  const platformKey = platformForm.querySelector('#platform-key');
  const customServer = customForm.querySelector('#custom-server');
  const customKey = customForm.querySelector('#custom-key');
  const rows = customForm.querySelector('[data-role="stream-key-rows"]');
  let storedStreamKeys = {};
  let streamKeysTouched = false;

  const errorSlot = (form, field) => form.querySelector(`[data-error-for="${field}"]`);
  const clearErrors = (form) => {
    form.querySelectorAll('.field-error').forEach((el) => { el.textContent = ''; });
    form.querySelectorAll('[aria-invalid="true"]').forEach((el) => el.setAttribute('aria-invalid', 'false'));
  };
  const showError = (form, err, fallbackField) => {
    const field = fieldOfError(err.message) || fallbackField;
    const slot = errorSlot(form, field) || form.querySelector('.field-error');
    slot.textContent = err.message;
    const input = slot.closest('.field, fieldset')?.querySelector('input, select');
    if (input) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
  };
  const saved = (role, text) => {
    const el = card.querySelector(`[data-role="${role}"]`);
    el.textContent = text;
    setTimeout(() => { if (el.textContent === text) el.textContent = ''; }, 4000);
  };

  function showTarget(useCustom) {
    platformForm.hidden = useCustom;
    customForm.hidden = !useCustom;
    radios.forEach((r) => { r.checked = (r.value === 'custom') === useCustom; });
  }
  radios.forEach((r) => r.addEventListener('change', () => showTarget(r.value === 'custom' && r.checked)));
  ingestMode.addEventListener('change', () => { ingestHostField.hidden = ingestMode.value !== 'manual'; });

  // A key slot per canvas, as the server picks keys: 1 the horizontal, 2 the
  // vertical canvas. A stored slot of another number is kept as it is.
  const CANVAS_SLOTS = [['1', 'Horizontal canvas'], ['2', 'Vertical canvas']];
  function addRow(index = '', masked = '') {
    const row = document.createElement('div');
    row.className = 'stream-key-row';
    const n = rows.children.length + 1;
    row.innerHTML = `
      <label>Canvas <select name="index" aria-label="Canvas of key ${n}"></select></label>
      <label>Key <input type="password" name="key" autocomplete="off" spellcheck="false" aria-label="Key ${n}"></label>
      <button type="button" class="ghost" data-action="remove" aria-label="Remove key ${n}">Remove</button>`;
    const select = row.querySelector('[name="index"]');
    const slots = [...CANVAS_SLOTS];
    if (index && !slots.some(([slot]) => slot === String(index))) slots.push([String(index), `Stream ${index}`]);
    for (const [slot, label] of slots) select.add(new Option(label, slot));
    const taken = new Set([...rows.querySelectorAll('[name="index"]')].map((other) => other.value));
    select.value = index ? String(index) : (slots.find(([slot]) => !taken.has(slot)) || slots[0])[0];
    const keyInput = row.querySelector('[name="key"]');
    if (masked) {
      keyInput.placeholder = masked;
      row.dataset.stored = index;
    }
    row.addEventListener('input', () => { streamKeysTouched = true; });
    row.addEventListener('change', () => { streamKeysTouched = true; });
    row.querySelector('[data-action="remove"]').addEventListener('click', () => {
      streamKeysTouched = true;
      markEdited();
      row.remove();
    });
    rows.append(row);
    return row;
  }
  customForm.querySelector('[data-action="add-stream-key"]').addEventListener('click', () => {
    streamKeysTouched = true;
    markEdited();
    addRow().querySelector('[name="index"]').focus();
  });

  function collectStreamKeys() {
    const table = {};
    for (const row of rows.children) {
      const index = row.querySelector('[name="index"]').value.trim();
      const key = row.querySelector('[name="key"]').value;
      if (!key && !row.dataset.stored) continue;  // a row added and left empty
      const canvas = row.querySelector('[name="index"]').selectedOptions[0]?.textContent || `stream ${index}`;
      if (!key.trim()) {
        // The server keeps keys only in full; a stored key must be typed again to keep it.
        throw new Error(`stream_keys: type the key for the ${canvas.toLowerCase()} again, or remove it`);
      }
      if (table[index] !== undefined) throw new Error(`stream_keys: the ${canvas.toLowerCase()} has two keys`);
      table[index] = key.trim();
    }
    return table;
  }

  // Unsaved edits in the card; a change made elsewhere waits until they are
  // saved (each save shows the stored state again).
  let edited = false;
  let shown = null;
  const unsaved = card.querySelector('[data-role="forwarding-unsaved"]');
  function markEdited() {
    edited = true;
    unsaved.hidden = false;
  }
  card.addEventListener('input', markEdited);
  card.addEventListener('change', markEdited);

  const fetchStored = () => Promise.all([api.forwardTarget(), api.streamKey(), api.streamKeys()]);

  async function load() {
    show(await fetchStored());
  }

  async function refresh() {
    const stored = await fetchStored();
    if (!edited && JSON.stringify(stored) !== shown) show(stored);
  }

  function show(stored) {
    const [target, key, keys] = stored;
    shown = JSON.stringify(stored);
    edited = false;
    unsaved.hidden = true;
    showTarget(Boolean(target.use_custom_rtmp));
    ingestMode.value = target.twitch_server ? 'manual' : 'auto';
    ingestHostField.hidden = !target.twitch_server;
    ingestHost.value = target.twitch_server || '';
    platformKey.value = '';
    card.querySelector('[data-field="platform-key-state"]').textContent = key.has_key
      ? `Stored key: ${key.stream_key_masked}. OBS's key replaces it when OBS publishes.`
      : 'No key yet: the key OBS publishes with is used.';
    customServer.value = target.custom_server || '';
    customKey.value = '';
    card.querySelector('[data-field="custom-key-state"]').textContent = target.has_custom_stream_key
      ? `Stored key: ${target.custom_stream_key_masked}. Leave empty to keep it.`
      : 'No key stored yet.';
    storedStreamKeys = keys.stream_keys || {};
    rows.replaceChildren();
    for (const [index, masked] of Object.entries(storedStreamKeys)) addRow(index, masked);
    streamKeysTouched = false;
  }

  platformForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    clearErrors(platformForm);
    try {
      const server = ingestMode.value === 'manual' ? ingestHost.value.trim() : '';
      if (ingestMode.value === 'manual' && !server) throw new Error('server: enter an ingest host or choose Automatic');
      await api.setIngestServer(server);
      if (platformKey.value) await api.setStreamKey(platformKey.value);
      // Switching off the custom mode keeps the custom server for later.
      await api.setForwardTarget({ use_custom_rtmp: false, custom_server: customServer.value.trim() });
      await load();
      saved('platform-saved', 'Saved.');
      announce('Platform settings saved');
    } catch (err) {
      showError(platformForm, err, 'server');
    }
  });

  customForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    clearErrors(customForm);
    try {
      const table = streamKeysTouched ? collectStreamKeys() : null;
      await api.setForwardTarget({
        use_custom_rtmp: true,
        custom_server: customServer.value,
        custom_stream_key: customKey.value,
      });
      if (table) await api.setStreamKeys(table);
      await load();
      saved('custom-saved', 'Saved.');
      announce('Custom target saved');
    } catch (err) {
      showError(customForm, err, 'custom_server');
    }
  });

  return { load, refresh };
}
