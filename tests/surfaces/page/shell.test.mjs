// The page's frame: start, the bridge, the poll and its cadence, the error sentences, the top
// bar, undo and redo, the restore line and the toast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, setState, setTools, setNatives, calls, clearCalls, text, visible, until, settle,
  windowState, slot } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const drawn = (page) => until(page, () => document.getElementById('slotCount').textContent !== '');

test('outside the plug-in the page shows only the toast that says where it belongs', async () => {
  const { page, context } = await openPage(browser, server.url, { withHost: false });
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'This page is the window of Halvardin. Open it in the plugin.');
  assert.equal(await page.locator('#error').getAttribute('role'), 'alert');
  assert.equal(await text(page, '#slotCount'), '');
  await context.close();
});

test('start: the first poll passes -1, later polls the shown revision; an unchanged chat keeps the thread', async () => {
  const state = windowState({ chat: { available: true, busy: false, rev: 7,
    messages: [{ id: 1, role: 'user', text: 'Make it warm', ts: 1 }] } });
  const { page, context, errors } = await openPage(browser, server.url, { state });
  await drawn(page);
  await until(page, () => window.__host.calls.filter((c) => c.name === 'state').length >= 3);
  const polls = await calls(page, 'state');
  assert.deepEqual(polls[0].params, [-1]);
  assert.deepEqual(polls[2].params, [7]);
  assert.ok(await calls(page, 'matchLoudness').then((c) => c.length === 1 && c[0].params.length === 0));
  assert.equal(await text(page, '#thread .message.user .body'), 'Make it warm');

  // A new revision brings the new messages; the page then asks with the new revision.
  state.chat = { ...state.chat, rev: 8, messages: [...state.chat.messages, { id: 2, role: 'ai', text: 'Done. Warmer now.', ts: 2 }] };
  await setState(page, state);
  await until(page, () => document.querySelectorAll('#thread .message').length === 2);
  await until(page, () => window.__host.calls.some((c) => c.name === 'state' && c.params[0] === 8));
  assert.deepEqual(errors, []);
  await context.close();
});

test('an unchanged chat of a revision the page does not hold is dropped, and the next poll brings it in full', async () => {
  const state = windowState({ name: 'First', chat: { available: true, busy: false, rev: 3, messages: [] } });
  const { page, context } = await openPage(browser, server.url, { state });
  await until(page, () => document.getElementById('name').value === 'First');
  await setNatives(page, { state: [{ ...state, name: 'Dropped', chat: { rev: 99, unchanged: true } },
    { ...state, name: 'Second', chat: { available: true, busy: false, rev: 99, messages: [{ id: 5, role: 'user', text: 'hi' }] } }] });
  await until(page, () => document.getElementById('name').value === 'Second');
  assert.equal(await text(page, '#thread .message.user .body'), 'hi');
  await context.close();
});

test('the poll cadence: 500 ms at rest, 200 ms while lively, 1000 ms hidden; polls never overlap', async () => {
  const state = windowState();
  const { page, context } = await openPage(browser, server.url, { state, clock: true });
  const gaps = async (ms) => {
    await clearCalls(page);
    await page.clock.runFor(ms);
    return (await calls(page, 'state')).length;
  };
  // A window of whole periods holds one poll more or less depending on where it starts within a
  // period; the cadences still differ by far more than that.
  const about = (count, most) => assert.ok(Math.abs(count - most) <= 1, `${count} polls, ${most} expected`);
  await page.clock.runFor(3000);                // past the lively start
  about(await gaps(5000), 10);                  // every 500 ms at rest
  await setState(page, { ...state, meters: { in_peak_db: -20, out_peak_db: -120 } });
  await page.clock.runFor(600);
  about(await gaps(2000), 10);                  // every 200 ms while audio plays
  await setState(page, state);
  await page.clock.runFor(2600);
  about(await gaps(2000), 4);
  await page.mouse.click(5, 300);               // any input is lively too
  await page.clock.runFor(600);
  about(await gaps(1000), 5);
  await page.clock.runFor(2600);
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  await page.clock.runFor(1000);
  about(await gaps(5000), 5);                   // once a second while hidden
  // A poll whose answer does not come holds the later ones back only until its time limit;
  // then the page says the rack is not answering and polls on, and draws the next answer.
  await page.evaluate(() => window.__host.held.add('state'));
  await page.clock.runFor(1000);
  assert.equal(await gaps(12000), 0);
  assert.equal(await visible(page, '#error'), false);
  await page.clock.runFor(3000);
  assert.equal(await visible(page, '#error'), true);
  assert.equal(await text(page, '#errorText'), 'The rack is not answering.');
  await page.evaluate(() => window.__host.held.delete('state'));
  await setState(page, { ...state, name: 'Answering' });
  await page.clock.runFor(17000);
  assert.equal(await page.locator('#name').inputValue(), 'Answering');
  await context.close();
});

test('an answer that says not ok with an error shows that the rack is not answering; the last state stays', async () => {
  const state = windowState({ name: 'Kept' });
  const { page, context } = await openPage(browser, server.url, { state });
  await until(page, () => document.getElementById('name').value === 'Kept');
  await setNatives(page, { state: { ok: false, error: 'boom' } });
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'The rack is not answering.');
  assert.equal(await page.locator('#name').inputValue(), 'Kept');
  await context.close();
});

test('the error that the rack is not answering goes at the first good answer; another error stays', async () => {
  const state = windowState({ name: 'Kept', chain: { slots: [slot('EQ')] } });
  const { page, context } = await openPage(browser, server.url, { state, tools: { chain_edit: { ok: false, error: 'x' } } });
  await until(page, () => document.getElementById('name').value === 'Kept');
  await setNatives(page, { state: { ok: false, error: 'boom' } });
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'The rack is not answering.');
  await page.evaluate(() => { delete window.__host.natives.state; });
  await until(page, () => document.getElementById('error').hidden);
  // An action's own refusal is still news after any number of good polls.
  await page.locator('#slots .slot .power').click();
  await until(page, () => document.getElementById('errorText').textContent === 'The rack could not be changed.');
  await settle(page);
  await settle(page);
  assert.equal(await visible(page, '#error'), true);
  await context.close();
});

test('a poll that brings nothing new changes nothing in the page', async () => {
  const slots = Array.from({ length: 16 }, (_, i) => slot('Plugin ' + i, { bypassed: i % 3 === 0 }));
  const cases = [
    ['a full rack at rest', windowState({ chain: { slots, capture_s: 4 }, meters: { in_peak_db: -20, out_peak_db: -20 } })],
    ['a full rack while a turn runs', windowState({ chain: { slots }, meters: { in_peak_db: -20, out_peak_db: -20 },
      chat: { available: true, busy: true, phase: 'thinking', rev: 2, messages: [{ id: 1, role: 'user', text: 'warmer' }] } })],
  ];
  for (const [name, state] of cases) {
    const { page, context } = await openPage(browser, server.url, { state });
    await drawn(page);
    await until(page, () => !document.body.classList.contains('intro'));
    await settle(page);
    const changed = await page.evaluate(() => new Promise((resolve) => {
      const seen = new Set();
      const watch = new MutationObserver((list) => {
        for (const m of list) if (m.target.id !== 'workingTime') seen.add(m.type + ' ' + (m.target.id || m.target.className || m.target.nodeName) + ' ' + (m.attributeName || '') + ' ' + m.oldValue);
      });
      watch.observe(document.body, { subtree: true, attributes: true, attributeOldValue: true, childList: true, characterData: true });
      setTimeout(() => { watch.disconnect(); resolve([...seen]); }, 1500);
    }));
    assert.deepEqual(changed, [], name);
    await context.close();
  }
});

// Every rule of the error sentences, through the control whose refusal shows it.
const RULES = [
  ['unknown tool: chain_edit', 'That is not available in this version yet.'],
  ['the rack window cannot call chain_edit', 'That is not available in this version yet.'],
  ['Nothing to undo', 'Nothing to undo.'],
  ['nothing to redo', 'Nothing to redo.'],
  ['the chain changed during this call; read chain_state and try again', 'The rack changed while that was happening. Try again.'],
  ['plugin not installed', 'This plugin is not installed, so it has no window to open.'],
  ['MeldaProduction editors are kept closed', 'This plugin\'s window crashes the host inside Halvardin, so it stays closed. Its settings still work here.'],
  ['plugin has no editor', 'This plugin has no window of its own.'],
  ['no plugin in slot 3', 'That plugin is no longer in the rack.'],
  ['slot out of range', 'That plugin is no longer in the rack.'],
  ['no instance in slot 0', 'That plugin is no longer in the rack.'],
  ['plugin is blacklisted', 'This plugin crashed while it was scanned, so it cannot be loaded.'],
  ['it crashed during scan', 'This plugin crashed while it was scanned, so it cannot be loaded.'],
  ['plugin is quarantined', 'macOS is blocking this plugin, so it cannot be loaded.'],
  ['loaded shortly before the host crashed', 'This plugin may have crashed the host last time. Choose Scan, then pick it again to load it anyway.'],
  ['unknown plugin_id: x', 'That plugin was not found. Scan again, then try once more.'],
  ['scan already running (3/9)', 'A scan is already running.'],
  ['another rack is already scanning', 'Another Halvardin in this project is scanning. Your plugins appear here when it is done.'],
  ['scanner executable not found', 'The plugin scanner is missing. Reinstall Halvardin.'],
  ['preset already exists', 'A preset with that name already exists.'],
  ['preset "x" not found', 'That preset could not be found.'],
  ['not found: preset x', 'That preset could not be found.'],
  ['the rack needs a name', 'It needs a name first.'],
  ['name required', 'It needs a name first.'],
  ['the rack did not answer in time', 'The rack is not answering. Try again.'],
  ['the rack could not be reached', 'The rack is not answering. Try again.'],
  ['something nobody foresaw', 'The rack could not be changed.'],
  [undefined, 'The rack could not be changed.'],
];

test('every refusal is shown as its plain sentence, never the raw text', async () => {
  const state = windowState({ chain: { slots: [slot('EQ')] } });
  const { page, context } = await openPage(browser, server.url, { state });
  await until(page, () => document.querySelectorAll('#slots .slot').length === 1);
  for (const [raw, said] of RULES) {
    await setTools(page, { chain_edit: raw === undefined ? { ok: false } : { ok: false, error: raw } });
    await page.evaluate(() => { document.getElementById('error').hidden = true; });
    await page.locator('#slots .slot .power').click();
    await until(page, () => !document.getElementById('error').hidden);
    assert.equal(await text(page, '#errorText'), said, String(raw));
  }
  await context.close();
});

test('each action falls back to its own sentence, and one without a fallback to the general one', async () => {
  const state = windowState({ chain: { slots: [slot('EQ', { held: true, error: 'held back' }), slot('Comp')], can_redo: true },
    can_undo: true });
  const { page, context } = await openPage(browser, server.url, {
    state,
    tools: { undo: { ok: false, error: '?' }, redo: { ok: false, error: '?' }, load_held_slot: { ok: false, error: '?' } },
    natives: { openEditor: { ok: false, error: '?' }, setName: { ok: false, error: '?' } },
  });
  await until(page, () => document.querySelectorAll('#slots .slot').length === 2);
  const expectToast = async (said) => {
    await until(page, () => !document.getElementById('error').hidden);
    assert.equal(await text(page, '#errorText'), said);
    await page.evaluate(() => { document.getElementById('error').hidden = true; });
  };
  await page.locator('#undo').click();
  await expectToast('That could not be undone.');
  await page.locator('#redo').click();
  await expectToast('That could not be redone.');
  await page.locator('#slots .slot').nth(1).locator('.window').click();
  await expectToast('The plugin\u2019s window could not be opened.');
  await page.locator('#slots .slot').nth(0).locator('.more').click();
  await page.locator('#slots .slot').nth(0).locator('.load-anyway').click();
  await expectToast('That did not work. Try again.');
  await page.locator('#name').fill('New name');
  await page.locator('#name').press('Enter');
  await expectToast('The rack could not be renamed.');
  assert.equal(await page.locator('#name').inputValue(), 'Rack');
  assert.deepEqual((await calls(page, 'setName')).map((c) => c.params), [['New name']]);
  await context.close();
});

test('the top bar: shown name, track tooltip and dot, and the status pill', async () => {
  const cases = [
    [{ name: 'Rack', track: { name: 'Vox', colour: '#ff0000' } }, 'Vox', 'Track "Vox" in the host. Type to name this rack.', true, 'Ready', 'online'],
    [{ name: 'Drums', track: { name: 'Vox' } }, 'Drums', 'Track "Vox" in the host. Type to name this rack.', false, 'Ready', 'online'],
    [{ name: '', link: { running: false } }, '', 'The name of this rack', false, 'Offline', ''],
    [{ chat: { available: true, busy: true, rev: 1, messages: [] } }, 'Rack', 'The name of this rack', false, 'Working', 'online working'],
    [{ chat: { available: true, needs_setup: true, rev: 1, messages: [] } }, 'Rack', 'The name of this rack', false, 'Not set up', ''],
    [{ chat: { available: false, busy: false, messages: [] } }, 'Rack', 'The name of this rack', false, 'Not set up', ''],
    [{ track: { name: 'T', colour: 'red;background:url(x)' } }, 'T', 'Track "T" in the host. Type to name this rack.', false, 'Ready', 'online'],
  ];
  const { page, context } = await openPage(browser, server.url, { state: windowState() });
  let rev = 10;
  for (const [over, name, tip, dot, pill, classes] of cases) {
    const state = windowState(over);
    if (state.chat.rev !== undefined) state.chat.rev = ++rev;
    await setState(page, state);
    await settle(page);
    assert.equal(await page.locator('#name').inputValue(), name, JSON.stringify(over));
    assert.equal(await page.locator('#instance').getAttribute('title'), tip);
    assert.equal(await visible(page, '#trackDot'), dot);
    assert.equal(await text(page, '#link'), pill);
    assert.equal(await page.locator('#link').evaluate((e) => [...e.classList].sort().join(' ')), classes);
  }
  await context.close();
});

test('undo and redo: tooltips in plain words, the note that says what was undone, and the redo count', async () => {
  const state = windowState({ can_undo: true, chain: { slots: [slot('EQ')], undo_label: 'set_params,bypass', redo_label: 'mystery' } });
  delete state.chain.can_redo;
  const { page, context } = await openPage(browser, server.url, {
    state, tools: { undo: { ok: true, result: { undone: 'set_params,bypass' } }, redo: { ok: true, result: { redone: 'odd' } } } });
  await until(page, () => document.getElementById('undo').title !== 'Undo');
  assert.equal(await page.locator('#undo').getAttribute('title'), 'Undo: a settings change and a bypass');
  assert.equal(await page.locator('#undo').getAttribute('aria-label'), 'Undo: a settings change and a bypass');
  assert.equal(await page.locator('#redo').getAttribute('title'), 'Redo');
  assert.equal(await page.locator('#redo').isDisabled(), true);  // no can_redo and no undo made here
  await page.locator('#undo').click();
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'Undone: a settings change and a bypass');
  assert.equal(await page.locator('#error').getAttribute('role'), 'status');
  assert.equal(await visible(page, '#errorClose'), false);
  await until(page, () => !document.getElementById('redo').disabled);
  await page.locator('#redo').click();
  await until(page, () => document.getElementById('errorText').textContent.startsWith('Redone'));
  assert.equal(await text(page, '#errorText'), 'Redone: the last change');
  await until(page, () => document.getElementById('redo').disabled);
  assert.deepEqual((await calls(page, 'call')).filter((c) => c.params[0] !== 'scan_plugins').map((c) => c.params), [['undo', {}], ['redo', {}]]);
  await context.close();
});

test('an undo that left plugins unrestored says so instead of the note', async () => {
  const state = windowState({ can_undo: true });
  const cases = [[['a'], '1 plugin could not be restored; its slot keeps the settings.'],
    [['a', 'b', 'c'], '3 plugins could not be restored; their slots keep the settings.']];
  for (const [restoreErrors, said] of cases) {
    const { page, context } = await openPage(browser, server.url, {
      state, tools: { undo: { ok: true, result: { undone: 'bypass', restore_errors: restoreErrors } } } });
    await until(page, () => !document.getElementById('undo').disabled);
    await page.locator('#undo').click();
    await until(page, () => !document.getElementById('error').hidden);
    assert.equal(await text(page, '#errorText'), said);
    assert.equal(await page.locator('#error').getAttribute('role'), 'alert');
    await context.close();
  }
});

test('the restore line in plain words: trouble stays, a routine line hides after 6 s', async () => {
  const cases = [
    ['restoring', 'Restoring the project\u2026', false],
    ['Restoring slots', 'Restoring the project\u2026', false],
    ['restore failed: bad json', 'The project could not be restored. The saved rack is kept.', true],
    ['restored 1 slot', 'Restored 1 plugin.', false],
    ['restored 3 slots; 1 plugin missing: EQ (kept)', 'Restored 3 plugins. Not installed: EQ. Their settings are kept.', true],
    ['restored 2 slots; 2 plugins held: A, B', 'Restored 2 plugins. Held back: A, B. Load anyway on its slot loads it.', true],
    ['restored 4 slots; 1 plugin missing: X (kept); 1 plugin held: Y', 'Restored 4 plugins. Not installed: X. Their settings are kept. Held back: Y. Load anyway on its slot loads it.', true],
    ['something else entirely', 'something else entirely', false],
  ];
  for (const [raw, said, stays] of cases) {
    const { page, context } = await openPage(browser, server.url, { state: windowState({ restore: raw }), clock: true });
    await page.clock.runFor(300);
    assert.equal(await text(page, '#restore'), said, raw);
    assert.equal(await visible(page, '#restore'), true);
    assert.equal(await page.locator('#restore').evaluate((e) => e.classList.contains('routine')), !stays);
    await page.clock.runFor(6200);
    assert.equal(await visible(page, '#restore'), stays, raw);
    await context.close();
  }
});

test('a project whose rack is empty restores without a word', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState({ restore: 'restored 0 slots' }), clock: true });
  await page.clock.runFor(300);
  assert.equal(await visible(page, '#restore'), false);
  assert.equal(await text(page, '#restore'), '');
  await setState(page, windowState({ restore: 'restored 2 slots' }));
  await page.clock.runFor(600);
  assert.equal(await text(page, '#restore'), 'Restored 2 plugins.');
  assert.equal(await visible(page, '#restore'), true);
  await context.close();
});

test('a note hides after 3.2 s; an error stays until closed or replaced', async () => {
  const state = windowState({ can_undo: true, chain: { slots: [slot('EQ')] } });
  const { page, context } = await openPage(browser, server.url, {
    state, clock: true, tools: { undo: { ok: true, result: { undone: 'bypass' } }, chain_edit: { ok: false, error: 'x' } } });
  await page.clock.runFor(500);
  await page.locator('#undo').click();
  await page.clock.runFor(100);
  assert.equal(await text(page, '#errorText'), 'Undone: a bypass');
  await page.clock.runFor(3300);
  assert.equal(await visible(page, '#error'), false);
  await page.locator('#slots .slot .power').click();
  await page.clock.runFor(100);
  assert.equal(await text(page, '#errorText'), 'The rack could not be changed.');
  await page.clock.runFor(20000);
  assert.equal(await visible(page, '#error'), true);
  await page.locator('#errorClose').click();
  assert.equal(await visible(page, '#error'), false);
  await context.close();
});

test('copying the diagnostics says whether it worked', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState(),
    natives: { copyDiagnostics: [{ ok: true, lines: 3 }, { ok: false }] } });
  await drawn(page);
  await page.locator('#historyToggle').click();
  await page.locator('#copyDiagnostics').click();
  await until(page, () => document.getElementById('diagnosticsState').textContent !== '');
  assert.equal(await text(page, '#diagnosticsState'), 'Diagnostics copied. Paste them into your message to support.');
  await page.locator('#copyDiagnostics').click();
  await until(page, () => document.getElementById('diagnosticsState').textContent.startsWith('The'));
  assert.equal(await text(page, '#diagnosticsState'), 'The diagnostics could not be copied.');
  await context.close();
});

test('the typing notice goes out only when a text field gains or loses the caret', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState() });
  await drawn(page);
  await page.locator('#chatInput').focus();
  await page.locator('#name').focus();
  await page.locator('#gain').focus();
  await page.waitForTimeout(100);
  assert.deepEqual((await calls(page, 'typing')).map((c) => c.params), [[true], [false]]);
  await context.close();
});
