// Imports the pages' ES modules (web/js) into a test. The browser loads them
// as modules because the pages say so; Node decides by the nearest
// package.json, and web/js has none, so Node 18 would read them as CommonJS.
// The tests import a copy of web/js in a temporary folder marked as modules,
// which leaves the served folder exactly as the pages and installs see it.
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'js');
let copy = null;

function copyOfPageScripts() {
  if (copy) return copy;
  copy = mkdtempSync(join(tmpdir(), 'tarvolin-page-modules-'));
  process.once('exit', () => rmSync(copy, { recursive: true, force: true }));
  for (const name of readdirSync(source)) {
    if (name.endsWith('.js')) copyFileSync(join(source, name), join(copy, name));
  }
  writeFileSync(join(copy, 'package.json'), JSON.stringify({ type: 'module' }));
  return copy;
}

// The module web/js/<name>, e.g. importPageModule('poller.js').
export function importPageModule(name) {
  return import(pathToFileURL(join(copyOfPageScripts(), name)).href);
}
