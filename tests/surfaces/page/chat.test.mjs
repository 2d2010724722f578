// The chat panel and its messages: the first screen, a running turn, answers with a lead,
// plans, change tables and the measured line, sending, stopping, a new session and the
// set-up notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, setState, setNatives, calls, text, visible, until, settle,
  windowState, slot } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const chatState = (chat, over = {}) => windowState({ ...over, chat: { available: true, busy: false, rev: 1, messages: [], ...chat } });
const drawn = (page) => until(page, () => document.getElementById('slotCount').textContent !== '');
const plugins = (list) => ({ scan_plugins: { ok: true, result: { plugins: list } } });

test('the first screen: heading, prompts that only fill the composer, the AI and plug-in lines', async () => {
  // A list that is empty says none were found only once a scan has ended: a catalogue never
  // scanned (the first start) is empty too.
  const cases = [
    [true, [{ id: 'a', name: 'EQ', manufacturer: 'M' }, { id: 'b', name: 'Comp', manufacturer: 'M' }, { id: 'c', name: 'eq', manufacturer: 'm' }], false, null, '2 plugins found. '],
    [true, [{ id: 'a', name: 'EQ', manufacturer: 'M' }], false, null, '1 plugin found. '],
    [false, [], false, 'AI not available', 'Your plugins have not been scanned yet. Choose Add plugin to scan them.'],
    [true, [], false, null, 'Your plugins have not been scanned yet. Choose Add plugin to scan them.'],
    [false, [], true, 'AI not available', 'No compatible plugins found. Halvardin hosts VST3 plugins. Your DAW\u2019s built-in effects are not available to other hosts.'],
  ];
  for (const [available, list, scanned, aiText, pluginsLine] of cases) {
    const idle = chatState({ available });
    const scanning = { ...idle, scan: { done: 3, total: 17, running: true } };
    const { page, context } = await openPage(browser, server.url, { state: scanned ? scanning : idle, tools: plugins(list) });
    if (scanned) {
      await until(page, () => window.__host.calls.filter((c) => c.name === 'state').length >= 2);
      assert.equal(await text(page, '#welcomePlugins'), 'Scanning your plugins\u2026');
      await setState(page, idle);
    }
    await until(page, () => !document.getElementById('welcomePlugins').textContent.startsWith('Scanning'));
    assert.equal(await visible(page, '#welcome'), true);
    assert.equal(await text(page, '#welcome h1'), 'What should this track sound like?');
    assert.equal(await text(page, '#welcome .lead'), 'Play a few seconds in your DAW. Halvardin measures the track, then tunes your plugins.');
    assert.equal(await visible(page, '#welcomeAiText'), aiText !== null);
    if (aiText) assert.equal(await text(page, '#welcomeAiText'), aiText);
    assert.equal(await text(page, '#welcomePlugins'), pluginsLine);
    await context.close();
  }
  const { page, context } = await openPage(browser, server.url, { state: chatState({}, { chain: { capture_s: 4 } }) });
  await drawn(page);
  assert.deepEqual(await page.locator('.prompts button').allTextContents(),
    ['Warm, intimate indie vocal', 'Modern rap vocal, tight and up front', 'Glue this drum bus']);
  await page.locator('.prompts button').nth(2).click();
  assert.equal(await page.locator('#chatInput').inputValue(), 'Glue this drum bus');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chatInput');
  assert.equal((await calls(page, 'chatSend')).length, 0);
  assert.equal(await page.locator('#chatInput').getAttribute('placeholder'), 'What are you hearing?');
  assert.equal(await text(page, '#audioState'), 'Heard 4 s of the track');
  await context.close();
});

test('the set-up notice, the composer and the audio line when the chat cannot answer', async () => {
  const cases = [
    [{ available: false }, 'Halvardin is not set up on this computer yet. The rack works without it.', true, 'Halvardin is not set up yet'],
    [{ available: true, needs_setup: true }, 'Whoever set this computer up can put it right.', false, 'Play the track first, then say what you hear'],
  ];
  for (const [chat, notice, disabled, placeholder] of cases) {
    const { page, context } = await openPage(browser, server.url, { state: chatState(chat),
      natives: { chatDiagnostics: { ok: true, result: { log_path: '/logs/chat.log', config_path: '/cfg/chat.json', last_error: 'no token' } } } });
    await drawn(page);
    assert.equal(await visible(page, '#chatNotice'), true);
    assert.equal(await text(page, '#chatNoticeText'), notice);
    assert.equal(await text(page, '#chatDetails'), 'Copy details');
    assert.equal(await page.locator('#chatInput').isDisabled(), disabled);
    assert.equal(await page.locator('#chatForm').evaluate((f) => f.classList.contains('off')), disabled);
    assert.equal(await page.locator('#chatInput').getAttribute('placeholder'), placeholder);
    assert.equal(await text(page, '#audioState'), 'No audio yet: play the track in your DAW so Halvardin can measure what it changes.');
    assert.equal(await page.locator('#audioState').evaluate((e) => e.classList.contains('waiting')), true);
    await until(page, () => window.__host.calls.some((c) => c.name === 'chatDiagnostics'));
    await page.locator('#chatDetails').click();
    await until(page, () => !document.getElementById('error').hidden);
    assert.equal(await text(page, '#errorText'), 'Details copied. Send them to whoever set up Halvardin here.');
    await context.close();
  }
  const { page, context } = await openPage(browser, server.url, { state: chatState({}) });
  await drawn(page);
  assert.equal(await visible(page, '#chatNotice'), false);
  await context.close();
});

test('sending: Enter sends, Shift+Enter makes a line, a refused send keeps the text, a reply edit survives', async () => {
  const { page, context } = await openPage(browser, server.url, { state: chatState({}, { chain: { capture_s: 3 } }),
    natives: { chatSend: [{ ok: false, error: 'Halvardin is busy with another turn.' }, { ok: false }, { ok: true }] } });
  await drawn(page);
  const input = page.locator('#chatInput');
  assert.equal(await page.locator('#chatSend').isDisabled(), true);
  await input.fill('   ');
  assert.equal(await page.locator('#chatSend').isDisabled(), true);
  await input.fill('more air');
  await input.press('Shift+Enter');
  await input.pressSequentially('please');
  assert.equal(await input.inputValue(), 'more air\nplease');
  await input.press('Enter');
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'Halvardin is busy with another turn.');
  assert.equal(await input.inputValue(), 'more air\nplease');
  await page.locator('#chatSend').click();
  await until(page, () => document.getElementById('errorText').textContent === 'Halvardin is offline.');
  await page.locator('#chatSend').click();
  await until(page, () => document.getElementById('chatInput').value === '');
  assert.deepEqual((await calls(page, 'chatSend')).map((c) => c.params), [['more air\nplease'], ['more air\nplease'], ['more air\nplease']]);
  await context.close();
});

test('an unsent draft goes to the rack as it is typed, and a new window of the rack gives it back', async () => {
  const { page, context } = await openPage(browser, server.url, { state: chatState({}, { chain: { capture_s: 3 } }) });
  await drawn(page);
  const input = page.locator('#chatInput');
  await input.pressSequentially('warmer, but');
  await until(page, () => window.__host.calls.filter((c) => c.name === 'draft').some((c) => c.params[0] === 'warmer, but'));
  // The first call asks what the rack kept; every later one keeps the text; the last is the newest.
  const drafts = (await calls(page, 'draft')).map((c) => c.params);
  assert.deepEqual(drafts[0], []);
  assert.deepEqual(drafts[drafts.length - 1], ['warmer, but']);
  await page.locator('#chatSend').click();
  await until(page, () => document.getElementById('chatInput').value === '');
  await until(page, () => { const d = window.__host.calls.filter((c) => c.name === 'draft'); return d[d.length - 1].params[0] === ''; });
  await context.close();

  // The host made a new window: the draft the rack kept is back in the composer, ready to send.
  const reopened = await openPage(browser, server.url, { state: chatState({}, { chain: { capture_s: 3 } }),
    natives: { draft: { ok: true, result: 'warmer, but\nnot muddy' } } });
  await until(reopened.page, () => document.getElementById('chatInput').value === 'warmer, but\nnot muddy');
  await until(reopened.page, () => !document.getElementById('chatSend').disabled);
  assert.ok(await reopened.page.locator('#chatInput').evaluate((e) => e.offsetHeight > 0 && e.style.height !== ''), 'it grew to its text');
  assert.deepEqual(reopened.errors, []);
  await reopened.context.close();
});

test('a running turn: phases in words, the play request until audio is heard, then the elapsed time; stop', async () => {
  const start = Date.parse('2026-05-04T10:00:00Z');
  const base = { busy: true, rev: 2, messages: [{ id: 1, role: 'user', text: 'Glue it', ts: start - 75_000 }] };
  const { page, context } = await openPage(browser, server.url, { state: chatState({ ...base, phase: 'planning' }), clock: true,
    natives: { chatStop: [{ ok: false, error: 'x' }, { ok: true }] } });
  await page.clock.runFor(400);
  assert.equal(await visible(page, '#working'), true);
  assert.equal(await visible(page, '#welcome'), false);
  assert.equal(await text(page, '#workingText'), 'Planning the chain\u2026');
  assert.equal(await visible(page, '#workingPlay'), true);
  assert.equal(await visible(page, '#workingTime'), false);
  assert.equal(await visible(page, '#chatStop'), true);
  assert.equal(await visible(page, '#chatSend'), false);
  assert.equal(await text(page, '#link'), 'Working');
  assert.equal(await page.evaluate(() => document.body.classList.contains('busy')), true);
  assert.equal(await visible(page, '#newChat'), false);
  const phases = [['reading_rack', 'Reading the rack\u2026'], ['building', 'Loading the plugins\u2026'], ['thinking', 'Thinking\u2026'],
    ['applying', 'Changing settings\u2026'], ['reading', 'Reading the plugins\u2026'], ['measuring', 'Measuring\u2026'],
    ['verifying', 'Checking the result\u2026'], ['finishing', 'Wrapping up\u2026'], ['reconnecting', 'Reconnecting\u2026'],
    ['mystery', 'Halvardin is working\u2026']];
  let rev = 2;
  for (const [phase, words] of phases) {
    await setState(page, chatState({ ...base, rev: ++rev, phase }, { meters: { in_peak_db: -30, out_peak_db: -30 } }));
    await page.clock.runFor(450);
    assert.equal(await text(page, '#workingText'), words, phase);
  }
  assert.equal(await visible(page, '#workingTime'), true);
  assert.equal(await visible(page, '#workingPlay'), false);
  assert.match(await text(page, '#workingTime'), /^1:(1[5-9]|2\d)$/);
  await page.locator('#chatStop').click();
  await page.clock.runFor(100);
  assert.equal(await text(page, '#errorText'), 'Halvardin could not be stopped. Try again.');
  await page.locator('#compactStop').evaluate((b) => b.click());
  await page.clock.runFor(100);
  assert.equal((await calls(page, 'chatStop')).length, 2);
  await context.close();
});

test('answers: a lead, the cleaned text, and a plan laid out one slot per line', async () => {
  const long = 'A'.repeat(199) + '. Then more.';
  const messages = [
    { id: 1, role: 'user', text: 'Make it **bold**', ts: 1 },
    { id: 2, role: 'ai', text: 'I cut the mud. Then I added **air** to the `top`.\n## Notes\nAll good.', ts: 2 },
    { id: 3, role: 'user', text: 'Plan it', ts: 3 },
    { id: 4, role: 'ai', text: 'Plan: Warm vocal. 1. EQ (tone): cut mud. 2. Comp (dynamics): even out.', ts: 4 },
    { id: 5, role: 'ai', text: 'Plan: Warm vocal. 1. EQ (tone): cut mud. 2. Comp: even out.', ts: 5 },
    { id: 6, role: 'ai', text: long, ts: 6 },
  ];
  const { page, context } = await openPage(browser, server.url, { state: chatState({ messages, rev: 4 }) });
  await until(page, () => document.querySelectorAll('#thread .message').length === 6);
  const answer = page.locator('#thread .message').nth(1);
  assert.equal(await answer.locator('.lead').textContent(), 'I cut the mud.');
  assert.equal(await answer.locator('.body').textContent(), 'I cut the mud.\nThen I added air to the top.\nNotes\nAll good.');
  assert.equal(await page.locator('#thread .message.user .body').first().textContent(), 'Make it **bold**');
  const plan = page.locator('#thread .message').nth(3);
  assert.equal(await plan.locator('.plan-head').textContent(), 'Plan: Warm vocal');
  assert.deepEqual(await plan.locator('.plan-line').allTextContents(), ['1. EQ tone \u2013 cut mud', '2. Comp dynamics \u2013 even out']);
  assert.equal(await plan.locator('details.plan-fold').count(), 1);  // folded: a later answer closed the turn
  assert.equal(await plan.locator('summary').textContent(), 'Plan \u00b7 2 steps');
  const notPlan = page.locator('#thread .message').nth(4);
  assert.equal(await notPlan.locator('.plan-head').count(), 0);
  const longOne = page.locator('#thread .message').nth(5);
  assert.equal(await longOne.locator('.lead').count(), 0);
  assert.equal(await page.locator('#thread .message').nth(0).evaluate((m) => m.classList.contains('earlier')), true);
  assert.equal(await page.locator('#newChat').isVisible(), true);
  await context.close();
});

test('change lines show while a turn runs, with the ask on the activity line', async () => {
  const messages = [
    { id: 1, role: 'user', text: 'Make   the vocal sit better in the mix, please, thank you so much', ts: 1 },
    { id: 2, role: 'tool', text: 'set Low on EQ', ts: 2 },
    { id: 3, role: 'tool', text: 'bypassed Verb', ts: 3 },
  ];
  const activity = [{ seq: 1, tool: 'chain_edit', label: 'bypassed Verb', slot: 0, uid: 1001, source: 'ai', step: 1, at_ms: 3 }];
  const state = chatState({ busy: true, messages, rev: 5 }, { activity, chain: { slots: [slot('Verb')] } });
  const { page, context } = await openPage(browser, server.url, { state });
  await until(page, () => document.getElementById('activityText').textContent.includes('bypassed'));
  assert.equal(await text(page, '#activityText'), '\u201cMake the vocal sit better in the mix, p\u2026\u201d \u00b7 bypassed Verb');
  assert.equal(await page.locator('#thread .message.tool').first().isVisible(), true);
  assert.equal(await page.locator('#thread .message.tool').nth(1).evaluate((m) => m.classList.contains('newest-line')), true);
  await setState(page, { ...state, chat: { ...state.chat, busy: false, rev: 6 } });
  await until(page, () => !document.body.classList.contains('busy'));
  assert.equal(await page.locator('#thread .message.tool').first().isVisible(), false);
  await context.close();
});

test('a note of the rack is shown as a note: beside the first screen, after a turn, and in the middle of one', async () => {
  const note = { id: 9, role: 'tool', text: 'Latency changed - stop and start playback to realign.', ts: 9 };
  const turn = [
    { id: 1, role: 'user', text: 'Make it warm', ts: 1 },
    { id: 2, role: 'tool', text: 'set Low on EQ', ts: 2 },
    { id: 4, role: 'tool', text: 'bypassed Verb', ts: 4 },
    { id: 5, role: 'ai', text: 'Warmer now.', ts: 5 },
  ];
  const activity = [{ seq: 1, tool: 'chain_edit', label: 'bypassed Verb', slot: 0, uid: 1001, source: 'ai', step: 1, at_ms: 4 }];
  const cases = [
    { name: 'alone', messages: [note], busy: false, welcome: true, lines: [] },
    { name: 'after a turn', messages: [...turn, note], busy: false, welcome: false, lines: [] },
    { name: 'in a running turn', messages: [...turn.slice(0, 2), note, turn[2]], busy: true, welcome: false,
      lines: ['Set Low on EQ', 'Bypassed Verb'] },
  ];
  for (const c of cases) {
    const { page, context, errors } = await openPage(browser, server.url,
      { state: chatState({ busy: c.busy, messages: c.messages, rev: 3 }, { activity, chain: { slots: [slot('Verb')] } }) });
    await until(page, () => document.querySelectorAll('#thread .message').length > 0);
    assert.equal(await visible(page, '#welcome'), c.welcome, c.name);
    const shown = page.locator('#thread .message.note');
    assert.equal(await shown.count(), 1, c.name);
    assert.equal(await shown.isVisible(), true, c.name);
    assert.equal(await shown.locator('.body').textContent(), note.text, c.name);
    assert.deepEqual(await page.locator('#thread .message.tool:not(.note)').evaluateAll((all) =>
      all.filter((m) => m.getClientRects().length > 0).map((m) => m.querySelector('.body').innerText)), c.lines, c.name);
    if (c.busy) {
      // The note belongs to no group of changes and splits none: the ask of the turn is still its own.
      assert.equal(await text(page, '#activityText'), '\u201cMake it warm\u201d \u00b7 bypassed Verb', c.name);
      assert.equal(await page.locator('#thread .message.tool').last().evaluate((m) => m.classList.contains('newest-line')), true);
    }
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test('the change table: rows by kind, the summary at five rows, twelve rows then the rest', async () => {
  const param = (slot, name, from, to, over = {}) => ({ kind: 'param', slot, plugin: slot === 0 ? 'EQ' : 'Comp', param: name, from, to, ...over });
  const four = [
    param(0, 'Low', '0.0 dB', '-2.5 dB'),
    { kind: 'pan', from: -0.5, to: 0 },
    { kind: 'slot_added', slot: 2, plugin: 'Verb' },
    { kind: 'bypass', slot: 1, to: true },
  ];
  const five = [param(0, 'Low', '0.0 dB', '-1.0 dB'), param(0, 'High', 'off', 'on'), param(1, 'Ratio', '2', '3'),
    param(1, 'Attack', '10 ms', '5 ms', { no_effect: true }), param(1, 'Release', '100 ms', '80 ms')];
  const thirteen = Array.from({ length: 13 }, (_, i) => param(0, 'P' + i, String(i), String(i + 1)));
  const messages = [
    { id: 1, role: 'user', text: 'go', ts: 1 },
    { id: 2, role: 'ai', text: 'Four.', ts: 2, changes: four },
    { id: 3, role: 'ai', text: 'Five.', ts: 3, changes: five },
    { id: 4, role: 'ai', text: 'Thirteen.', ts: 4, changes: thirteen },
  ];
  const { page, context } = await openPage(browser, server.url, {
    state: chatState({ messages, rev: 3 }, { chain: { slots: [slot('EQ'), slot('Comp')] } }) });
  await until(page, () => document.querySelectorAll('#thread .changes').length === 3);
  const rowsOf = (i) => page.locator('#thread .message').nth(i).locator('.changes [role=row]').evaluateAll((rows) =>
    rows.map((r) => [...r.children].map((c) => c.textContent)));
  assert.deepEqual(await rowsOf(1), [
    ['EQ', 'Low', '0.0 dB \u2192 -2.5 dB\u22122.5 dB'],
    ['Output', 'pan', 'L 50 \u2192 centre'],
    ['Verb', 'added', 'slot 3'],
    ['Comp', 'bypassed', '\u2014'],
  ]);
  assert.equal(await page.locator('#thread .message').nth(1).locator('[role=table]').getAttribute('aria-label'), 'What changed');
  const summary = page.locator('#thread .message').nth(2).locator('.summary');
  assert.equal(await summary.textContent(), '5 settings changed in 2 plugins (1 with no effect) \u00b7 Details');
  await summary.click();
  assert.equal((await rowsOf(2)).length, 5);
  assert.deepEqual((await rowsOf(2)).map((r) => r[0]), ['EQ', '', 'Comp', '', '']);
  await page.locator('#thread .message').nth(2).locator('.changes button', { hasText: 'Hide details' }).click();
  assert.equal(await summary.isVisible(), true);
  const big = page.locator('#thread .message').nth(3);
  await big.locator('.summary').click();
  assert.equal((await rowsOf(3)).length, 12);
  await big.locator('.changes button', { hasText: 'and 1 more' }).click();
  assert.equal((await rowsOf(3)).length, 13);
  await context.close();
});

test('the measured line and the tone figure', async () => {
  const tone = { sub: 0, low: -2.54, low_mid: 0.3, mid: 7.5, presence: 0.02 };
  const messages = [
    { id: 1, role: 'user', text: 'go', ts: 1 },
    { id: 2, role: 'ai', text: 'Measured.', ts: 2, measured: { tone_db: tone, level_db: -1.04 } },
    { id: 3, role: 'ai', text: 'Partly.', ts: 3, verification: 'partial', measured: { tone_db: { low: -3 } } },
    { id: 4, role: 'ai', text: 'Not at all.', ts: 4, verification: 'unverified' },
    { id: 5, role: 'ai', text: 'Nothing.', ts: 5 },
  ];
  const { page, context } = await openPage(browser, server.url, { state: chatState({ messages, rev: 9 }) });
  await until(page, () => document.querySelectorAll('#thread .measured').length === 3);
  const line = (i) => page.locator('#thread .message').nth(i).locator('.measured span').allTextContents();
  assert.deepEqual(await line(1), ['Measured', '\u00b7 level\u00a0\u22121.0\u00a0dB']);
  assert.deepEqual(await line(2), ['Partly set', '\u00b7 a planned plugin was loaded but not set.', '\u00b7 lows\u00a0\u22123.0\u00a0dB']);
  assert.deepEqual(await line(3), ['Not measured', '\u00b7 the change could not be measured on the same audio; compare Original, Previous and Current.']);
  assert.equal(await page.locator('#thread .message').nth(4).locator('.measured').count(), 0);
  const figure = page.locator('#thread .message').nth(1).locator('figure.tone');
  assert.equal(await figure.locator('figcaption').textContent(), 'Tone change (dB)');
  assert.equal(await figure.locator('[role=img]').getAttribute('aria-label'),
    'Tone change in dB: sub 0.0 dB, lows \u22122.5 dB, low-mids +0.3 dB, mids +7.5 dB, presence +0.0 dB, brilliance no change, air no change');
  const bands = await figure.locator('.band').evaluateAll((bs) => bs.map((b) => ({
    moved: b.classList.contains('moved'), num: b.querySelector('.num').textContent, lab: b.querySelector('.lab').textContent,
    top: b.querySelector('.fill').style.top, height: b.querySelector('.fill').style.height, title: b.title })));
  assert.deepEqual(bands.map((b) => b.lab), ['sub', 'low', 'lo-mid', 'mid', 'pres', 'brill', 'air']);
  assert.deepEqual(bands.map((b) => b.moved), [false, true, false, true, false, false, false]);
  assert.deepEqual(bands.map((b) => b.num), ['0', '\u22122.5', '+0.3', '+7.5', '0', '', '']);
  assert.deepEqual([bands[1].top, bands[1].height, bands[3].top, bands[3].height], ['22px', '7.62px', '4px', '18px']);
  assert.equal(bands[3].title, 'mids: +7.5 dB (bar limited to 6 dB)');
  assert.equal(bands[2].title, 'low-mids: no change of 0.5 dB or more');
  assert.equal(await page.locator('#thread .message').nth(2).locator('figure.tone').count(), 0);
  await context.close();
});

test('a new session: shown after a user message, its refusal, then focus in the composer', async () => {
  const messages = [{ id: 1, role: 'user', text: 'hi', ts: 1 }];
  const { page, context } = await openPage(browser, server.url, { state: chatState({ messages, rev: 2 }),
    natives: { chatNew: [{ ok: false }, { ok: false, error: 'Halvardin is not set up on this computer.' }, { ok: true }] } });
  await until(page, () => !document.getElementById('newChat').hidden);
  assert.equal(await page.locator('#newChat').getAttribute('title'),
    'New session: start over with a clean conversation (this one is kept with the project)');
  await page.locator('#newChat').click();
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'A new conversation could not be started.');
  await page.locator('#newChat').click();
  await until(page, () => document.getElementById('errorText').textContent.startsWith('Halvardin'));
  await page.locator('#newChat').click();
  await until(page, () => document.activeElement.id === 'chatInput');
  await setState(page, chatState({ messages: [], rev: 3 }));
  await until(page, () => document.getElementById('newChat').hidden);
  assert.equal(await visible(page, '#welcome'), true);
  await context.close();
});
