// The desktop window's script bridge (window.tarvolin), present only inside
// Tarvolin's own window. Each call returns a Promise.

export function desktopBridge() {
  const bridge = window.tarvolin;
  if (!bridge || typeof bridge.request_quit !== 'function') return null;
  return bridge;
}

export function initDesktop(card, quitButton, { announce }) {
  const bridge = desktopBridge();
  if (!bridge) return;
  card.hidden = false;
  quitButton.hidden = false;
  const toggle = card.querySelector('[data-role="startup"]');
  const error = card.querySelector('[data-role="desktop-error"]');

  const refresh = async () => {
    try {
      toggle.checked = Boolean(await bridge.get_startup_enabled());
    } catch (err) {
      error.textContent = `Could not read the start-up setting: ${err.message || err}`;
    }
  };
  toggle.addEventListener('change', async () => {
    error.textContent = '';
    try {
      await bridge.set_startup_enabled(toggle.checked);
    } catch (err) {
      error.textContent = `Could not change the start-up setting: ${err.message || err}`;
    }
    await refresh();
    announce(toggle.checked ? 'Tarvolin will start with the system' : 'Tarvolin will not start with the system');
  });
  quitButton.addEventListener('click', () => {
    if (window.confirm('Quit Tarvolin? Forwarding stops.')) bridge.request_quit();
  });
  refresh();
}
