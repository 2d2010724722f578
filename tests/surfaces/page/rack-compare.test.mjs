// The real page through the real loopback bridge of a rack whose gain fixture pulls the level
// down by 12 dB: switching to Original makes the rack's output its input, sample for sample,
// Current brings the rack back, and a matched Original plays as loud as the rack measured.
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
let host, browser, dataDir, url, lines;

before(async () => {
  assert.ok(hostProgram, 'HALVARDIN_PAGE_BRIDGE_HOST names the host program');
  dataDir = mkdtempSync(join(tmpdir(), 'halvardin-compare-page-'));
  host = spawn(hostProgram, [pageFile, '1', '-12'], { stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, MORLEX_DATA_DIR: dataDir, MORLEX_NO_HUB: '1', LD_LIBRARY_PATH: process.env.HALVARDIN_NO_WEBKIT_DIR || '' } });
  lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]();
  const first = await Promise.race([lines.next(), once(host, 'exit').then(() => { throw new Error('the host ended before it served'); })]);
  url = first.value.replace(/^URL /, '');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  if (host) { host.stdin.end(); await once(host, 'exit'); }
  rmSync(dataDir, { recursive: true, force: true });
});

// Plays a sine through the rack and reads how its output compares with its input.
async function playThrough() {
  host.stdin.write('audio\n');
  const { value } = await lines.next();
  const [word, difference, input, output] = value.split(' ');
  assert.equal(word, 'AUDIO');
  return { difference: Number(difference), input: Number(input), output: Number(output) };
}

test('Original makes the output the input; Current puts the rack back', async () => {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length === 1
    && !document.getElementById('compareRow').hidden, null, { timeout: 15000 });

  const racked = await playThrough();
  assert.ok(Math.abs(racked.output / racked.input - 0.2512) < 0.01, `the fixture takes 12 dB off: ${JSON.stringify(racked)}`);

  // Without a loudness match the rack off is the track itself, with nothing trimmed.
  await page.locator('#matchLoudness').uncheck();
  await page.locator('#hearOriginal').click();
  await page.waitForFunction(() => !document.getElementById('compareBar').hidden
    && document.querySelector('#hearOriginal').getAttribute('aria-pressed') === 'true', null, { timeout: 15000 });
  const original = await playThrough();
  assert.ok(original.difference < 1e-6, `the output is the input: ${JSON.stringify(original)}`);

  await page.locator('#hearCurrent').click();
  await page.waitForFunction(() => document.getElementById('compareBar').hidden
    && document.querySelector('#hearCurrent').getAttribute('aria-pressed') === 'true', null, { timeout: 15000 });
  const current = await playThrough();
  assert.ok(Math.abs(current.output / current.input - 0.2512) < 0.01, `the rack is back: ${JSON.stringify(current)}`);

  // Matched: the capture of what was played measures the rack 12 dB down, and Original plays as loud.
  await page.locator('#matchLoudness').check();
  await page.locator('#hearOriginal').click();
  await page.waitForFunction(() => !document.getElementById('compareBar').hidden
    && document.getElementById('compareBarText').textContent !== '', null, { timeout: 60000 });
  assert.equal(await page.locator('#compareBarText').textContent(), 'the track plays without the rack, as loud as the rack.');
  const matched = await playThrough();
  assert.ok(Math.abs(matched.output / matched.input - 0.2512) < 0.01, `Original as loud as the rack: ${JSON.stringify(matched)}`);
  await page.locator('#compareBack').click();
  await page.waitForFunction(() => document.getElementById('compareBar').hidden, null, { timeout: 15000 });
  assert.deepEqual(errors, []);
});
