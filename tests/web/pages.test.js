// Browser tests of the control page, the overlay and the dock against a real
// tarvolin-server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Server, launchBrowser, openPage, post, BASE } from './harness.js';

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

test('setting a delay changes the mode shown, skip to live brings it back', async () => {
  const page = await openPage(browser, '/');
  await page.fill('#delay-input', '5');
  await page.click('[data-action="set-delay"]');
  // No publisher, so nothing to build: the delay is in force at once.
  await page.waitForFunction(() => document.querySelector('[data-role="mode"]').textContent === 'DELAYED 5.0 s');
  await page.click('.preset:has-text("30 s")');
  await page.waitForFunction(() => document.querySelector('[data-field="target_delay"]').textContent === '30.0 s');
  await page.fill('#delay-input', '2');
  await page.click('[data-action="set-delay"]');
  await page.waitForFunction(() => document.querySelector('[data-role="mode"]').dataset.state === 'delayed');
  assert.match(await badge(page).textContent(), /^DELAYED 2\.0 s$/);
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
  await dock.waitForFunction(() => document.querySelector('[data-role="state"]').textContent === 'DELAYED 4.0 s');
  const status = await (await fetch(`${BASE}/api/status`)).json();
  assert.equal(status.target_delay_ms, 4000);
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
