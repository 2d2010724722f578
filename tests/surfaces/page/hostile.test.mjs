// Names and texts from outside (plug-ins, presets, the rack, the host's track, the assistant's
// answers, error texts) are shown as text: none of them becomes markup or runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, setState, until, windowState, slot } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const HOSTILE = [
  ['markup', '<b>bold</b><img src=x onerror="window.__pwned=1">'],
  ['script', '<script>window.__pwned=1</script>'],
  ['event attribute', '" onmouseover="window.__pwned=1" x="'],
  ['script address', 'javascript:window.__pwned=1'],
  ['entities', '&lt;i&gt;not italic&lt;/i&gt; &amp;'],
  ['template', '${window.__pwned=1} {{constructor.constructor("window.__pwned=1")()}}'],
  ['very long', 'Ultra'.repeat(2000)],
  ['right-to-left marks', '\u202eesrever\u202c \u200fRTL\u200e name'],
  ['broken surrogates', '\ud800broken\udfff half \ud83d'],
  ['css', 'x"); background: url("javascript:window.__pwned=1'],
  ['prototype', '__proto__'],
];

function hostileState(t) {
  const slots = [
    slot(t, { manufacturer: t, preset: t, preset_edited: true }),
    slot(t, { held: true, error: t }),
    slot(t, { error: t }),
  ];
  const messages = [
    { id: t, role: 'user', text: t, ts: 1 },
    { id: 'plan', role: 'ai', text: `Plan: ${t}. 1. ${t} (${t.replace(/[()]/g, '')}): ${t}.`, ts: 2 },
    { id: 'tool', role: 'tool', text: t, ts: 3 },
    { id: 'answer', role: 'ai', text: t + '. ' + t, ts: 4, changes: [
      { kind: 'param', slot: 0, plugin: t, param: t, from: t, to: t },
      { kind: 'preset', slot: 1, plugin: t, from: t, to: t },
      { kind: 'slot_added', slot: 2, plugin: t },
    ], measured: { tone_db: { low: -1 } } },
  ];
  const state = windowState({
    name: t, track: { name: t, colour: t }, restore: t,
    chain: { slots, undo_label: t, redo_label: t, capture_s: 3 }, can_undo: true,
    activity: [{ seq: 1, tool: t, label: t, slot: 0, uid: 1001, source: 'ai', step: 1, at_ms: 5 }],
    chat: { available: true, busy: true, phase: t, rev: 3, messages },
  });
  return state;
}

test('hostile names of every kind are shown as text and never run', async () => {
  for (const [kind, t] of HOSTILE) {
    const { page, context, errors } = await openPage(browser, server.url, { state: hostileState(t),
      tools: { scan_plugins: { ok: true, result: { plugins: [{ id: t, name: t, manufacturer: t, category_guess: t }] } },
        chain_edit: { ok: false, error: t } },
      natives: { chatSend: { ok: false, error: t } } });
    await until(page, () => document.querySelectorAll('#slots .slot').length === 3 && document.querySelectorAll('#thread .message').length === 4);
    // A refused send shows the chat's own error text as the toast, as text.
    await page.locator('#chatInput').evaluate((e) => { e.disabled = false; });
    await setState(page, { ...hostileState(t), chat: { ...hostileState(t).chat, busy: false, rev: 4 } });
    await until(page, () => !document.body.classList.contains('busy'));
    await page.locator('#chatInput').fill('go');
    await page.locator('#chatInput').press('Enter');
    await until(page, () => !document.getElementById('error').hidden);
    await page.locator('#slots .slot .pname').first().hover();
    await page.locator('#historyToggle').click();
    await page.keyboard.press('Escape');

    const seen = await page.evaluate(() => ({
      pwned: window.__pwned,
      images: document.querySelectorAll('img').length,
      scripts: document.querySelectorAll('script').length,
      bolds: [...document.querySelectorAll('b')].filter((b) => b.textContent === 'bold').length,
      handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
      dot: document.getElementById('trackDot').hidden,
      slotName: document.querySelector('#slots .slot .pname').textContent,
      userText: document.querySelector('#thread .message.user .body').textContent,
      toast: document.getElementById('errorText').textContent,
      scrolls: document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight,
    }));
    const expectText = await page.evaluate((x) => x, t);  // the text as the page received it
    assert.equal(seen.pwned, undefined, kind);
    assert.equal(seen.images, 0, kind);
    assert.equal(seen.scripts, 1, kind);          // the page's own
    assert.equal(seen.bolds, 0, kind);
    assert.equal(seen.handlers, 0, kind);
    assert.equal(seen.dot, true, kind);           // no colour but a plain one reaches the style
    assert.equal(seen.slotName, expectText, kind);
    assert.equal(seen.userText, expectText, kind);
    assert.equal(seen.toast, expectText, kind);
    assert.equal(seen.scrolls, false, kind);
    assert.deepEqual(errors, [], kind);
    await context.close();
  }
});
