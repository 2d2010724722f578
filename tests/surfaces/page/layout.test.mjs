// The page at the window's sizes: screenshots at the minimum, a middle size and the maximum,
// each checked for parts that overlap or fall outside the window, and the breakpoints.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launch, openPage, until, windowState, slot, artefactsDir } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const at = 1_700_000_000_000;
function busyRack() {
  const slots = Array.from({ length: 8 }, (_, i) => slot(['Pro-Q 3', 'Compressor with a rather long name', 'De-esser', 'Verb'][i % 4],
    { preset: i % 3 === 0 ? 'Vocal bright' : '', bypassed: i === 2, preset_edited: i === 3 }));
  const messages = [
    { id: 1, role: 'user', text: 'Warm, intimate indie vocal', ts: at },
    { id: 2, role: 'ai', text: 'Plan: Warm vocal. 1. Pro-Q 3 (tone): cut mud. 2. Compressor (dynamics): even out.', ts: at + 1 },
    { id: 3, role: 'ai', text: 'I cut the mud and evened out the level. The vocal now sits in front of the guitars without getting harsh.', ts: at + 2,
      measured: { tone_db: { low: -2.1, low_mid: -1.2, presence: 0.8, air: 1.4 }, level_db: -0.4 },
      changes: [{ kind: 'param', slot: 0, plugin: 'Pro-Q 3', param: 'Band 2 Gain', from: '0.0 dB', to: '-3.0 dB' },
        { kind: 'param', slot: 1, plugin: 'Compressor with a rather long name', param: 'Ratio', from: '2.0', to: '3.5' }] },
    { id: 4, role: 'user', text: 'A touch more air please', ts: at + 3 },
    { id: 5, role: 'tool', text: 'set Air on Pro-Q 3', ts: at + 4 },
  ];
  return windowState({ chain: { slots, capture_s: 12, guard: { active: true, trim_db: -2 } }, can_undo: true,
    restore: 'restored 8 slots; 1 plugin missing: Old EQ (kept)', track: { name: 'Lead vocal', colour: '#44aaee' },
    activity: [{ seq: 1, tool: 'set_params', label: 'set Air on Pro-Q 3', slot: 0, uid: 1001, source: 'ai', step: 1, at_ms: at + 4 }],
    chat: { available: true, busy: true, phase: 'applying', rev: 4, messages } });
}

// Parts that stand side by side or one above the other must not overlap, and everything
// shown must lie inside the window; no part may scroll the page as a whole.
async function layoutFaults(page, groups) {
  return page.evaluate((groupsIn) => {
    const faults = [];
    const W = innerWidth;
    const H = innerHeight;
    const shown = (e) => e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const rect = (e) => e.getBoundingClientRect();
    const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5
      && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
    if (document.documentElement.scrollWidth > W || document.documentElement.scrollHeight > H) faults.push('the page scrolls as a whole');
    for (const group of groupsIn) {
      const items = group.map((s) => [s, document.querySelector(s)]).filter(([, e]) => shown(e));
      for (const [s, e] of items) {
        const r = rect(e);
        if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) faults.push(s + ' lies outside the window');
      }
      for (let i = 0; i < items.length; ++i) for (let j = i + 1; j < items.length; ++j) {
        if (overlap(rect(items[i][1]), rect(items[j][1]))) faults.push(items[i][0] + ' overlaps ' + items[j][0]);
      }
    }
    for (const s of ['.bar', '.chain-head', '.composer-wrap', '.out-head', '.compact-nav', '#slots .slot .main']) {
      const e = document.querySelector(s);
      if (shown(e) && e.scrollWidth > e.clientWidth + 1) faults.push(s + ' is cut off at its side');
    }
    return faults;
  }, groups);
}
const GROUPS = [
  ['.brand', '#instance', '#undo', '#redo', '#newChat', '#link'],
  ['.bar', '.compact-nav', '#restore', '.workspace'],
  ['#chatPanel', '#chainPanel'],
  ['#messages', '#chatNotice', '#compareRow', '.composer-wrap'],
  ['#chatForm', '.foot'],
  ['.chain-head', '.lane.in', '.chain-list', '.lane.out', '.activity-line', '#outputCard'],
  ['#slots .slot .badge', '#slots .slot .text', '#slots .slot .actions'],
  ['#showChat', '#showChain', '#compactStop'],
];

const SIZES = [['minimum', 520, 420], ['middle', 900, 640], ['maximum', 1400, 1200]];
for (const [label, width, height] of SIZES) {
  test(`at ${width} x ${height} nothing overlaps or falls outside the window, in either view and on the first screen`, async () => {
    const dir = artefactsDir();
    for (const [scene, state] of [['busy', busyRack()], ['first', windowState({ chat: { available: false, busy: false, messages: [] } })]]) {
      const { page, context, errors } = await openPage(browser, server.url, { state, size: { width, height } });
      await until(page, () => document.getElementById('slotCount').textContent !== '');
      await page.waitForTimeout(150);
      await page.screenshot({ path: join(dir, `page-${label}-${scene}-chat.png`) });
      assert.deepEqual(await layoutFaults(page, GROUPS), [], `${label} ${scene}`);
      if (width <= 760) {
        await page.locator('#showChain').click();
        await page.waitForTimeout(100);
        await page.screenshot({ path: join(dir, `page-${label}-${scene}-chain.png`) });
        assert.deepEqual(await layoutFaults(page, GROUPS), [], `${label} ${scene} chain view`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
}

test('the narrow window: one panel at a time, the Chat / Chain pair, the folded Output card', async () => {
  const { page, context } = await openPage(browser, server.url, { state: busyRack(), size: { width: 520, height: 420 } });
  await until(page, () => document.getElementById('slotCount').textContent !== '');
  assert.equal(await page.locator('#compactNav').isVisible(), true);
  assert.equal(await page.locator('#chatPanel').isVisible(), true);
  assert.equal(await page.locator('#chainPanel').isVisible(), false);
  assert.equal(await page.locator('#compactStop').isVisible(), true);
  await page.locator('#showChain').click();
  assert.equal(await page.locator('#chatPanel').isVisible(), false);
  assert.equal(await page.locator('#chainPanel').isVisible(), true);
  assert.equal(await page.locator('#showChain').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('.activity-line').isVisible(), false);
  assert.equal(await page.locator('#gain').isVisible(), false);
  assert.equal(await page.locator('#guard').isVisible(), true);
  await page.locator('#outMore').click();
  assert.equal(await page.locator('#gain').isVisible(), true);
  assert.equal(await page.locator('#outMore').getAttribute('aria-expanded'), 'true');
  // A 420 px high window still shows three plug-ins or more.
  const inView = await page.evaluate(() => {
    const list = document.getElementById('chainList').getBoundingClientRect();
    return [...document.querySelectorAll('#slots .slot')].filter((r) => r.getBoundingClientRect().bottom <= list.bottom + 1).length;
  });
  await page.locator('#outMore').click();
  const folded = await page.evaluate(() => {
    const list = document.getElementById('chainList').getBoundingClientRect();
    return [...document.querySelectorAll('#slots .slot')].filter((r) => r.getBoundingClientRect().bottom <= list.bottom + 1).length;
  });
  assert.ok(folded >= 3, `${folded} rows in view (${inView} with the card open)`);
  await page.locator('#showChat').click();
  assert.equal(await page.locator('#chatPanel').isVisible(), true);
  await context.close();
});

test('the breakpoints: the chain column at 900 and 901 px, and a low window hides the tone figure and the knob', async () => {
  for (const [width, column] of [[900, 300], [901, 336], [1400, 336]]) {
    const { page, context } = await openPage(browser, server.url, { state: busyRack(), size: { width, height: 700 } });
    await until(page, () => document.getElementById('slotCount').textContent !== '');
    assert.equal(await page.locator('#chainPanel').evaluate((e) => Math.round(e.getBoundingClientRect().width)), column, String(width));
    await context.close();
  }
  const idle = busyRack();
  idle.chat = { ...idle.chat, busy: false };
  for (const [height, shown] of [[560, false], [561, true]]) {
    const { page, context } = await openPage(browser, server.url, { state: idle, size: { width: 1000, height } });
    await until(page, () => document.querySelectorAll('#thread figure.tone').length === 1);
    assert.equal(await page.locator('#thread figure.tone').isVisible(), shown, String(height));
    await context.close();
    const first = await openPage(browser, server.url, { state: windowState(), size: { width: 1000, height } });
    await until(first.page, () => !document.getElementById('welcome').hidden);
    assert.equal(await first.page.locator('#tarvoHome').isVisible(), shown);
    await first.context.close();
  }
});

// A rack after the AI's turn of two changes: every control of the window is on offer, the
// compare row with Revert among them.
function afterTurn() {
  const lines = ['set Gain on Pro-Q 3', 'set Ratio on Compressor with a rather long name'];
  return windowState({
    can_undo: true, track: { name: 'Lead vocal', colour: '#44aaee' },
    chain: { slots: [slot('Pro-Q 3'), slot('Compressor with a rather long name')], revision: 5, undo_step: 12, redo_step: 0,
      can_undo: true, rack_bypassed: false, capture_s: 4 },
    activity: lines.map((label, i) => ({ seq: i + 1, tool: 'set_params', label, slot: i, uid: 1001 + i, source: 'ai', step: 11 + i, at_ms: at })),
    chat: { available: true, busy: false, rev: 3, messages: [
      { id: 1, role: 'user', text: 'Make it warm', ts: at },
      { id: 2, role: 'tool', text: lines[0] }, { id: 3, role: 'tool', text: lines[1] },
      { id: 4, role: 'ai', text: 'Warmer now.', changes: [{ kind: 'param', slot: 0, plugin: 'Pro-Q 3', param: 'Gain', from: '0 dB', to: '2 dB' }] },
    ] },
  });
}
const EVERYWHERE = ['#name', '#undo', '#redo', '#newChat', '#hearOriginal', '#hearPrevious', '#hearCurrent', '#compareRow .match',
  '#revert', '#chatInput', '#presetToggle', '#add', '#gain', '#pan', '#slots .slot .power', '#slots .slot .window', '#slots .slot .more'];
const WIDE = [...EVERYWHERE, '#historyToggle'];
const NARROW = [...EVERYWHERE, '#showChat', '#showChain', '#compactHistory', '#outMore'];
const PANELS = ['.bar', '.compact-nav', '#chatPanel', '#compactCompareHost', '#chainPanel'];

// Of the given controls, those shown, and what is wrong with them: outside the window or the
// panel they stand in, overlapping another control, or with a text that wraps.
function controlCheck(page, controls) {
  return page.evaluate(({ controlsIn, panelsIn }) => {
    const shown = (e) => e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    const faults = [];
    const seen = [];
    for (const s of controlsIn) {
      const e = document.querySelector(s);
      if (!shown(e)) continue;
      const r = e.getBoundingClientRect();
      seen.push([s, r]);
      if (!inside(r, { left: 0, top: 0, right: innerWidth, bottom: innerHeight })) faults.push(s + ' lies outside the window');
      const panel = panelsIn.map((p) => document.querySelector(p)).find((p) => p && p.contains(e));
      if (panel && !inside(r, panel.getBoundingClientRect())) faults.push(s + ' runs out of its panel');
      const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        if (t.textContent.trim() === '') continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        if (new Set([...range.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size > 1) faults.push(s + ' wraps');
      }
    }
    for (let i = 0; i < seen.length; ++i) for (let j = i + 1; j < seen.length; ++j) {
      const [a, ra] = seen[i];
      const [b, rb] = seen[j];
      if (Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left) > 0.5 && Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > 0.5
        && !document.querySelector(a).contains(document.querySelector(b))) faults.push(a + ' overlaps ' + b);
    }
    return { shown: seen.map(([s]) => s), faults };
  }, { controlsIn: controls, panelsIn: PANELS });
}

test('between 761 and 930 px every control stands in its column, on one line, and overlaps nothing', async () => {
  for (const width of [761, 800, 829, 830, 900, 930]) {
    const { page, context } = await openPage(browser, server.url, { state: afterTurn(), size: { width, height: 640 } });
    await until(page, () => !document.getElementById('revert').hidden);
    const { shown, faults } = await controlCheck(page, WIDE);
    assert.deepEqual(faults, [], String(width));
    assert.deepEqual(WIDE.filter((s) => !shown.includes(s)), [], `${width}: not shown`);
    await context.close();
  }
});

test('at 760 px and less every control can be reached in one of the two views, History and Copy diagnostics among them', async () => {
  for (const [width, height] of [[760, 640], [640, 520], [520, 420]]) {
    const { page, context } = await openPage(browser, server.url, { state: afterTurn(), size: { width, height } });
    await until(page, () => !document.getElementById('revert').hidden);
    const reached = new Set();
    for (const view of ['#showChat', '#showChain']) {
      await page.locator(view).click();
      if (view === '#showChain') await page.locator('#outMore').click();
      const { shown, faults } = await controlCheck(page, NARROW);
      assert.deepEqual(faults, [], `${width} ${view}`);
      shown.forEach((s) => reached.add(s));
    }
    assert.deepEqual(NARROW.filter((s) => !reached.has(s)), [], `${width}: never shown`);

    await page.locator('#compactHistory').click();
    await until(page, () => !document.getElementById('history').hidden);
    const { shown, faults } = await controlCheck(page, ['#historyClose', '#copyDiagnostics']);
    assert.deepEqual(faults, [], `${width} history`);
    assert.deepEqual(shown, ['#historyClose', '#copyDiagnostics'], `${width} history`);
    await page.locator('#copyDiagnostics').click();
    await until(page, () => window.__host.calls.some((c) => c.name === 'copyDiagnostics'));
    await context.close();
  }
});
