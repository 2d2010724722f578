// The chain panel: rows drawn from the polled chain, the actions through the natives the page
// calls, the activity line with its history, the marks of the assistant's changes and the
// Output card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, setState, setTools, calls, clearCalls, text, visible, until, settle,
  windowState, slot } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const rowsDrawn = (page, n) => until(page, (k) => document.querySelectorAll('#slots .slot').length === k
  && document.getElementById('slotCount').textContent !== '', n);
const row = (page, i) => page.locator('#slots .slot').nth(i);
const toolCalls = async (page) => (await calls(page, 'call')).map((c) => c.params).filter((p) => p[0] !== 'scan_plugins');

test('an empty rack shows the ghost rows and says how to start, by whether the chat is there', async () => {
  for (const [available, said] of [[true, 'Add a plugin, or ask Halvardin for a starting point.'], [false, 'Add a plugin to get started.']]) {
    const { page, context } = await openPage(browser, server.url, {
      state: windowState({ chat: { available, busy: false, rev: 1, messages: [] } }) });
    await until(page, () => document.getElementById('slotCount').textContent !== '');
    assert.equal(await visible(page, '#empty'), true);
    assert.equal(await visible(page, '#slots'), false);
    assert.equal(await page.locator('#empty .ghost').count(), 3);
    assert.equal(await text(page, '#empty h3'), 'Nothing in the chain yet');
    assert.equal(await text(page, '#emptyText'), said);
    assert.equal(await text(page, '#slotCount'), '0 / 16');
    assert.equal(await page.locator('#add').isDisabled(), false);
    assert.equal(await text(page, '#activityText'), 'Nothing has changed yet.');
    await context.close();
  }
});

test('a full rack of 16 draws every row in order and disables Add', async () => {
  const slots = Array.from({ length: 16 }, (_, i) => slot('Plugin ' + (i + 1)));
  const { page, context } = await openPage(browser, server.url, { state: windowState({ chain: { slots } }) });
  await rowsDrawn(page, 16);
  assert.equal(await text(page, '#slotCount'), '16 / 16');
  assert.equal(await page.locator('#add').isDisabled(), true);
  const names = await page.locator('#slots .slot .pname').allTextContents();
  assert.deepEqual(names, slots.map((s) => s.name));
  const badges = await page.locator('#slots .slot .badge .n').allTextContents();
  assert.deepEqual(badges, slots.map((_, i) => String(i + 1)));
  await context.close();
});

test('each kind of slot draws its badge, preset text, chip, switches and labels', async () => {
  const slots = [
    slot('Held EQ', { held: true, error: '' }),
    slot('Gone', { missing: true, error: 'not installed here' }),
    slot('Broken', { error: 'plugin threw while loading: bad' }),
    slot('Off', { bypassed: true, preset: 'Default' }),
    slot('Open', { preset: 'Vocal', preset_edited: true }),
    slot('', { manufacturer: '' }),
  ];
  const state = windowState({ chain: { slots } });
  state.open_editors = [1005];
  const { page, context } = await openPage(browser, server.url, { state });
  await rowsDrawn(page, 6);
  const read = (i) => row(page, i).evaluate((r) => ({
    cls: ['missing', 'failed', 'bypassed', 'editing'].filter((c) => r.classList.contains(c)).join(' '),
    badge: r.querySelector('.badge .n').textContent,
    name: r.querySelector('.pname').textContent,
    preset: r.querySelector('.preset').hidden ? null : r.querySelector('.preset').textContent,
    edited: r.querySelector('.edited').hidden ? null : r.querySelector('.edited').textContent,
    chip: r.querySelector('.chip').hidden ? null : r.querySelector('.chip').textContent,
    bad: r.querySelector('.chip').classList.contains('bad'),
    power: [r.querySelector('.power').disabled, r.querySelector('.power').getAttribute('aria-pressed'), r.querySelector('.power').getAttribute('aria-label')],
    win: [r.querySelector('.window').disabled, r.querySelector('.window').textContent, r.querySelector('.window').getAttribute('aria-label')],
    more: r.querySelector('.more').getAttribute('aria-label'),
    loadAnyway: !r.querySelector('.load-anyway').hidden,
  }));
  const expected = [
    { cls: 'missing', badge: '!', name: 'Held EQ', preset: 'Plugin not installed', edited: null, chip: null, bad: false,
      power: [true, 'false', 'Bypass Held EQ'], win: [true, '↗', 'Open the window of Held EQ'], more: 'Actions for Held EQ', loadAnyway: true },
    { cls: 'missing', badge: '!', name: 'Gone', preset: 'not installed here', edited: null, chip: null, bad: false,
      power: [true, 'false', 'Bypass Gone'], win: [true, '↗', 'Open the window of Gone'], more: 'Actions for Gone', loadAnyway: false },
    { cls: 'failed', badge: '!', name: 'Broken', preset: 'plugin threw while loading: bad', edited: null, chip: 'Error', bad: true,
      power: [false, 'false', 'Bypass Broken'], win: [false, '↗', 'Open the window of Broken'], more: 'Actions for Broken', loadAnyway: false },
    { cls: 'bypassed', badge: '4', name: 'Off', preset: null, edited: null, chip: 'Bypassed', bad: false,
      power: [false, 'true', 'Enable Off'], win: [false, '↗', 'Open the window of Off'], more: 'Actions for Off', loadAnyway: false },
    { cls: 'editing', badge: '5', name: 'Open', preset: 'Vocal', edited: ' · edited', chip: 'Window open', bad: false,
      power: [false, 'false', 'Bypass Open'], win: [false, '×', 'Close the window of Open'], more: 'Actions for Open', loadAnyway: false },
    { cls: '', badge: '6', name: 'Unknown plugin', preset: null, edited: null, chip: null, bad: false,
      power: [false, 'false', 'Bypass plugin'], win: [false, '↗', 'Open the window of this plugin'], more: 'Actions for plugin', loadAnyway: false },
  ];
  for (let i = 0; i < expected.length; ++i) assert.deepEqual(await read(i), expected[i], 'row ' + i);
  await context.close();
});

test('bypass, move, remove, load anyway and the window button go through the natives, each followed by a poll', async () => {
  const slots = [slot('A'), slot('B', { bypassed: true }), slot('C', { held: true })];
  const { page, context } = await openPage(browser, server.url, { state: windowState({ chain: { slots } }) });
  await rowsDrawn(page, 3);
  await clearCalls(page);
  // A user acts again once the rack's answer shows: wait for the poll that follows the last action.
  const answered = () => until(page, () => {
    const names = window.__host.calls.map((c) => c.name);
    const last = Math.max(names.lastIndexOf('call'), names.lastIndexOf('openEditor'));
    return last >= 0 && names.indexOf('state', last) > last;
  });
  await row(page, 0).locator('.power').click();
  await answered();
  await row(page, 1).locator('.power').click();
  await answered();
  await row(page, 0).locator('.more').click();
  assert.equal(await row(page, 0).locator('.earlier').isDisabled(), true);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'later');
  await row(page, 0).locator('.later').click();
  await answered();
  await row(page, 1).locator('.more').click();
  await row(page, 1).locator('.earlier').click();
  await answered();
  await row(page, 2).locator('.more').click();
  assert.equal(await row(page, 2).locator('.later').isDisabled(), true);
  await row(page, 2).locator('.load-anyway').click();
  await answered();
  await row(page, 1).locator('.more').click();
  await row(page, 1).locator('.remove').click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'add');
  await answered();
  await row(page, 0).locator('.window').click();
  await answered();
  await page.waitForTimeout(200);
  assert.deepEqual(await toolCalls(page), [
    ['chain_edit', { bypass: { slot: 0, bypassed: true } }],
    ['chain_edit', { bypass: { slot: 1, bypassed: false } }],
    ['chain_edit', { move: { from: 0, to: 1 } }],
    ['chain_edit', { move: { from: 1, to: 0 } }],
    ['load_held_slot', { slot: 2 }],
    ['chain_edit', { unload_slot: 1 }],
  ]);
  assert.deepEqual((await calls(page, 'openEditor')).map((c) => c.params), [[0]]);
  // The page's own reading of the plug-in list is no action of the user's.
  const order = (await calls(page)).filter((c) => !(c.name === 'call' && c.params[0] === 'scan_plugins'))
    .map((c) => c.name).filter((n) => n !== 'typing');
  // Every action is answered by a poll before the next one.
  for (let i = 0; i < order.length; ++i) if (order[i] === 'call' || order[i] === 'openEditor') assert.equal(order[i + 1], 'state');
  await context.close();
});

test('a row follows its plug-in when slots move, and a removed slot takes its row away', async () => {
  const state = windowState({ chain: { slots: [slot('A'), slot('B')] } });
  const { page, context } = await openPage(browser, server.url, { state });
  await rowsDrawn(page, 2);
  await page.evaluate(() => { document.querySelectorAll('#slots .slot')[0].dataset.mark = 'A'; });
  state.chain = { ...state.chain, revision: 2, slots: [slot('B'), slot('A')] };
  state.slot_uids = [1002, 1001];
  await setState(page, state);
  await until(page, () => document.querySelector('#slots .slot .pname').textContent === 'B');
  assert.equal(await row(page, 1).getAttribute('data-mark'), 'A');
  state.chain = { ...state.chain, revision: 3, slots: [slot('B')] };
  state.slot_uids = [1002];
  await setState(page, state);
  await rowsDrawn(page, 1);
  await context.close();
});

test('the activity line: quiet at first, then the newest change, the assistant in bold, history newest first', async () => {
  const at = Date.UTC(2026, 4, 4, 10, 5);
  const entry = (seq, source, label, over = {}) => ({ seq, tool: 'chain_edit', label, slot: 0, uid: 1001, source, step: seq, at_ms: at, ...over });
  const state = windowState({ chain: { slots: [slot('EQ')] }, activity: [entry(4, 'ui', 'bypassed EQ')] });
  const { page, context } = await openPage(browser, server.url, { state });
  await until(page, () => document.getElementById('activityText').textContent === 'bypassed EQ');
  assert.equal(await visible(page, '#activityWho'), false);
  assert.equal(await page.locator('#activity').evaluate((e) => e.classList.contains('fresh')), false);
  state.activity = [entry(4, 'ui', 'bypassed EQ'), entry(5, 'ai', 'set Gain on EQ'), entry(6, 'ai', 'undid: set_params,bypass', { tool: 'undo' })];
  state.chain = { ...state.chain, revision: 5 };
  await setState(page, state);
  await until(page, () => document.getElementById('activityText').textContent.startsWith('undid'));
  assert.equal(await text(page, '#activityText'), 'undid a settings change and a bypass');
  assert.equal(await visible(page, '#activityWho'), true);
  assert.equal(await page.locator('#activity').evaluate((e) => e.classList.contains('by-ai')), true);
  await page.locator('#historyToggle').click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'historyClose');
  const lines = await page.locator('#historyList li').evaluateAll((items) => items.map((li) => li.textContent));
  const hm = new Date(at).toTimeString().slice(0, 5);
  assert.deepEqual(lines, [hm + 'Halvardin undid a settings change and a bypass', hm + 'Halvardin set Gain on EQ', hm + 'bypassed EQ']);
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#history'), false);

  // A restarted list (a new processor) is read as new without replaying old entries.
  state.activity = [entry(1, 'rack', 'bypassed EQ (invalid audio)')];
  await setState(page, state);
  await until(page, () => document.getElementById('activityText').textContent === 'bypassed EQ (invalid audio)');
  await context.close();
});

test('an empty history says so', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState() });
  await until(page, () => document.getElementById('slotCount').textContent !== '');
  await page.locator('#historyToggle').click();
  assert.deepEqual(await page.locator('#historyList li').allTextContents(), ['Changes to this rack will appear here.']);
  await page.locator('#history').click({ position: { x: 5, y: 5 } });
  assert.equal(await visible(page, '#history'), false);
  await context.close();
});

test('the assistant\'s marks: the latest turn\'s values, the plan\'s words, and a change by hand removes them', async () => {
  const at = 1_700_000_000_000;
  const messages = [
    { id: 1, role: 'user', text: 'Warm it up', ts: at },
    { id: 2, role: 'ai', text: 'Plan: Warm vocal. 1. EQ (tone): cut mud. 2. Comp (dynamics): even out.', ts: at + 1 },
    { id: 3, role: 'ai', text: 'Done.', ts: at + 2, changes: [
      { kind: 'param', slot: 0, plugin: 'EQ', param: 'Low', from: '0.0 dB', to: '-2.5 dB' },
      { kind: 'param', slot: 1, plugin: 'Comp', param: 'Ratio', from: '1', to: '2.50' },
      { kind: 'param', slot: 1, plugin: 'Comp', param: 'Attack', from: '10 ms', to: '5 ms' },
      { kind: 'param', slot: 1, plugin: 'Comp', param: 'Release', from: '100 ms', to: '80 ms' },
    ] },
  ];
  const activity = [{ seq: 1, tool: 'set_params', label: 'set Low on EQ', slot: 0, uid: 1001, source: 'ai', step: 1, at_ms: at + 2 }];
  const state = windowState({ chain: { slots: [slot('EQ'), slot('Comp'), slot('Verb')] }, activity,
    chat: { available: true, busy: false, rev: 2, messages } });
  const { page, context } = await openPage(browser, server.url, { state });
  await rowsDrawn(page, 3);
  await until(page, () => !document.querySelector('#slots .slot .ailine').hidden);
  assert.equal(await row(page, 0).locator('.ailine').textContent(), 'Low 0.0 dB \u2192 -2.5 dB');
  assert.equal(await row(page, 0).locator('.ailine').getAttribute('title'),
    'Halvardin changed this in its latest turn: Cut mud \u00b7 Low 0.0 dB \u2192 -2.5 dB \u00b7 cut mud \u00b7 Low \u22122.5 dB');
  assert.equal(await row(page, 1).locator('.ailine').textContent(), 'Ratio 1.00 \u2192 2.50, +2 more');
  assert.equal(await row(page, 0).evaluate((r) => r.classList.contains('ai-changed')), true);
  assert.equal(await row(page, 2).locator('.ailine').isVisible(), false);

  state.activity = [...activity, { seq: 2, tool: 'chain_edit', label: 'bypassed Verb', slot: 2, uid: 1003, source: 'ui', step: 2, at_ms: at + 5 }];
  state.chain = { ...state.chain, revision: 2 };
  await setState(page, state);
  await until(page, () => [...document.querySelectorAll('#slots .slot .ailine')].every((e) => e.hidden));
  await context.close();
});

test('the Output card: gain and pan from the chain, written once per gesture, and the guard line', async () => {
  const state = windowState({ chain: { slots: [slot('EQ')], output_gain_db: 12, pan: -0.5 } });
  const { page, context } = await openPage(browser, server.url, { state });
  await until(page, () => document.getElementById('gainVal').textContent === '+12.0 dB');
  assert.equal(await text(page, '#panVal'), 'L 50');
  assert.equal(await page.locator('#gain').inputValue(), '400');
  for (const [db, shown, pos] of [[-60, '\u221260.0 dB', '0'], [0, '0.0 dB', '300'], [-6, '\u22126.0 dB', '240'], [-130, '\u2212\u221e dB', '0']]) {
    state.chain = { ...state.chain, output_gain_db: db, revision: state.chain.revision + 1 };
    await setState(page, state);
    await settle(page);
    assert.equal(await text(page, '#gainVal'), shown, String(db));
    assert.equal(await page.locator('#gain').inputValue(), pos);
    assert.equal(await page.locator('#gain').getAttribute('aria-valuetext'), shown);
  }
  assert.equal(await visible(page, '#guard'), false);
  for (const trim of [-3.4, 3.4]) {
    state.chain = { ...state.chain, guard: { active: true, trim_db: trim }, revision: state.chain.revision + 1 };
    await setState(page, state);
    await settle(page);
    assert.equal(await text(page, '#guard'), 'Output trimmed \u22123 dB');
  }
  assert.equal(await page.locator('#guard').getAttribute('title'),
    'The rack pulled its output down after a peak above +6 dBFS. Fix the cause; it releases by itself.');

  // A drag with the pointer near 0 dB rests on 0 dB and is written once, on release.
  await clearCalls(page);
  const box = await page.locator('#gain').boundingBox();
  const at = (f) => box.x + 6 + f * (box.width - 12);   // where the 12 px thumb's centre stands
  await page.mouse.move(at(0.2), box.y + box.height / 2);
  await page.mouse.down();
  for (const f of [0.4, 0.6, 0.7, 302 / 400]) await page.mouse.move(at(f), box.y + box.height / 2);
  await page.mouse.up();
  await until(page, () => window.__host.calls.some((c) => c.name === 'call' && c.params[0] === 'chain_edit'));
  await page.waitForTimeout(100);
  assert.deepEqual(await toolCalls(page), [['chain_edit', { output_gain_db: 0 }]]);

  // A double click centres the pan and writes 0; a keyboard step is left where it lands.
  await clearCalls(page);
  await page.locator('#pan').dblclick();
  await page.waitForTimeout(150);
  assert.ok((await toolCalls(page)).some((p) => p[0] === 'chain_edit' && p[1].pan === 0));
  await context.close();
});
