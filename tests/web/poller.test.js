// Unit tests of the status poller with a fetch the test resolves by hand and
// fake timers: no browser, no server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importPageModule } from './page-modules.js';

const { startPolling } = await importPageModule('poller.js');

// A fetch whose replies the test hands out one by one.
function manualFetch() {
  const pending = [];
  const fetchOnce = () => new Promise((resolve) => pending.push(resolve));
  return { fetchOnce, pending };
}

const settle = () => new Promise((r) => setImmediate(r));

// Fake setTimeout. Node 18 takes the list of functions, later versions an
// options object (and Node 18 refuses that before faking anything).
function mockTimeouts(t) {
  try {
    t.mock.timers.enable({ apis: ['setTimeout'] });
  } catch (err) {
    if (err.code !== 'ERR_INVALID_ARG_TYPE') throw err;
    t.mock.timers.enable(['setTimeout']);
  }
}

// Checks that the poller fetches once a second, not more, then nothing after stop().
async function assertOneChain(t, poller, pending) {
  for (let i = 0; i < 3; i += 1) {
    t.mock.timers.tick(1000);
    await settle();
    assert.equal(pending.length, 1, `one fetch in second ${i + 1}`);
    pending.shift()(`tick ${i}`);
    await settle();
  }
  poller.stop();
  t.mock.timers.tick(5000);
  await settle();
  assert.equal(pending.length, 0, 'nothing polls after stop()');
}

test('now() during a fetch does not start a second polling chain', async (t) => {
  mockTimeouts(t);
  const { fetchOnce, pending } = manualFetch();
  const seen = [];
  const poller = startPolling(fetchOnce, { intervalMs: 1000, onData: (d) => seen.push(d) });
  assert.equal(pending.length, 1);

  // A user action while the first fetch is still under way.
  poller.now();
  poller.now();
  await settle();
  assert.equal(pending.length, 1, 'no second fetch while one is in flight');

  // The running fetch ends: the pending request to poll again follows at once.
  pending.shift()('first');
  await settle();
  t.mock.timers.tick(0);
  await settle();
  assert.deepEqual(seen, ['first']);
  assert.equal(pending.length, 1, 'one follow-up fetch');

  pending.shift()('second');
  await settle();
  assert.deepEqual(seen, ['first', 'second']);

  // From here on one fetch a second, not two.
  await assertOneChain(t, poller, pending);
});

test('now() between fetches polls at once and keeps one chain', async (t) => {
  mockTimeouts(t);
  const { fetchOnce, pending } = manualFetch();
  const seen = [];
  const poller = startPolling(fetchOnce, { intervalMs: 1000, onData: (d) => seen.push(d) });
  pending.shift()('first');
  await settle();

  poller.now();
  await settle();
  assert.equal(pending.length, 1);
  pending.shift()('second');
  await settle();
  assert.deepEqual(seen, ['first', 'second']);

  await assertOneChain(t, poller, pending);
});
