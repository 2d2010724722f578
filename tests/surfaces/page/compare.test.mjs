// Comparing Original, Previous and Current: the row, every switch, the undo and redo steps
// between the output dips, and the trims the page works out from the measured loudness.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, setState, setTools, calls, clearCalls, text, visible, until,
  windowState, slot } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const measured = (input, output, extra = {}) => ({ ok: true, result: { input: { lufs_i: input }, output: { lufs_i: output }, ...extra } });
const lines = ['set Gain on EQ', 'set Ratio on Comp'];

// A rack after the AI's turn of two changes (steps 11 and 12).
function afterTurn({ chain = {}, changes = null, bypassed = false, slots = [slot('EQ'), slot('Comp')] } = {}) {
  return windowState({
    can_undo: true,
    chain: { slots, revision: 5, undo_step: 12, redo_step: 0, can_undo: true, rack_bypassed: bypassed, ...chain },
    activity: lines.map((label, i) => ({ seq: i + 1, tool: 'set_params', label, slot: i, uid: 1001 + i, source: 'ai', step: 11 + i, at_ms: 1 })),
    chat: { available: true, busy: false, rev: 3, messages: [
      { id: 1, role: 'user', text: 'Make it warm', ts: 1 },
      { id: 2, role: 'tool', text: lines[0] }, { id: 3, role: 'tool', text: lines[1] },
      { id: 4, role: 'ai', text: 'Warmer now.', changes: changes || [{ kind: 'param', slot: 0, plugin: 'EQ', param: 'Gain', from: '0 dB', to: '2 dB' }] },
    ] },
  });
}
const stepped = (revision, undo, redo) => ({ revision, undo_step: undo, redo_step: redo });
const compareCalls = async (page) => (await calls(page)).filter((c) => ['compareTrim', 'compareDuck'].includes(c.name)
  || (c.name === 'call' && ['measure', 'undo', 'redo'].includes(c.params[0])))
  .map((c) => (c.name === 'call' ? [c.params[0], c.params[1]] : [c.name, ...c.params]));
const pressed = (page) => page.evaluate(() => [...document.querySelectorAll('#tri button')].filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent));
const rowShown = (page) => until(page, () => !document.getElementById('compareRow').hidden && !document.getElementById('hearPrevious').disabled);

test('the compare row shows only for a rack that says whether it is bypassed and has a slot', async () => {
  for (const [state, shown] of [
    [windowState({ chain: { slots: [slot('EQ')], rack_bypassed: undefined } }), false],
    [windowState({ chain: { slots: [], rack_bypassed: false } }), false],
    [windowState({ chain: { slots: [slot('EQ')], rack_bypassed: false } }), true],
  ]) {
    const { page, context } = await openPage(browser, server.url, { state });
    await until(page, () => document.getElementById('slotCount').textContent !== '');
    await until(page, () => window.__host.calls.filter((c) => c.name === 'state').length >= 2);
    assert.equal(await visible(page, '#compareRow'), shown);
    if (shown) {
      assert.deepEqual(await pressed(page), ['Current']);
      // Without a change of the AI's to take back, Previous cannot be chosen.
      assert.equal(await page.locator('#hearPrevious').isDisabled(), true);
      assert.equal(await visible(page, '#revert'), false);
    }
    await context.close();
  }
});

test('Original: the trim worked out from the capture, what the bar says, and Current again', async () => {
  const cases = [
    { name: 'matched', measure: measured(-20, -14), trim: 6, bar: 'the track plays without the rack, as loud as the rack.' },
    { name: 'nothing captured', measure: measured(-120, -120), trim: 0, bar: 'the track plays without the rack. Loudness not matched: nothing captured yet.' },
    { name: 'refused', measure: { ok: false, error: 'nothing captured yet' }, trim: 0, bar: 'the track plays without the rack. Loudness not matched: nothing captured yet.' },
    { name: 'clamped', measure: measured(-30, -10), trim: 12, bar: 'the track plays without the rack, as loud as the rack.' },
    { name: 'matching off', measure: measured(-20, -14), trim: 0, bar: 'the track plays without the rack.', off: true },
  ];
  for (const c of cases) {
    const state = windowState({ chain: { slots: [slot('EQ')], rack_bypassed: false } });
    const { page, context, errors } = await openPage(browser, server.url, { state, tools: { measure: c.measure } });
    await until(page, () => !document.getElementById('compareRow').hidden);
    if (c.off) {
      await page.locator('#matchLoudness').uncheck();
      await until(page, () => window.__host.calls.some((x) => x.name === 'matchLoudness' && x.params[0] === false));
    }
    await clearCalls(page);
    await page.locator('#hearOriginal').click();
    await until(page, () => window.__host.calls.some((x) => x.name === 'compareTrim'));
    await setState(page, windowState({ chain: { slots: [slot('EQ')], rack_bypassed: true } }));
    await until(page, () => !document.getElementById('compareBar').hidden);
    const expected = c.off ? [] : [['measure', { of: 'capture', classify: false }]];
    expected.push(['compareTrim', c.trim, true, true]);
    assert.deepEqual(await compareCalls(page), expected, c.name);
    assert.equal(await text(page, '#compareBarWhat'), 'Original', c.name);
    assert.equal(await text(page, '#compareBarText'), c.bar, c.name);
    assert.deepEqual(await pressed(page), ['Original'], c.name);
    assert.equal(await visible(page, '#error'), false, c.name);

    await clearCalls(page);
    await page.locator('#compareBack').click();
    await until(page, () => window.__host.calls.some((x) => x.name === 'compareTrim'));
    assert.deepEqual(await compareCalls(page), [['compareTrim', 0, false, false]], c.name);
    await setState(page, state);
    await until(page, () => document.getElementById('compareBar').hidden);
    assert.deepEqual(await pressed(page), ['Current'], c.name);
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test('unticking Match loudness during Original clears the trim and leaves the rack off', async () => {
  const state = windowState({ chain: { slots: [slot('EQ')], rack_bypassed: true } });
  const { page, context } = await openPage(browser, server.url, { state });
  await until(page, () => !document.getElementById('compareBar').hidden);
  await clearCalls(page);
  await page.locator('#matchLoudness').uncheck();
  await until(page, () => window.__host.calls.some((x) => x.name === 'compareTrim'));
  assert.deepEqual(await compareCalls(page), [['compareTrim', 0, false]]);
  assert.deepEqual((await calls(page, 'matchLoudness')).map((x) => x.params), [[false]]);
  assert.equal(await text(page, '#compareBarText'), 'the track plays without the rack.');
  await context.close();
});

test('Previous undoes the group newest first between the dips, trims on the frozen capture, locks the composer; Current redoes it', async () => {
  const state = afterTurn();
  const { page, context, errors } = await openPage(browser, server.url, { state, tools: {
    measure: [measured(-20, -14, { capture_id: 'cap-1-ab' }), measured(-20, -17)],
    undo: [{ ok: true, result: { undone: 'set_params', chain: stepped(6, 11, 12), restore_errors: [] } },
      { ok: true, result: { undone: 'set_params', chain: stepped(7, 0, 11), restore_errors: [] } }],
    redo: [{ ok: true, result: { redone: 'set_params', chain: stepped(8, 11, 12), restore_errors: [] } },
      { ok: true, result: { redone: 'set_params', chain: stepped(9, 12, 0), restore_errors: [] } }],
  } });
  await rowShown(page);
  assert.equal(await visible(page, '#revert'), true);
  await clearCalls(page);
  await page.locator('#hearPrevious').click();
  await until(page, () => window.__host.calls.filter((x) => x.name === 'compareTrim').length === 1);
  assert.deepEqual(await compareCalls(page), [
    ['measure', { of: 'capture', classify: false, freeze: true }],
    ['compareDuck', true],
    ['undo', { expect_step: 12 }], ['undo', { expect_step: 11 }],
    ['compareDuck', false],
    ['measure', { of: 'capture', classify: false, capture_id: 'cap-1-ab' }],
    ['compareTrim', 3, false],
  ]);
  // A poll that set off before the undos still shows the old rack; the held mark is the undo's.
  await setState(page, afterTurn({ chain: stepped(7, 0, 11) }));
  await until(page, () => document.getElementById('chatInput').disabled);
  assert.deepEqual(await pressed(page), ['Previous']);
  assert.equal(await page.locator('#chatInput').getAttribute('placeholder'), 'Switch back to Current to keep talking');
  assert.equal(await visible(page, '#revert'), false);

  await clearCalls(page);
  await page.locator('#hearCurrent').click();
  await until(page, () => window.__host.calls.filter((x) => x.name === 'compareDuck').length === 2);
  assert.deepEqual(await compareCalls(page), [
    ['compareTrim', 0, false], ['compareDuck', true], ['redo', { expect_step: 11 }], ['redo', { expect_step: 12 }], ['compareDuck', false],
  ]);
  await setState(page, afterTurn({ chain: stepped(9, 12, 0) }));
  await until(page, () => !document.getElementById('chatInput').disabled);
  assert.deepEqual(await pressed(page), ['Current']);
  // Still held, at Current: it can be heard the other way again.
  assert.equal(await page.locator('#hearPrevious').isDisabled(), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a refused undo stops the steps; a change by hand at Previous lets go without a redo', async () => {
  const state = afterTurn();
  const { page, context } = await openPage(browser, server.url, { state, tools: {
    measure: { ok: false, error: 'nothing captured yet' },
    undo: [{ ok: true, result: { undone: 'set_params', chain: stepped(6, 11, 12), restore_errors: [] } },
      { ok: false, error: 'expect_step 11 is not the next undo step' }],
  } });
  await rowShown(page);
  await clearCalls(page);
  await page.locator('#hearPrevious').click();
  await until(page, () => window.__host.calls.filter((x) => x.name === 'compareTrim').length === 1);
  // Nothing measured: no trim, and the Output card says the loudness is not matched.
  assert.deepEqual(await compareCalls(page), [
    ['measure', { of: 'capture', classify: false, freeze: true }], ['compareDuck', true],
    ['undo', { expect_step: 12 }], ['undo', { expect_step: 11 }], ['compareDuck', false], ['compareTrim', 0, false],
  ]);
  assert.equal(await visible(page, '#matchState'), true);
  assert.equal(await text(page, '#errorText'), 'That could not be undone.');
  await setState(page, afterTurn({ chain: stepped(6, 11, 12) }));
  await until(page, () => document.getElementById('chatInput').disabled);
  assert.deepEqual(await pressed(page), ['Previous']);

  await clearCalls(page);
  await setState(page, { ...afterTurn({ chain: stepped(7, 13, 0) }) });
  await until(page, () => !document.getElementById('chatInput').disabled);
  assert.deepEqual(await pressed(page), ['Current']);
  assert.deepEqual((await compareCalls(page)).filter((c) => c[0] === 'redo'), []);
  await context.close();
});

test('a group that built the whole chain is heard through the rack bypass, and Original then only renames it', async () => {
  const built = [{ kind: 'slot_added', slot: 0, plugin: 'A' }, { kind: 'slot_added', slot: 1, plugin: 'B' }, { kind: 'slot_added', slot: 2, plugin: 'C' }];
  const slots = [slot('A'), slot('B'), slot('C')];
  const state = afterTurn({ changes: built, slots });
  const { page, context } = await openPage(browser, server.url, { state, tools: { measure: measured(-18, -12) } });
  await rowShown(page);
  await clearCalls(page);
  await page.locator('#hearPrevious').click();
  await until(page, () => window.__host.calls.some((x) => x.name === 'compareTrim'));
  assert.deepEqual(await compareCalls(page), [['measure', { of: 'capture', classify: false }], ['compareTrim', 6, true, true]]);
  await setState(page, afterTurn({ changes: built, slots, bypassed: true }));
  await until(page, () => !document.getElementById('compareBar').hidden);
  assert.equal(await text(page, '#compareBarWhat'), 'Previous');
  assert.equal(await text(page, '#compareBarText'), 'before this chain: the rack was empty. Your plugins stay loaded.');
  assert.deepEqual(await pressed(page), ['Previous']);

  await clearCalls(page);
  await page.locator('#hearOriginal').click();
  await until(page, () => document.getElementById('compareBarWhat').textContent === 'Original');
  assert.deepEqual(await pressed(page), ['Original']);
  assert.deepEqual(await compareCalls(page), []);
  await context.close();
});

test('holding B plays Previous and letting go plays Current; B typed into the composer does nothing', async () => {
  const state = afterTurn();
  const { page, context } = await openPage(browser, server.url, { state, tools: {
    measure: { ok: false, error: 'nothing captured yet' },
    undo: [{ ok: true, result: { undone: 'set_params', chain: stepped(6, 11, 12), restore_errors: [] } },
      { ok: true, result: { undone: 'set_params', chain: stepped(7, 0, 11), restore_errors: [] } }],
    redo: [{ ok: true, result: { redone: 'set_params', chain: stepped(8, 11, 12), restore_errors: [] } },
      { ok: true, result: { redone: 'set_params', chain: stepped(9, 12, 0), restore_errors: [] } }],
  } });
  await rowShown(page);
  await page.locator('#chatInput').focus();
  await clearCalls(page);
  await page.keyboard.down('b');
  await page.keyboard.up('b');
  assert.equal(await page.locator('#chatInput').inputValue(), 'b');
  await page.locator('#chatInput').fill('');
  await page.locator('#chatInput').blur();
  assert.deepEqual(await compareCalls(page), []);

  await page.keyboard.down('b');
  await until(page, () => window.__host.calls.filter((x) => x.name === 'call' && x.params[0] === 'undo').length === 2);
  await page.keyboard.up('b');
  await until(page, () => window.__host.calls.filter((x) => x.name === 'call' && x.params[0] === 'redo').length === 2);
  const steps = (await compareCalls(page)).filter((c) => c[0] === 'undo' || c[0] === 'redo');
  assert.deepEqual(steps, [['undo', { expect_step: 12 }], ['undo', { expect_step: 11 }], ['redo', { expect_step: 11 }], ['redo', { expect_step: 12 }]]);
  await context.close();
});

test('Revert to previous undoes the group and says so', async () => {
  const state = afterTurn();
  const { page, context } = await openPage(browser, server.url, { state, tools: {
    undo: [{ ok: true, result: { undone: 'set_params', chain: stepped(6, 11, 12), restore_errors: [] } },
      { ok: true, result: { undone: 'set_params', chain: stepped(7, 0, 11), restore_errors: [] } }],
  } });
  await rowShown(page);
  await clearCalls(page);
  await page.locator('#revert').click();
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'Reverted Halvardin’s last 2 changes');
  assert.deepEqual(await compareCalls(page), [['undo', { expect_step: 12 }], ['undo', { expect_step: 11 }]]);
  await context.close();
});

test('the switch shows what is heard as soon as the rack has switched, not after the loudness measure or the next poll', async () => {
  const state = afterTurn();
  const { page, context, errors } = await openPage(browser, server.url, { state, tools: {
    measure: [measured(-20, -14, { capture_id: 'cap-1' }), measured(-20, -17)],
    undo: [{ ok: true, result: { undone: 'set_params', chain: stepped(6, 11, 12), restore_errors: [] } },
      { ok: true, result: { undone: 'set_params', chain: stepped(7, 0, 11), restore_errors: [] } }],
    redo: [{ ok: true, result: { redone: 'set_params', chain: stepped(8, 11, 12), restore_errors: [] } },
      { ok: true, result: { redone: 'set_params', chain: stepped(9, 12, 0), restore_errors: [] } }],
  }, natives: { compareTrim: [{ ok: true, result: 3, rack_bypassed: false }, { ok: true, result: 0, rack_bypassed: false },
    { ok: true, result: 6, rack_bypassed: true }] } });
  await rowShown(page);
  // The measure of the frozen capture takes its time (a render), and so does every poll.
  await page.evaluate(() => {
    window.__host.hold = (name, params) => name === 'state'
      || (name === 'call' && params[0] === 'measure' && 'capture_id' in (params[1] || {}));
  });
  await page.locator('#hearPrevious').click();
  await until(page, () => window.__host.calls.some((c) => c.name === 'call' && c.params[0] === 'measure' && c.params[1].capture_id));
  assert.deepEqual(await pressed(page), ['Previous']);
  await page.evaluate(() => window.__host.release((name) => name === 'call'));
  await until(page, () => window.__host.calls.some((c) => c.name === 'compareTrim'));

  await page.locator('#hearCurrent').click();
  await until(page, () => document.getElementById('hearCurrent').getAttribute('aria-pressed') === 'true');
  assert.deepEqual(await pressed(page), ['Current']);
  assert.equal((await calls(page)).filter((c) => c.name === 'call' && c.params[0] === 'redo').length, 2);

  // Original: the bar shows once the rack is off, while the poll is still on its way.
  await page.locator('#hearOriginal').click();
  await until(page, () => !document.getElementById('compareBar').hidden);
  assert.deepEqual(await pressed(page), ['Original']);
  await setState(page, afterTurn({ chain: stepped(9, 12, 0), bypassed: true }));
  await page.evaluate(() => { window.__host.hold = null; window.__host.release(); });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a note of the rack that came in the middle of the AI\u2019s turn leaves the group on offer', async () => {
  const state = afterTurn();
  state.chat.messages.splice(2, 0, { id: 9, role: 'tool', text: 'Latency changed - stop and start playback to realign.' });
  const { page, context } = await openPage(browser, server.url, { state });
  await rowShown(page);
  assert.equal(await visible(page, '#revert'), true);
  await context.close();
});

test('the bar\u2019s way back to Current reads as a live control', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState({ chain: { slots: [slot('EQ')], rack_bypassed: true } }) });
  await until(page, () => !document.getElementById('compareBar').hidden);
  const ratio = await page.evaluate(() => {
    const rgb = (css) => css.match(/[\d.]+/g).slice(0, 3).map(Number);
    const luminance = (css) => {
      const [r, g, b] = rgb(css).map((v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const button = getComputedStyle(document.getElementById('compareBack'));
    const own = button.backgroundColor;
    const behind = /rgba\(.*, 0\)$/.test(own) || own === 'transparent' ? getComputedStyle(document.getElementById('compareBar')).backgroundColor : own;
    const [a, b] = [luminance(button.color), luminance(behind)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05) * Number(button.opacity);
  });
  assert.ok(ratio >= 4.5, `contrast ${ratio.toFixed(2)}:1`);
  await context.close();
});
