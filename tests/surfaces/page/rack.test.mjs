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
  // One page per window: a second page on the same address would fetch this one's answers.
  await page.close();
});

test('a call the server turns away (503) or whose connection drops is sent again; the page polls on and redraws', async () => {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const states = { refused: 0, dropped: 0 };
  await page.route('**/__juce__/invoke', (route) => {
    const call = JSON.parse(route.request().postData() || '{}');
    if (call.name === 'state' && states.refused < 3) {
      ++states.refused;
      return route.fulfill({ status: 503, contentType: 'text/plain', body: 'Service Unavailable' });
    }
    if (call.name === 'state' && states.dropped < 2) {
      ++states.dropped;
      return route.abort('connectionreset');
    }
    return route.continue();
  });
  let pollsDropped = 0;
  await page.route('**/__juce__/events', (route) => (pollsDropped++ < 2 ? route.abort('connectionreset') : route.continue()));
  await page.goto(url);
  // Well within the page's own limit for an answer (15 s): the bridge's retries bring it back.
  await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length === 2, null, { timeout: 8000 });
  assert.deepEqual(states, { refused: 3, dropped: 2 });
  assert.ok(pollsDropped >= 2);

  // The poll goes on: a bypass pressed now is drawn from the rack's next answer.
  const second = page.locator('#slots .slot').nth(1);
  const wasBypassed = await second.evaluate((r) => r.classList.contains('bypassed'));
  await second.locator('.power').click();
  await page.waitForFunction((was) => document.querySelectorAll('#slots .slot')[1].classList.contains('bypassed') !== was,
    wasBypassed, { timeout: 8000 });
  assert.equal(await page.locator('#error').isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});
