// The real page through the real loopback bridge of a rack in a host of the tests' own: the
// page shows the rack's slots, and a bypass pressed in the page reaches the rack's chain.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './support/harness.mjs';

const hostProgram = process.env.HALVARDIN_PAGE_BRIDGE_HOST;
const pageFile = join(fileURLToPath(new URL('.', import.meta.url)), '../../../surfaces/page/index.html');
let host, browser, dataDir, url;

before(async () => {
  assert.ok(hostProgram, 'HALVARDIN_PAGE_BRIDGE_HOST names the host program');
  dataDir = mkdtempSync(join(tmpdir(), 'halvardin-rack-page-'));
  host = spawn(hostProgram, [pageFile, '2'], { stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, MORLEX_DATA_DIR: dataDir, MORLEX_NO_HUB: '1', LD_LIBRARY_PATH: process.env.HALVARDIN_NO_WEBKIT_DIR || '' } });
  const [line] = await Promise.race([once(createInterface({ input: host.stdout }), 'line'),
    once(host, 'exit').then(() => { throw new Error('the host ended before it served'); })]);
  url = line.replace(/^URL /, '');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  if (host) { host.stdin.end(); await once(host, 'exit'); }
  rmSync(dataDir, { recursive: true, force: true });
});

test('the page shows the rack and its bypass reaches the chain', async () => {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length === 2, null, { timeout: 15000 });
  assert.equal(await page.locator('#slotCount').textContent(), '2 / 16');
  assert.equal(await page.locator('#slots .slot').first().evaluate((r) => r.classList.contains('bypassed')), false);
  await page.locator('#slots .slot').first().locator('.power').click();
  await page.waitForFunction(() => document.querySelector('#slots .slot').classList.contains('bypassed'), null, { timeout: 15000 });
  assert.equal(await page.locator('#slots .slot .chip').first().textContent(), 'Bypassed');
  await page.waitForFunction(() => document.getElementById('activityText').textContent !== 'Nothing has changed yet.', null, { timeout: 15000 });
  assert.deepEqual(errors, []);
});
