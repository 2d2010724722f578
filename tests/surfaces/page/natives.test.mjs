// Every native function of the rack's window, called from a page in the system's chromium
// through the real loopback bridge of a rack in a host process of the tests' own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const hostProgram = process.env.HALVARDIN_PAGE_BRIDGE_HOST;
const pageFile = new URL('./bridge-test.html', import.meta.url).pathname;
const chromiumFlags = ['--headless', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

let host, browser, page, dataDir;

/** Starts a rack host with its window's natives served; resolves to the host and its page address. */
async function startHost(extraEnv = {}) {
  const started = spawn(hostProgram, [pageFile, '2'], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, MORLEX_DATA_DIR: dataDir, MORLEX_NO_HUB: '1',
           LD_LIBRARY_PATH: process.env.HALVARDIN_NO_WEBKIT_DIR || '', ...extraEnv },
  });
  const lines = createInterface({ input: started.stdout });
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(started, 'exit').then(() => { throw new Error('the host ended before it served'); }),
  ]);
  const url = line.replace(/^URL /, '');
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/);
  return { process: started, url };
}

async function stopHost(started) {
  started.stdin.end();
  await once(started, 'exit');
}

async function openPage(url) {
  const opened = await browser.newPage();
  await opened.goto(url);
  await opened.waitForFunction(() => document.title === 'bridge ready');
  return opened;
}

before(async () => {
  assert.ok(hostProgram, 'HALVARDIN_PAGE_BRIDGE_HOST names the host program');
  dataDir = mkdtempSync(join(tmpdir(), 'halvardin-page-'));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumFlags });
  host = await startHost();
  page = await openPage(host.url);
});

after(async () => {
  await browser?.close();
  if (host) await stopHost(host.process);
  rmSync(dataDir, { recursive: true, force: true });
});

const call = (name, ...args) => page.evaluate(([n, a]) => window.native(n, ...a), [name, args]);

function assertEnvelope(answer) {
  assert.equal(typeof answer.ok, 'boolean');
  if (!answer.ok) assert.equal(typeof answer.error, 'string');
}

test('state answers the window state document itself, not wrapped', async () => {
  for (const args of [[-1], []]) {
    const state = await call('state', ...args);
    assert.equal(state.name, 'Rack');
    assert.equal(state.max_slots, 16);
    assert.equal(state.slot_uids.length, 2);
    assert.deepEqual(Object.keys(state.meters), ['in_peak_db', 'out_peak_db']);
    for (const key of ['chain', 'can_undo', 'activity', 'chat', 'open_editors']) assert.ok(key in state, key);
    assert.ok(!('ok' in state));
  }
});

test('call goes through the window gate', async () => {
  assert.deepEqual(await call('call', 'set_params', { slot: 0 }),
                   { ok: false, error: 'the rack window cannot call set_params' });
  assertEnvelope(await call('call', 'chain_state', {}));
  assertEnvelope(await call('call', 'chain_state'));
});

test('setName renames the rack and answers the name the rack now has', async () => {
  assert.deepEqual(await call('setName', '  Drums  '), { ok: true, result: 'Drums' });
  assert.equal((await call('state', -1)).name, 'Drums');
  assert.deepEqual(await call('setName', '   '), { ok: false, error: 'the rack needs a name' });
  assert.deepEqual(await call('setName'), { ok: false, error: 'the rack needs a name' });
});

test('openEditor and closeEditor take the slot as the page sends it', async () => {
  assert.deepEqual(await call('openEditor', 7), { ok: false, error: 'no plugin in slot 7' });
  assert.deepEqual(await call('closeEditor', '3'), { ok: true, result: 3 });
  assert.deepEqual(await call('closeEditor', 1.5), { ok: true, result: 2 });
  assert.deepEqual(await call('closeEditor'), { ok: true, result: -1 });
});

test('copyDiagnostics puts the report on the clipboard and counts its lines', async (t) => {
  if (!process.env.DISPLAY) return t.skip('the clipboard needs an X display');
  const answer = await call('copyDiagnostics');
  assert.equal(answer.ok, true);
  assert.ok(Number.isInteger(answer.lines) && answer.lines > 2, JSON.stringify(answer));
});

test('copyDiagnostics answers a failure where there is no clipboard to put the report on', async () => {
  const bare = await startHost({ DISPLAY: '' });
  try {
    const other = await openPage(bare.url);
    const answer = await other.evaluate(() => window.native('copyDiagnostics'));
    assert.deepEqual(answer, { ok: false, error: 'the diagnostics could not be put on the clipboard' });
    await other.close();
  } finally {
    await stopHost(bare.process);
  }
});

test('compareTrim clamps the trim and switches the rack only for a real boolean', async () => {
  const rows = [
    [[30, false], { ok: true, result: 12, rack_bypassed: false }],
    [[-3.25, true, true], { ok: true, result: -3.25, rack_bypassed: true }],
    [[0, false, 1], { ok: true, result: 0, rack_bypassed: true }],
    [['loud', false], { ok: true, result: 0, rack_bypassed: true }],
    [[0, false, false], { ok: true, result: 0, rack_bypassed: false }],
  ];
  for (const [args, expected] of rows) assert.deepEqual(await call('compareTrim', ...args), expected, JSON.stringify(args));
  assert.equal((await call('state', -1)).chain?.rack_bypassed ?? false, false);
});

test('compareDuck, matchLoudness and typing', async () => {
  assert.deepEqual(await call('compareDuck', true), { ok: true });
  assert.deepEqual(await call('compareDuck', false), { ok: true });
  const rows = [
    [[], true], [['false'], true], [[false], false], [[], false], [[true], true],
  ];
  for (const [args, preference] of rows)
    assert.deepEqual(await call('matchLoudness', ...args), { ok: true, result: preference }, JSON.stringify(args));
  assert.equal(await call('typing', true), null);
  assert.equal(await call('typing', false), null);
});

test('the chat natives answer with the conversation envelope', async () => {
  for (const [name, args] of [['chatSend', ['hello']], ['chatStop', []], ['chatNew', []], ['chatOpen', ['c1']]])
    assertEnvelope(await call(name, ...args));
  const diagnostics = await call('chatDiagnostics');
  assert.equal(diagnostics.ok, true);
  assert.equal(typeof diagnostics.result, 'object');
});

test('calls made together are each answered once, by their own id', async () => {
  const answers = await page.evaluate(() => Promise.all([
    window.native('setName', 'One'), window.native('closeEditor', 4), window.native('matchLoudness'),
  ]));
  assert.deepEqual(answers, [{ ok: true, result: 'One' }, { ok: true, result: 4 }, { ok: true, result: true }]);
});
