// Starts tarvolin-server (fixed ports 3000/1935) with a private APPDATA and a
// headless Chromium, for the page tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import { chromium } from 'playwright-core';

export const BASE = 'http://127.0.0.1:3000';

function findChromium() {
  if (process.env.CHROMIUM && existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error('chromium not found on PATH');
}

// The reply of /api/status, or null while nothing listens on the port.
async function askStatus() {
  try {
    return await fetch(`${BASE}/api/status`);
  } catch {
    return null;
  }
}

// Asks /api/status every 100 ms until check(reply) gives something other
// than undefined, and returns that.
async function pollStatus(check, timeoutMs, failure) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const result = await check(await askStatus());
    if (result !== undefined) return result;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(failure);
}

export async function waitForStatus(timeoutMs = 10000) {
  return pollStatus((reply) => (reply?.ok ? reply.json().catch(() => undefined) : undefined), timeoutMs,
    'tarvolin-server did not answer /api/status');
}

const portsFree = async () => (await askStatus()) === null;

export async function waitForDown(timeoutMs = 10000) {
  await pollStatus((reply) => (reply === null ? true : undefined), timeoutMs, 'tarvolin-server did not stop');
}

export class Server {
  constructor() {
    this.appdata = mkdtempSync(join(tmpdir(), 'tarvolin-pages-'));
    const dir = join(this.appdata, 'Tarvolin');
    mkdirSync(dir, { recursive: true });
    // The platform ingest points at a closed loopback port: nothing leaves the machine.
    writeFileSync(join(dir, 'tarvolin_config.json'), JSON.stringify({ twitch_server: 'rtmp://127.0.0.1:9/app' }));
    this.child = null;
  }

  async start() {
    const binary = process.env.TARVOLIN_SERVER;
    if (!binary) throw new Error('TARVOLIN_SERVER is not set');
    // Another program on the fixed port would answer in our place.
    const deadline = Date.now() + 120000;
    while (!(await portsFree())) {
      if (Date.now() > deadline) throw new Error('port 3000 stays taken by another program');
      await new Promise((r) => setTimeout(r, 500));
    }
    this.output = '';
    this.child = spawn(binary, [], { env: { ...process.env, APPDATA: this.appdata }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    let alive = true;
    this.exited.then(() => { alive = false; });
    const status = await waitForStatus();
    if (!alive) throw new Error(`tarvolin-server ended at start:\n${this.output}`);
    return status;
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGINT');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 8000);
    await this.exited;
    clearTimeout(timer);
    this.child = null;
    await waitForDown();
  }

  cleanup() {
    rmSync(this.appdata, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// A page that records console errors and failed requests.
export async function openPage(browser, path, { colorScheme = 'light', viewport } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: viewport || { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') page.consoleErrors.push(msg.text()); });
  page.on('pageerror', (err) => page.consoleErrors.push(String(err)));
  await page.goto(`${BASE}${path}`);
  return page;
}

export async function post(path, body) {
  const reply = await fetch(`${BASE}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return reply.json();
}

// An ffmpeg publisher to the ingest, encoding as OBS does by default
// (libx264 with B-frames, a keyframe every 250 frames), for `seconds` s.
export function publish({ seconds, key = 'obs_key', size = '640x360' }) {
  const child = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-re',
    '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=30`, '-re', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', String(seconds), '-map', '0:v', '-map', '1:a', '-c:v', 'libx264', '-preset', 'veryfast', '-g', '250',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-f', 'flv', `rtmp://127.0.0.1:1935/live/${key}`], { stdio: 'ignore' });
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

// A free loopback TCP port, for a peer that listens.
export async function freePort() {
  const { createServer } = await import('node:net');
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// An ffmpeg RTMP server on 127.0.0.1:port that takes one publish and
// throws the media away: a forwarding target that reads everything.
export function rtmpReceiver(port, app = 'live', key = 'target_key') {
  const child = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-listen', '1',
    '-f', 'flv', '-i', `rtmp://127.0.0.1:${port}/${app}/${key}`, '-c', 'copy', '-f', 'null', '-'],
  { stdio: 'ignore' });
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  return child;
}
