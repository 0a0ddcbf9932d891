// Browser tests of the control page, the overlay and the dock against a real
// tarvolin-server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Server, launchBrowser, openPage, post, BASE, waitForStatus, publish, freePort, rtmpReceiver } from './harness.js';

const server = new Server();
let browser;
const shots = process.env.SCREENSHOT_DIR || join(process.cwd(), 'screenshots');

before(async () => {
  mkdirSync(shots, { recursive: true });
  await server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server.stop();
  server.cleanup();
});

const badge = (page) => page.locator('[data-role="mode"]');

// The real status with a publisher's forwarding state laid over it; the
// pages' rendering of that state is what these tests check.
const refused = {
  is_connected: true, mode: 'live', overlay_mode: 'live', is_forwarding: false, is_reconnecting: false,
  reconnect_attempts: 0, last_connection_error: 'Failed to connect: Connection refused',
  next_attempt_in_seconds: 24.2, active_streams: 1, has_stream_key: true, packets_received: 1250,
  packets_sent: 0, packets_dropped: 1250, packets_lost_total: 1250, packet_loss_pct: 100.0,
  streams: [{ stream_id: 'stream_1', is_connected: true, is_forwarding: false, is_reconnecting: false,
    reconnect_attempts: 0, last_connection_error: 'Failed to connect: Connection refused',
    next_attempt_at: null, next_attempt_in_seconds: 24.2 }],
};
// Two canvases on a custom target; the first to connect is the vertical one.
const forwarding = {
  is_connected: true, is_running: true, mode: 'live', overlay_mode: 'live', is_forwarding: true,
  is_reconnecting: false, reconnect_attempts: 0, last_connection_error: null, next_attempt_at: null,
  next_attempt_in_seconds: null, active_streams: 2, has_stream_key: true, use_custom_rtmp: true,
  packets_received: 1250, packets_sent: 1190,
  streams: [
    { stream_id: 'stream_1', is_connected: true, is_forwarding: true, is_reconnecting: false, reconnect_attempts: 0,
      last_connection_error: null, next_attempt_at: null, next_attempt_in_seconds: null,
      canvas: 'vertical', width: 1080, height: 1920 },
    { stream_id: 'stream_2', is_connected: true, is_forwarding: true, is_reconnecting: false, reconnect_attempts: 0,
      last_connection_error: null, next_attempt_at: null, next_attempt_in_seconds: null,
      canvas: 'horizontal', width: 1920, height: 1080 },
  ],
};
const secondRefused = {
  ...forwarding,
  streams: [forwarding.streams[0], { ...forwarding.streams[1], is_forwarding: false,
    last_connection_error: 'Already publishing', next_attempt_in_seconds: 9 }],
};

async function overlayStatus(page, fields) {
  await page.route('**/api/status', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), ...fields } });
  });
}

test('control page loads without console errors and shows the status', async () => {
  const page = await openPage(browser, '/');
  await page.waitForFunction(() => document.querySelector('[data-field="version"]').textContent.startsWith('v'));
  assert.equal(await badge(page).textContent(), 'OFFLINE');
  assert.equal(await page.locator('[data-field="connection"]').textContent(), 'Waiting for OBS');
  assert.equal(await page.locator('[data-field="received"]').textContent(), '0');
  assert.equal(await page.locator('[data-role="offline-banner"]').isHidden(), true);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test('without a publisher a delay is the target only: the mode stays OFFLINE', async () => {
  const page = await openPage(browser, '/');
  await page.fill('#delay-input', '5');
  await page.click('[data-action="set-delay"]');
  await page.waitForFunction(() => document.querySelector('[data-field="target_delay"]').textContent === '5.0 s');
  assert.equal(await badge(page).textContent(), 'OFFLINE');
  await page.click('.preset:has-text("30 s")');
  await page.waitForFunction(() => document.querySelector('[data-field="target_delay"]').textContent === '30.0 s');
  const status = await (await fetch(`${BASE}/api/status`)).json();
  assert.equal(status.mode, 'disconnected');
  assert.equal(await badge(page).textContent(), 'OFFLINE');
  assert.equal(await page.locator('[data-field="connection"]').textContent(), 'Waiting for OBS');
  await page.click('[data-action="skip"]');
  await page.waitForFunction(() => document.querySelector('[data-field="target_delay"]').textContent === '0.0 s');
  assert.equal(await badge(page).textContent(), 'OFFLINE');
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test('an invalid delay is refused next to the field', async () => {
  const page = await openPage(browser, '/');
  await page.fill('#delay-input', '-3');
  await page.click('[data-action="set-delay"]');
  assert.equal(await page.locator('#delay-error').textContent(), 'The delay cannot be negative');
  assert.equal(await page.getAttribute('#delay-input', 'aria-invalid'), 'true');
  await page.context().close();
});

test('a custom target is saved, shown masked, and survives a reload', async () => {
  const page = await openPage(browser, '/');
  await page.check('input[name="target"][value="custom"]');
  await page.fill('#custom-server', 'rtmp://127.0.0.1:9/live');
  await page.fill('#custom-key', 'live_secret_ABCD');
  await page.click('[data-role="custom-form"] button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('[data-role="custom-saved"]').textContent === 'Saved.');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('[data-field="custom-key-state"]').textContent !== '');
  assert.equal(await page.isChecked('input[name="target"][value="custom"]'), true);
  assert.equal(await page.inputValue('#custom-server'), 'rtmp://127.0.0.1:9/live');
  assert.equal(await page.inputValue('#custom-key'), '');
  assert.match(await page.locator('[data-field="custom-key-state"]').textContent(), /\*\*\*ABCD/);
  const html = await page.content();
  assert.equal(html.includes('live_secret_ABCD'), false, 'the key never reaches the page');
  await page.context().close();
});

test("the server's 400 text appears next to its field", async () => {
  const page = await openPage(browser, '/');
  await page.waitForFunction(() => document.querySelector('[data-field="custom-key-state"]').textContent !== '');
  await page.check('input[name="target"][value="custom"]');
  await page.fill('#custom-server', '   ');
  await page.click('[data-role="custom-form"] button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#custom-server-error').textContent !== '');
  assert.equal(await page.locator('#custom-server-error').textContent(),
    'custom_server is required when custom RTMP is enabled');
  assert.equal(await page.getAttribute('#custom-server', 'aria-invalid'), 'true');
  await page.context().close();
});

test('the overlay follows the overlay settings and the mode', async () => {
  const control = await openPage(browser, '/');
  await control.waitForFunction(() => document.querySelector('[data-field="version"]').textContent !== '');
  await control.selectOption('#overlay-position', 'bottom-left');
  await control.selectOption('#overlay-size', 'large');
  await control.click('[data-role="overlay-form"] button[type="submit"]');
  await control.waitForFunction(() => document.querySelector('[data-role="overlay-saved"]').textContent === 'Saved.');

  const overlay = await openPage(browser, '/stream', { viewport: { width: 1280, height: 720 } });
  const el = overlay.locator('[data-role="badge"]');
  await overlay.waitForFunction(() => document.querySelector('[data-role="badge"]').dataset.position === 'bottom-left');
  assert.equal(await el.getAttribute('data-size'), 'large');
  assert.equal(await el.locator('[data-role="label"]').textContent(), 'OFFLINE');
  const background = await overlay.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgba(0, 0, 0, 0)');
  const text = await overlay.evaluate(() => document.body.innerText);
  assert.equal(/rtmp|127\.0\.0\.1|key/i.test(text), false, 'nothing on air but the state');
  assert.deepEqual(overlay.consoleErrors, []);
  await control.context().close();
  await overlay.context().close();
});

test('the dock sets a delay', async () => {
  const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 400 } });
  await dock.waitForFunction(() => document.querySelector('[data-role="summary"]').textContent !== '');
  await dock.fill('#delay-input', '4');
  await dock.click('[data-action="set-delay"]');
  await dock.waitForFunction(() => document.querySelector('#delay-input').value === '4');
  const status = await (await fetch(`${BASE}/api/status`)).json();
  assert.equal(status.target_delay_ms, 4000);
  assert.equal(await dock.locator('[data-role="state"]').textContent(), 'OFFLINE');  // no publisher
  await post('/api/skip_to_live', {});
  assert.deepEqual(dock.consoleErrors, []);
  await dock.context().close();
});

test('the first-run tip stays dismissed', async () => {
  await post('/api/onboarding', { twitter_prompt_seen: false });
  const page = await openPage(browser, '/');
  await page.waitForSelector('[data-role="onboarding"]:not([hidden])');
  await page.click('[data-action="dismiss-tip"]');
  await page.waitForSelector('[data-role="onboarding"][hidden]', { state: 'attached' });
  await page.reload();
  await page.waitForFunction(() => document.querySelector('[data-field="version"]').textContent !== '');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('[data-role="onboarding"]').isHidden(), true);
  await page.context().close();
});

test('screenshots of the three pages in light and dark', async () => {
  await post('/api/onboarding', { twitter_prompt_seen: false });
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, path, viewport] of [
      ['control', '/', { width: 1280, height: 1100 }],
      ['overlay', '/stream', { width: 640, height: 360 }],
      ['dock', '/dock', { width: 320, height: 360 }],
    ]) {
      const page = await openPage(browser, path, { colorScheme, viewport });
      await page.waitForTimeout(1500);
      await page.screenshot({ path: join(shots, `${name}-${colorScheme}.png`), fullPage: name === 'control' });
      await page.context().close();
    }
  }
});

test('the pages show a server outage and recover', async () => {
  const page = await openPage(browser, '/');
  const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 400 } });
  await page.waitForFunction(() => document.querySelector('[data-field="version"]').textContent !== '');
  await server.stop();
  await page.waitForSelector('[data-role="offline-banner"]:not([hidden])', { timeout: 10000 });
  assert.equal(await badge(page).textContent(), 'Not reachable');
  await dock.waitForFunction(() => document.querySelector('[data-role="summary"]').textContent === 'Tarvolin is not reachable');
  await server.start();
  await page.waitForSelector('[data-role="offline-banner"]', { state: 'hidden', timeout: 15000 });
  await dock.waitForFunction(() => document.querySelector('[data-role="summary"]').textContent.includes('waiting for OBS'),
    null, { timeout: 15000 });
  assert.equal(await badge(page).textContent(), 'OFFLINE');
  await page.context().close();
  await dock.context().close();
});

test('control page: a publisher connected but not forwarding is an alarm with its reason, not LIVE', async () => {
  const page = await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } });
  await overlayStatus(page, refused);
  await page.waitForFunction(() => document.querySelector('[data-role="mode"]').dataset.state === 'not-forwarding');
  assert.equal(await badge(page).textContent(), 'NOT FORWARDING');
  assert.equal(await page.locator('[data-role="state"]').textContent(), 'NOT FORWARDING');
  const alarm = page.locator('[data-role="forward-problem"]');
  assert.equal(await alarm.isVisible(), true);
  assert.equal(await alarm.getAttribute('role'), 'alert');
  assert.equal(await alarm.textContent(), 'Not forwarding: Failed to connect: Connection refused · next attempt in 25 s');
  assert.equal(await page.locator('[data-field="forwarding"]').textContent(), 'Not forwarding');
  assert.equal(await page.locator('[data-field="reconnect"]').textContent(), 'Next attempt in 25 s');
  assert.equal(await page.locator('[data-field="last_error"]').textContent(), 'Failed to connect: Connection refused');
  assert.equal(await page.locator('[data-field="connection"]').textContent(), 'Connected');
  assert.equal((await page.locator('body').innerText()).includes('LIVE'), false);
  await page.screenshot({ path: join(shots, 'control-not-forwarding.png'), fullPage: true });

  // A second canvas refused while the first forwards is named by its canvas,
  // and the grid beside the alarm tells of it, not of the first stream.
  await page.unroute('**/api/status');
  await overlayStatus(page, secondRefused);
  await page.waitForFunction(() => document.querySelector('[data-field="forward-problem"]').textContent
    .includes('horizontal'));
  assert.equal(await alarm.textContent(),
    'Not forwarding the horizontal canvas (1920×1080): Already publishing · next attempt in 9 s');
  assert.equal(await badge(page).textContent(), 'NOT FORWARDING');
  assert.equal(await page.locator('[data-field="forwarding"]').textContent(), 'Forwarding 1 of 2 streams');
  assert.equal(await page.locator('[data-field="last_error"]').textContent(),
    'Horizontal canvas (1920×1080): Already publishing');
  assert.equal(await page.locator('[data-field="reconnect"]').textContent(), 'Next attempt in 9 s');
  assert.deepEqual(await page.locator('[data-role="stream-list"] li').allTextContents(), [
    'Vertical canvas (1080×1920): forwarding',
    'Horizontal canvas (1920×1080): not forwarding: Already publishing · next attempt in 9 s']);
  assert.match(await page.locator('[data-role="forward-hint"]').textContent(), /check the stream key/);
  assert.equal((await page.locator('body').innerText()).includes('stream_2'), false, 'no internal id');
  await page.screenshot({ path: join(shots, 'control-second-canvas-refused.png'), fullPage: true });

  await page.unroute('**/api/status');
  await overlayStatus(page, forwarding);
  await page.waitForFunction(() => document.querySelector('[data-role="mode"]').textContent === 'LIVE');
  assert.equal(await alarm.isHidden(), true);
  assert.equal(await page.locator('[data-field="forwarding"]').textContent(), 'Forwarding');
  await page.screenshot({ path: join(shots, 'control-forwarding.png'), fullPage: true });
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test('dock: not forwarding is an alarm with its reason; forwarding is LIVE', async () => {
  const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 360 } });
  await overlayStatus(dock, refused);
  await dock.waitForFunction(() => document.querySelector('[data-role="state"]').dataset.state === 'not-forwarding');
  assert.equal(await dock.locator('[data-role="state"]').textContent(), 'NOT FORWARDING');
  const alarm = dock.locator('[data-role="forward-problem"]');
  assert.equal(await alarm.isVisible(), true);
  assert.equal(await alarm.textContent(), 'Not forwarding: Failed to connect: Connection refused · next attempt in 25 s');
  assert.match(await dock.locator('[data-role="summary"]').textContent(), /^OBS connected/);
  await dock.screenshot({ path: join(shots, 'dock-not-forwarding.png') });

  await dock.unroute('**/api/status');
  await overlayStatus(dock, forwarding);
  await dock.waitForFunction(() => document.querySelector('[data-role="state"]').textContent === 'LIVE');
  assert.equal(await alarm.isHidden(), true);
  await dock.screenshot({ path: join(shots, 'dock-forwarding.png') });
  assert.deepEqual(dock.consoleErrors, []);
  await dock.context().close();
});

test('the control page and the dock say when publishers were refused at the connection limit', async () => {
  const text = '2 publishers refused: connection limit reached';
  const page = await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } });
  await overlayStatus(page, { ...forwarding, refused_publishers: 2 });
  await page.waitForFunction((t) => document.querySelector('[data-field="streams"]').textContent.includes(t), text);
  assert.equal(await page.locator('[data-field="streams"]').textContent(), `2 · ${text}`);
  await page.context().close();
  const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 360 } });
  await overlayStatus(dock, { ...forwarding, refused_publishers: 2 });
  await dock.waitForFunction((t) => document.querySelector('[data-role="summary"]').textContent.includes(t), text);
  assert.deepEqual(dock.consoleErrors, []);
  await dock.context().close();
});

test('the control page and the dock say why OBS cannot connect from the first status', async () => {
  const text = 'OBS cannot connect: Address already in use (127.0.0.1:1935)';
  const stopped = { ...forwarding, is_running: false, ingest_error: 'Address already in use (127.0.0.1:1935)' };
  for (const [path, viewport] of [['/', { width: 1280, height: 1100 }], ['/dock', { width: 320, height: 360 }]]) {
    const page = await openPage(browser, path, { viewport });
    await overlayStatus(page, stopped);
    await page.waitForFunction((t) => document.querySelector('[data-role="process-error"]').textContent === t, text);
    // Once the server runs again the reason goes.
    await page.unroute('**/api/status');
    await overlayStatus(page, forwarding);
    await page.waitForFunction(() => document.querySelector('[data-role="process-error"]').textContent === '');
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  }
});

test('the overlay shows viewers nothing of a forwarding failure', async () => {
  const overlay = await openPage(browser, '/stream', { viewport: { width: 640, height: 360 } });
  await overlayStatus(overlay, refused);
  await overlay.waitForFunction(() => document.querySelector('[data-role="badge"]').dataset.state === 'live');
  assert.equal(await overlay.locator('[data-role="label"]').textContent(), 'LIVE');
  const text = await overlay.evaluate(() => document.body.innerText);
  assert.equal(/forward|refused|connect|attempt/i.test(text), false, text);
  assert.deepEqual(overlay.consoleErrors, []);
  await overlay.context().close();
});

test('the Forwarding card follows a change made elsewhere and keeps unsaved edits', async () => {
  await post('/api/forward_target', { use_custom_rtmp: false });
  const page = await openPage(browser, '/');
  await page.waitForFunction(() => document.querySelector('[data-field="platform-key-state"]').textContent !== '');
  assert.equal(await page.isChecked('input[name="target"][value="platform"]'), true);

  // Another page (or the desktop window's twin) switches to a custom target.
  await post('/api/forward_target', { use_custom_rtmp: true, custom_server: 'rtmp://127.0.0.1:9/elsewhere',
    custom_stream_key: 'key_from_elsewhere_WXYZ' });
  await page.waitForFunction(() => document.querySelector('input[name="target"][value="custom"]').checked,
    null, { timeout: 6000 });
  assert.equal(await page.inputValue('#custom-server'), 'rtmp://127.0.0.1:9/elsewhere');
  assert.match(await page.locator('[data-field="custom-key-state"]').textContent(), /\*\*\*WXYZ/);
  await post('/api/stream_keys', { stream_keys: { 2: 'vertical_key_7777' } });
  await page.waitForFunction(() => document.querySelectorAll('[data-role="stream-key-rows"] > *').length === 1,
    null, { timeout: 6000 });
  assert.equal(await page.getAttribute('[data-role="stream-key-rows"] [name="key"]', 'placeholder'), '***7777');

  // While the user types, a change elsewhere does not wipe the field.
  await page.fill('#custom-server', 'rtmp://127.0.0.1:9/typing');
  await post('/api/twitch_server', { server: '127.0.0.1:9' });
  await page.waitForTimeout(4500);
  assert.equal(await page.inputValue('#custom-server'), 'rtmp://127.0.0.1:9/typing');
  // Saving shows the stored state again, and later changes follow.
  await page.click('[data-role="custom-form"] button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('[data-role="custom-saved"]').textContent === 'Saved.');
  await post('/api/forward_target', { use_custom_rtmp: false });
  await page.waitForFunction(() => document.querySelector('input[name="target"][value="platform"]').checked,
    null, { timeout: 6000 });
  assert.equal(await page.inputValue('#ingest-host'), '127.0.0.1:9');
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
  await post('/api/stream_keys', { stream_keys: {} });
  await post('/api/twitch_server', { server: 'rtmp://127.0.0.1:9/app' });
});

// The whole road: a real publisher and a custom target where nothing listens
// (a closed loopback port). The reason the relay records reaches both pages.
const hasFfmpeg = spawnSync('ffmpeg', ['-version']).status === 0;
test('a real refused target shows NOT FORWARDING with its reason on the control page and the dock',
  { skip: !hasFfmpeg && 'ffmpeg is missing' }, async () => {
    await post('/api/stream_keys', { stream_keys: {} });
    await post('/api/forward_target', { use_custom_rtmp: true, custom_server: 'rtmp://127.0.0.1:9/live',
      custom_stream_key: 'refused_key_1234' });
    const ffmpeg = publish({ seconds: 20 });
    try {
      const page = await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } });
      const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 360 } });
      const alarm = page.locator('[data-role="forward-problem"]');
      await page.waitForFunction(() => document.querySelector('[data-role="forward-problem"]').textContent
        .includes('Connection refused'), null, { timeout: 20000 });
      assert.equal(await badge(page).textContent(), 'NOT FORWARDING');
      assert.match(await alarm.textContent(), /^Not forwarding: Connection refused · next attempt in \d+ s$/);
      assert.equal(await page.locator('[data-field="connection"]').textContent(), 'Connected');
      // The dock polls on its own: it may show the stream before its first attempt failed.
      await dock.waitForFunction(() => document.querySelector('[data-role="state"]').dataset.state === 'not-forwarding'
        && document.querySelector('[data-role="forward-problem"]').textContent.includes('Connection refused'),
        null, { timeout: 10000 });
      const status = await waitForStatus();
      assert.equal(status.is_forwarding, false);
      assert.equal(status.streams.length, 1);
      await page.screenshot({ path: join(shots, 'control-refused-real.png'), fullPage: true });
      await dock.screenshot({ path: join(shots, 'dock-refused-real.png') });
      assert.deepEqual(page.consoleErrors, []);
      assert.deepEqual(dock.consoleErrors, []);
      await page.context().close();
      await dock.context().close();
    } finally {
      ffmpeg.kill('SIGTERM');
    }
  });

// Waits until fn(status) holds for a status of the real server; returns it.
async function statusWhere(fn, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const status = await waitForStatus();
    if (fn(status)) return status;
    if (Date.now() > deadline) throw new Error(`${what}: ${JSON.stringify(status)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const text = (page, selector) => page.locator(selector).textContent();

// A publisher that stops at a 10 s delay: the target keeps getting the
// delayed broadcast for about 10 s more, and both pages say so, counting
// down, until the drain ends.
test('during a drain the control page and the dock say viewers still see the broadcast, and for how long',
  { skip: !hasFfmpeg && 'ffmpeg is missing' }, async () => {
    const port = await freePort();
    const target = rtmpReceiver(port, 'live', 'drain_key');
    await post('/api/stream_keys', { stream_keys: {} });
    await post('/api/forward_target', { use_custom_rtmp: true, custom_server: `rtmp://127.0.0.1:${port}/live`,
      custom_stream_key: 'drain_key' });
    const page = await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } });
    const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 420 } });
    const wide = await openPage(browser, '/dock', { viewport: { width: 420, height: 420 } });
    const narrow = await openPage(browser, '/', { viewport: { width: 420, height: 900 } });
    // Live first, then a raise to 10 s builds while viewers stay live.
    const ffmpeg = publish({ seconds: 60 });
    try {
      await statusWhere((s) => s.mode === 'live' && s.is_forwarding && s.packets_sent > 150, 10000, 'never live');
      await page.screenshot({ path: join(shots, 'control-live.png'), fullPage: true });
      await post('/api/set_delay', { delay_ms: 10000 });
      await statusWhere((s) => s.mode === 'building_delay' && s.buffer_duration_ms > 3000, 6000, 'no build');
      await page.waitForFunction(() => document.querySelector('[data-role="mode"]').dataset.state === 'building'
        && document.querySelector('#build-progress').value >= 30);
      await dock.waitForFunction(() => document.querySelector('[data-role="state"]').dataset.state === 'building');
      await page.screenshot({ path: join(shots, 'control-building.png'), fullPage: true });
      await dock.screenshot({ path: join(shots, 'dock-building.png') });
      await statusWhere((s) => s.mode === 'delayed', 20000, 'never delayed');
      await page.waitForFunction(() => document.querySelector('[data-role="mode"]').dataset.state === 'delayed');
      await dock.waitForFunction(() => document.querySelector('[data-role="state"]').dataset.state === 'delayed');
      await page.screenshot({ path: join(shots, 'control-delayed.png'), fullPage: true });
      await dock.screenshot({ path: join(shots, 'dock-delayed.png') });
      await wide.screenshot({ path: join(shots, 'dock-420-delayed.png') });

      // OBS stops streaming (ffmpeg ends its publish as it does at its end).
      ffmpeg.kill('SIGINT');
      await ffmpeg.exited;
      const draining = await statusWhere((s) => s.draining && !s.is_connected, 5000, 'no drain');
      assert.ok(draining.drain_remaining_ms > 5000, JSON.stringify(draining));
      await page.waitForFunction(() => document.querySelector('[data-role="mode"]').dataset.state === 'draining',
        null, { timeout: 3000 });
      await dock.waitForFunction(() => document.querySelector('[data-role="state"]').dataset.state === 'draining',
        null, { timeout: 3000 });
      const label = await badge(page).textContent();
      const left = Number(/^ENDING IN (\d+) s$/.exec(label)?.[1]);
      assert.ok(left >= 1 && left <= 10, label);
      assert.match(await text(page, '[data-role="drain"]'),
        /^OBS has stopped; viewers still see the delayed broadcast for \d+ s more$/);
      assert.match(await text(page, '[data-field="connection"]'), /^OBS stopped · broadcast ends in \d+ s$/);
      assert.equal(await text(page, '[data-field="current_delay"]'), '10.0 s (ending)');
      assert.match(await text(page, '[data-field="uptime"]'), /\(ended\)$/);
      const body = await page.locator('body').innerText();
      assert.equal(/OFFLINE|Waiting for OBS/.test(body), false, body);
      assert.match(await text(dock, '[data-role="state"]'), /^ENDING IN \d+ s$/);
      assert.match(await text(dock, '[data-role="summary"]'), /^OBS stopped · viewers see \d+ s more · /);
      await page.screenshot({ path: join(shots, 'control-draining.png'), fullPage: true });
      await dock.screenshot({ path: join(shots, 'dock-draining.png') });
      await wide.screenshot({ path: join(shots, 'dock-420-draining.png') });
      await narrow.waitForFunction(() => document.querySelector('[data-role="mode"]').dataset.state === 'draining');
      await narrow.screenshot({ path: join(shots, 'control-420-draining.png'), fullPage: true });
      // It counts down, then the broadcast has ended.
      await page.waitForFunction((first) => Number(/(\d+) s$/.exec(document.querySelector('[data-role="mode"]')
        .textContent)?.[1]) < first, left, { timeout: 4000 });
      await page.waitForFunction(() => document.querySelector('[data-role="mode"]').textContent === 'OFFLINE',
        null, { timeout: 15000 });
      await dock.waitForFunction(() => document.querySelector('[data-role="summary"]').textContent
        .startsWith('waiting for OBS'), null, { timeout: 5000 });
      assert.equal(await page.locator('[data-role="drain"]').isHidden(), true);
      for (const p of [page, dock, wide, narrow]) {
        assert.deepEqual(p.consoleErrors, []);
        await p.context().close();
      }
    } finally {
      ffmpeg.kill('SIGTERM');
      target.kill('SIGTERM');
      await post('/api/set_delay', { delay_ms: 0 });
    }
  });

test('after Stop both pages say processing is stopped, not that they wait for OBS', async () => {
  const page = await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } });
  const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 420 } });
  try {
    await page.waitForFunction(() => !document.querySelector('[data-action="stop"]').disabled);
    await page.click('[data-action="stop"]');
    await page.waitForFunction(() => document.querySelector('[data-role="mode"]').textContent === 'STOPPED');
    assert.equal(await text(page, '[data-field="connection"]'), 'Processing stopped: OBS cannot connect');
    await dock.waitForFunction(() => document.querySelector('[data-role="state"]').textContent === 'STOPPED');
    assert.match(await text(dock, '[data-role="summary"]'), /^processing stopped · press Start so OBS can connect · /);
    await page.screenshot({ path: join(shots, 'control-stopped.png'), fullPage: true });
    await dock.screenshot({ path: join(shots, 'dock-stopped.png') });
  } finally {
    await post('/api/start', {});
  }
  await dock.waitForFunction(() => document.querySelector('[data-role="state"]').textContent === 'OFFLINE');
  await page.screenshot({ path: join(shots, 'control-idle.png'), fullPage: true });
  await dock.screenshot({ path: join(shots, 'dock-idle.png') });
  await page.context().close();
  await dock.context().close();
});

test('the delay field has the server\'s limit, in seconds, on both pages', async () => {
  for (const [path, viewport] of [['/', { width: 1280, height: 900 }], ['/dock', { width: 320, height: 420 }]]) {
    const page = await openPage(browser, path, { viewport });
    assert.equal(await page.getAttribute('#delay-input', 'max'), '120');
    await page.fill('#delay-input', '150');
    await page.click('[data-action="set-delay"]');
    assert.equal(await text(page, '#delay-error'), 'The delay can be at most 120 s');
    await page.fill('#delay-input', '120');
    await page.click('[data-action="set-delay"]');
    await page.waitForFunction(() => document.querySelector('#delay-error').textContent === ''
      && document.querySelector('#delay-input').value === '120');
    assert.equal((await waitForStatus()).target_delay_ms, 120000);
    await post('/api/set_delay', { delay_ms: 0 });
    await page.context().close();
  }
});

test('the help says a raise replays the last seconds, on the control page and in the dock', async () => {
  const page = await openPage(browser, '/');
  assert.match(await text(page, '#delay-help'), /viewers see the last seconds again/);
  await page.context().close();
  const dock = await openPage(browser, '/dock', { viewport: { width: 320, height: 420 } });
  await dock.click('.help-box summary');
  assert.match(await dock.locator('.help-box').innerText(), /viewers see the last seconds again/);
  await dock.context().close();
});

test('the platform ingest with two canvases says only one is sent', async () => {
  const platform = { ...forwarding, use_custom_rtmp: false,
    streams: [forwarding.streams[0], { ...forwarding.streams[1], is_forwarding: false }] };
  for (const [path, viewport] of [['/', { width: 1280, height: 1100 }], ['/dock', { width: 420, height: 420 }]]) {
    const page = await openPage(browser, path, { viewport });
    await overlayStatus(page, platform);
    await page.waitForSelector('[data-role="one-stream"]:not([hidden])');
    assert.match(await text(page, '[data-role="one-stream"]'),
      /^The platform ingest takes one stream: only the vertical canvas \(1080×1920\) is sent, not the horizontal canvas/);
    if (path === '/') {
      assert.equal(await text(page, '[data-field="forwarding"]'), 'Forwarding 1 of 2 streams');
      await page.screenshot({ path: join(shots, 'control-platform-two-canvases.png'), fullPage: true });
    }
    await page.context().close();
  }
});

test('control page: uptime stops with the session, sent above received is explained', async () => {
  const page = await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } });
  const session = { ...forwarding, start_time: 1700000000.5, uptime_seconds: 42.3, packets_received: 1000,
    packets_sent: 1151 };
  await overlayStatus(page, session);
  await page.waitForFunction(() => document.querySelector('[data-field="uptime"]').textContent === '0:42');
  assert.equal(await page.locator('[data-role="frames-note"]').isVisible(), true);
  assert.match(await text(page, '[data-role="frames-note"]'), /sent \(and counted\) a second time/);
  await page.unroute('**/api/status');
  await overlayStatus(page, { ...session, is_connected: false, mode: 'disconnected', uptime_seconds: 80.1,
    packets_sent: 900, streams: [] });
  await page.waitForFunction(() => document.querySelector('[data-field="uptime"]').textContent === '0:42 (ended)');
  await page.waitForTimeout(1200);
  assert.equal(await text(page, '[data-field="uptime"]'), '0:42 (ended)');
  assert.equal(await page.locator('[data-role="frames-note"]').isHidden(), true);
  await page.context().close();
});

test('the Forwarding card shows unsaved edits, and the keys are per canvas', async () => {
  await post('/api/forward_target', { use_custom_rtmp: true, custom_server: 'rtmp://127.0.0.1:9/live' });
  await post('/api/stream_keys', { stream_keys: { 2: 'vertical_key_7777' } });
  const page = await openPage(browser, '/');
  await page.waitForFunction(() => document.querySelectorAll('[data-role="stream-key-rows"] > *').length === 1);
  const unsaved = page.locator('[data-role="forwarding-unsaved"]');
  assert.equal(await unsaved.isHidden(), true);
  const row = page.locator('[data-role="stream-key-rows"] > *').first();
  assert.equal(await row.locator('[name="index"] option:checked').textContent(), 'Vertical canvas');
  await page.locator('#custom-server').press('End');
  await page.keyboard.type('x');
  assert.equal(await unsaved.isVisible(), true);
  await page.click('[data-action="add-stream-key"]');
  const added = page.locator('[data-role="stream-key-rows"] > *').nth(1);
  assert.equal(await added.locator('[name="index"] option:checked').textContent(), 'Horizontal canvas');
  await added.locator('[name="key"]').fill('horizontal_key_1111');
  await row.locator('[name="key"]').fill('vertical_key_7777');
  await page.fill('#custom-server', 'rtmp://127.0.0.1:9/live');
  await page.click('[data-role="custom-form"] button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('[data-role="custom-saved"]').textContent === 'Saved.');
  assert.equal(await unsaved.isHidden(), true);
  const keys = await (await fetch(`${BASE}/api/stream_keys`)).json();
  assert.deepEqual(Object.keys(keys.stream_keys).sort(), ['1', '2']);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
  await post('/api/stream_keys', { stream_keys: {} });
});

// States the relay layer reports, laid over the real status: a target that
// refused the publish, one that stopped reading.
const refusal = 'The target refused the stream (NetStream.Publish.BadName)';
const refusedPublish = { ...refused, last_connection_error: refusal,
  streams: [{ ...refused.streams[0], last_connection_error: refusal }] };
const stalled = { ...refused, last_connection_error: 'The target has not read for 6 s', next_attempt_in_seconds: null,
  is_reconnecting: true, reconnect_attempts: 1,
  streams: [{ ...refused.streams[0], last_connection_error: 'The target has not read for 6 s',
    next_attempt_in_seconds: null, is_reconnecting: true, reconnect_attempts: 1 }] };

test('screenshots and hints: a refused publish, a stalled target, the second canvas refused, at 420 px', async () => {
  for (const [name, fields, hint] of [
    ['refused-publish', refusedPublish, /check the stream key/],
    ['stalled', stalled, /stopped taking data/],
    ['second-canvas-refused', secondRefused, /check the stream key/],
  ]) {
    for (const [page, file] of [
      [await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } }), `control-${name}.png`],
      [await openPage(browser, '/dock', { viewport: { width: 320, height: 420 } }), `dock-${name}.png`],
      [await openPage(browser, '/dock', { viewport: { width: 420, height: 420 } }), `dock-420-${name}.png`],
      [await openPage(browser, '/', { viewport: { width: 420, height: 900 } }), `control-420-${name}.png`],
    ]) {
      await overlayStatus(page, fields);
      await page.waitForSelector('[data-role="forward-hint"]:not([hidden])');
      assert.match(await text(page, '[data-role="forward-hint"]'), hint);
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(widths[0] <= widths[1], `${file} is wider than its window: ${widths}`);
      await page.screenshot({ path: join(shots, file), fullPage: true });
      assert.deepEqual(page.consoleErrors, []);
      await page.context().close();
    }
  }
});

test('the dock at 420 px shows its whole summary', async () => {
  const dock = await openPage(browser, '/dock', { viewport: { width: 420, height: 420 } });
  await overlayStatus(dock, { ...forwarding, buffer_duration_ms: 1000, packet_loss_pct: 12.5, refused_publishers: 2 });
  await dock.waitForFunction(() => document.querySelector('[data-role="summary"]').textContent.includes('refused'));
  const cut = await dock.evaluate(() => {
    const el = document.querySelector('[data-role="summary"]');
    const box = el.getBoundingClientRect();
    return { overflow: el.scrollWidth > el.clientWidth, right: box.right, width: innerWidth };
  });
  assert.equal(cut.overflow, false, JSON.stringify(cut));
  assert.ok(cut.right <= cut.width, JSON.stringify(cut));
  await dock.screenshot({ path: join(shots, 'dock-420.png') });
  await dock.context().close();
});

// Two real canvases towards a target that takes one publisher: the second
// is refused, and both pages name it by its canvas and picture size.
test('two real canvases, the second refused: named by canvas, its own state beside the alarm',
  { skip: !hasFfmpeg && 'ffmpeg is missing' }, async () => {
    const port = await freePort();
    const target = rtmpReceiver(port, 'live', 'canvas_key');
    await post('/api/stream_keys', { stream_keys: {} });
    await post('/api/forward_target', { use_custom_rtmp: true, custom_server: `rtmp://127.0.0.1:${port}/live`,
      custom_stream_key: 'canvas_key' });
    const horizontal = publish({ seconds: 60, key: 'obs_h', size: '640x360' });
    let vertical = null;
    try {
      await statusWhere((s) => s.streams.length === 1 && s.streams[0].is_forwarding, 10000, 'first never forwards');
      vertical = publish({ seconds: 60, key: 'obs_v', size: '360x640' });
      const page = await openPage(browser, '/', { viewport: { width: 1280, height: 1100 } });
      const dock = await openPage(browser, '/dock', { viewport: { width: 420, height: 420 } });
      const alarm = /^Not forwarding the vertical canvas \(360×640\): .+/;
      await page.waitForFunction(() => document.querySelector('[data-field="forward-problem"]').textContent
        .includes('vertical canvas'), null, { timeout: 15000 });
      assert.match(await text(page, '[data-field="forward-problem"]'), alarm);
      const items = await page.locator('[data-role="stream-list"] li').allTextContents();
      assert.equal(items[0], 'Horizontal canvas (640×360): forwarding');
      assert.match(items[1], /^Vertical canvas \(360×640\): not forwarding: /);
      assert.match(await text(page, '[data-field="last_error"]'), /^Vertical canvas \(360×640\): /);
      assert.equal(await text(page, '[data-field="forwarding"]'), 'Forwarding 1 of 2 streams');
      await dock.waitForFunction(() => document.querySelector('[data-role="forward-problem"]').textContent
        .includes('vertical canvas'), null, { timeout: 10000 });
      assert.match(await text(dock, '[data-role="forward-problem"]'), alarm);
      assert.equal(/stream_\d/.test(await page.locator('body').innerText()), false, 'no internal id');
      await page.screenshot({ path: join(shots, 'control-second-canvas-refused-real.png'), fullPage: true });
      await dock.screenshot({ path: join(shots, 'dock-420-second-canvas-refused-real.png') });
      assert.deepEqual(page.consoleErrors, []);
      assert.deepEqual(dock.consoleErrors, []);
      await page.context().close();
      await dock.context().close();
    } finally {
      horizontal.kill('SIGKILL');
      vertical?.kill('SIGKILL');
      target.kill('SIGTERM');
    }
    await statusWhere((s) => s.streams.length === 0, 10000, 'streams stay');
  });
