// The plug-in library (browse, search, categories, paging, scanning, suspects) and the rack
// presets menu with its save panel, on the stand-in host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, setState, setTools, calls, clearCalls, text, visible, until,
  windowState, slot } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const plugin = (name, over = {}) => ({ id: '/usr/lib/vst3/' + name + '.vst3', name, manufacturer: 'Maker', format: 'VST3',
  category_guess: 'eq', status: 'ok', ...over });
const listed = (plugins) => ({ ok: true, result: { plugins, total: plugins.length } });
const toolCalls = async (page, name) => (await calls(page, 'call')).map((c) => c.params).filter((p) => p[0] === name);
const shownRows = (page) => page.locator('#results .result .rname').allTextContents();

async function openLibrary(page) {
  await until(page, () => document.getElementById('slotCount').textContent !== '');
  await page.locator('#add').click();
  await until(page, () => !document.getElementById('library').hidden);
}

test('no plug-ins: the library says so, scans once by itself and never again in this page', async () => {
  const { page, context, errors } = await openPage(browser, server.url, { state: windowState(),
    tools: { scan_plugins: listed([]) } });
  await until(page, () => window.__host.calls.some((c) => c.name === 'call' && c.params[0] === 'scan_plugins'));
  await openLibrary(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  await until(page, () => window.__host.calls.some((c) => c.name === 'call' && c.params[1] && c.params[1].rescan === true));
  await until(page, () => document.querySelector('#results .nothing')?.textContent === 'No plugins found. Choose Scan to look again.');
  assert.equal(await text(page, '#libraryFoot'), 'VST3');
  assert.equal(await text(page, '#scanline'), 'No plugins yet');
  assert.equal(await text(page, '#rescan'), 'Scan');
  assert.equal(await visible(page, '#cats'), false);
  await page.keyboard.press('Escape');
  await until(page, () => document.getElementById('library').hidden);
  await page.locator('#add').click();
  await until(page, () => !document.getElementById('library').hidden);
  const rescans = (await toolCalls(page, 'scan_plugins')).filter((p) => p[1].rescan === true);
  assert.equal(rescans.length, 1);
  // Enter with nothing to add says so.
  await page.locator('#search').press('Enter');
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'Nothing to add. Try another search.');
  assert.deepEqual(errors, []);
  await context.close();
});

test('one plug-in: its row, its tooltip, and Enter loads it into the next slot, clears the search and closes', async () => {
  const state = windowState({ chain: { slots: [slot('Comp')] } });
  const { page, context } = await openPage(browser, server.url, { state,
    tools: { scan_plugins: listed([plugin('Fine EQ', { manufacturer: 'Acme' })]), load_plugin: { ok: true, result: { slot: 1 } } } });
  await openLibrary(page);
  await until(page, () => document.querySelectorAll('#results .result').length === 1);
  const row = page.locator('#results .result').first();
  assert.equal(await row.locator('.rname').textContent(), 'Fine EQ');
  assert.equal(await row.locator('.rmaker').textContent(), 'Acme');
  assert.equal(await row.locator('.format').textContent(), 'VST3');
  assert.equal(await row.getAttribute('title'), 'Add Fine EQ to the chain');
  assert.equal(await text(page, '#libraryFoot'), '1 plugin');
  assert.equal(await text(page, '#libraryHint'), 'Enter adds the first match');
  assert.equal(await text(page, '#scanline'), '1 plugins');
  assert.equal(await text(page, '#rescan'), 'Rescan');
  await page.locator('#search').fill('acme');
  await page.locator('#search').press('Enter');
  await until(page, () => document.getElementById('library').hidden);
  assert.deepEqual((await toolCalls(page, 'load_plugin')).map((p) => p[1]), [{ slot: 1, plugin_id: '/usr/lib/vst3/Fine EQ.vst3' }]);
  assert.equal(await page.locator('#search').inputValue(), '');
  await context.close();
});

test('300 plug-ins: folded duplicates, sorted rows, the unusable dimmed, chips by group, search by maker and paging', async () => {
  const groups = ['eq', 'dynamics', 'limiter', 'reverb', 'saturation', 'mystery'];
  const many = Array.from({ length: 298 }, (_, i) => plugin('Plug ' + String(i).padStart(3, '0'),
    { manufacturer: i % 2 ? 'Odd Works' : 'Even Audio', category_guess: groups[i % groups.length] }));
  // One plug-in listed twice, once blacklisted and once fine, and one that timed out.
  many.push(plugin('Twice', { status: 'blacklisted' }), plugin('twice', { manufacturer: 'maker', status: 'ok' }),
    plugin('Slow', { status: 'timeout', manufacturer: 'Lag' }));
  const { page, context } = await openPage(browser, server.url, { state: windowState(), tools: { scan_plugins: listed(many) } });
  await openLibrary(page);
  await until(page, () => document.querySelectorAll('#results .result').length === 60);
  assert.equal(await text(page, '#libraryFoot'), '300 plugins');
  const first = await shownRows(page);
  assert.equal(first[0], 'Plug 000');
  assert.deepEqual(await page.locator('#cats button').allTextContents(), ['All', 'EQ', 'Dynamics', 'Reverb / Delay', 'Saturation', 'Other']);

  // Paging: scrolling near the end adds 60 more each time.
  for (const want of [120, 180]) {
    await page.locator('#results').evaluate((list) => { list.scrollTop = list.scrollHeight; });
    await until(page, (n) => document.querySelectorAll('#results .result').length === n, want);
  }

  // The search matches name and maker; the folded row is the usable one.
  await page.locator('#search').fill('twice');
  await until(page, () => document.querySelectorAll('#results .result').length === 1);
  assert.equal(await page.locator('#results .result').first().isDisabled(), false);
  await page.locator('#search').fill('lag');
  await until(page, () => document.querySelector('#results .result .rname')?.textContent === 'Slow');
  const slow = page.locator('#results .result').first();
  assert.equal(await slow.isDisabled(), true);
  assert.equal(await slow.locator('.rmaker').textContent(), 'Lag · did not answer the scan');
  assert.equal(await slow.getAttribute('title'), 'Slow cannot be loaded');
  await page.locator('#search').fill('zzz');
  await until(page, () => document.querySelector('#results .nothing')?.textContent === 'Nothing matches that. Try another plugin or maker.');
  assert.equal(await text(page, '#libraryFoot'), 'VST3');

  // A chip narrows to its group: dynamics holds the limiters too.
  await page.locator('#search').fill('odd works');
  await page.locator('#cats button', { hasText: 'Dynamics' }).click();
  await until(page, () => document.querySelector('#cats button[aria-pressed="true"]')?.textContent === 'Dynamics');
  const names = await shownRows(page);
  const expected = many.filter((p, i) => i < 298 && i % 2 === 1 && ['dynamics', 'limiter'].includes(p.category_guess)).map((p) => p.name);
  assert.deepEqual(names, expected.slice(0, 60));
  await context.close();
});

test('chips show only for groups present, and hide below two groups', async () => {
  for (const [list, chips] of [
    [[plugin('A'), plugin('B', { category_guess: 'whatever' })], ['All', 'EQ', 'Other']],
    [[plugin('A'), plugin('B')], null],
  ]) {
    const { page, context } = await openPage(browser, server.url, { state: windowState(), tools: { scan_plugins: listed(list) } });
    await openLibrary(page);
    await until(page, (n) => document.querySelectorAll('#results .result').length === n, list.length);
    if (chips) assert.deepEqual(await page.locator('#cats button').allTextContents(), chips);
    else assert.equal(await visible(page, '#cats'), false);
    await context.close();
  }
});

test('a scan in progress shows its progress, disables the button and reloads the list when it ends', async () => {
  const state = windowState({ scan: { running: true, done: 3, total: 12 } });
  const { page, context } = await openPage(browser, server.url, { state, tools: { scan_plugins: listed([]) } });
  await openLibrary(page);
  await until(page, () => document.getElementById('scanline').textContent === 'Scanning 3 / 12');
  assert.equal(await page.locator('#rescan').isDisabled(), true);
  assert.equal(await visible(page, '#scanBar'), true);
  assert.equal(await page.locator('#scanFill').evaluate((e) => e.style.width), '25%');
  assert.equal(await text(page, '#results .nothing'), 'Scanning your plugins… 3 / 12');
  await setState(page, windowState({ scan: { running: true, done: 5 } }));
  await until(page, () => document.getElementById('scanline').textContent === 'Scanning 5 / ?');
  assert.equal(await page.locator('#scanFill').evaluate((e) => e.style.width), '8%');
  await clearCalls(page);
  await setTools(page, { scan_plugins: listed([plugin('New One')]) });
  await setState(page, windowState());
  await until(page, () => document.querySelector('#results .result .rname')?.textContent === 'New One');
  assert.equal(await page.locator('#rescan').isDisabled(), false);
  assert.equal(await text(page, '#scanline'), '1 plugins');
  await context.close();
});

test('a refused scan shows its plain error and gives the button back', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState(),
    tools: { scan_plugins: [listed([plugin('A')]), { ok: false, error: 'scan already running' }] } });
  await openLibrary(page);
  await until(page, () => document.querySelectorAll('#results .result').length === 1);
  await page.locator('#rescan').click();
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'A scan is already running.');
  assert.equal(await page.locator('#rescan').isDisabled(), false);
  await context.close();
});

test('a suspect plug-in asks before it loads, and loads with force only when confirmed', async () => {
  const suspect = plugin('Risky', { status: 'suspect', suspect: { count: 2, last_at: '2026-03-01T10:15:30Z' } });
  const words = 'Risky was loaded 2 times shortly before the host crashed (last 2026-03-01 10:15). It may be the cause.';
  const { page, context } = await openPage(browser, server.url, { state: windowState(),
    tools: { scan_plugins: listed([suspect, plugin('Risky', { status: 'suspect', manufacturer: 'Other', suspect: {} })]),
      load_plugin: { ok: true, result: {} } } });
  await openLibrary(page);
  await until(page, () => document.querySelectorAll('#results .result').length === 2);
  const row = page.locator('#results .result').first();
  assert.equal(await row.getAttribute('title'), words);
  assert.equal(await row.locator('.suspect').getAttribute('aria-label'), 'May have crashed the host');
  assert.equal(await page.locator('#results .result').nth(1).getAttribute('title'),
    'Risky was loaded 1 time shortly before the host crashed. It may be the cause.');
  await row.click();
  await until(page, () => !document.getElementById('libraryConfirm').hidden);
  assert.equal(await text(page, '#libraryQuestion'), words + ' Load it anyway?');
  assert.equal(await text(page, '#libraryQuestion b'), 'Risky');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'libraryForce');
  assert.deepEqual(await toolCalls(page, 'load_plugin'), []);
  await page.locator('#libraryKeep').click();
  assert.equal(await visible(page, '#libraryConfirm'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  await row.click();
  await page.locator('#libraryForce').click();
  await until(page, () => document.getElementById('library').hidden);
  assert.deepEqual((await toolCalls(page, 'load_plugin')).map((p) => p[1]), [{ slot: 0, plugin_id: suspect.id, force: true }]);
  await context.close();
});

test('a full rack refuses to add and says so', async () => {
  const slots = (n) => Array.from({ length: n }, (_, i) => slot('P' + i));
  const { page, context } = await openPage(browser, server.url, { state: windowState({ chain: { slots: slots(15) } }),
    tools: { scan_plugins: listed([plugin('A')]) } });
  await openLibrary(page);
  await until(page, () => document.querySelectorAll('#results .result').length === 1);
  // The rack fills up while the library is open.
  await setState(page, windowState({ chain: { slots: slots(16) } }));
  await until(page, () => document.getElementById('slotCount').textContent === '16 / 16');
  await page.locator('#results .result').first().click();
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'The rack is full. Remove a plugin first.');
  assert.deepEqual(await toolCalls(page, 'load_plugin'), []);
  await context.close();
});

test('rack presets: hostile names listed as text, the confirm view, a load with its note and a load with lost plug-ins', async () => {
  const hostile = ['<img src=x onerror="window.__pwned=1">', '<script>window.__pwned=2</script>', 'Vocal "Warm" & <b>bold</b>'];
  const { page, context } = await openPage(browser, server.url, { state: windowState({ chain: { slots: [slot('EQ')] } }),
    tools: { list_rack_presets: { ok: true, result: { presets: [...hostile.map((name) => ({ name })), { name: '' }] } },
      load_rack_preset: [{ ok: true, result: {} }, { ok: true, result: { restore_errors: ['slot 1 (Gone): not installed'] } }],
      scan_plugins: listed([]) } });
  await until(page, () => document.getElementById('slotCount').textContent !== '');
  await page.locator('#presetToggle').click();
  await until(page, () => document.querySelectorAll('#presetList button').length === 3);
  assert.equal(await page.locator('#presetToggle').getAttribute('aria-expanded'), 'true');
  assert.equal(await text(page, '#presetHead'), 'Saved racks');
  assert.deepEqual(await page.locator('#presetList button').allTextContents(), hostile);
  assert.equal(await page.locator('#presetList button').first().getAttribute('title'), 'Load ' + hostile[0]);
  assert.equal(await page.locator('#presetMenu img, #presetMenu script, #presetList b').count(), 0);

  await page.locator('#presetList button').nth(2).click();
  assert.equal(await text(page, '#presetQuestion'), 'Load ' + hostile[2] + '? It replaces every plugin in this rack. Undo brings them back.');
  assert.equal(await text(page, '#presetQuestion b'), hostile[2]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'presetLoad');
  await page.locator('#presetCancel').click();
  assert.equal(await visible(page, '#presetChoose'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'presetSave');

  await page.locator('#presetList button').nth(0).click();
  await page.locator('#presetLoad').click();
  await until(page, () => document.getElementById('presetMenu').hidden && !document.getElementById('error').hidden);
  assert.equal(await text(page, '#errorText'), 'Loaded “' + hostile[0] + '”. Undo brings the old chain back.');
  assert.deepEqual((await toolCalls(page, 'load_rack_preset')).map((p) => p[1]), [{ name: hostile[0] }]);

  await page.locator('#presetToggle').click();
  await until(page, () => document.querySelectorAll('#presetList button').length === 3);
  await page.locator('#presetList button').nth(1).click();
  await page.locator('#presetLoad').click();
  await until(page, () => document.getElementById('presetMenu').hidden
    && document.getElementById('errorText').textContent === '1 plugin could not be restored; its slot keeps the settings.');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('rack presets: none saved, a rack that cannot list them, and a refused load', async () => {
  for (const [answer, head] of [[{ ok: true, result: { presets: [] } }, 'No saved racks yet'], [{ ok: false, error: 'boom' }, null]]) {
    const { page, context } = await openPage(browser, server.url, { state: windowState(),
      tools: { list_rack_presets: answer, scan_plugins: listed([]) } });
    await until(page, () => document.getElementById('slotCount').textContent !== '');
    await page.locator('#presetToggle').click();
    await until(page, () => window.__host.calls.some((c) => c.name === 'call' && c.params[0] === 'list_rack_presets'));
    if (head) await until(page, (h) => document.getElementById('presetHead').textContent === h && !document.getElementById('presetHead').hidden, head);
    else await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await visible(page, '#presetHead'), head !== null);
    assert.equal(await visible(page, '#presetSave'), true);
    assert.equal(await visible(page, '#error'), false);
    await page.keyboard.press('Escape');
    await until(page, () => document.getElementById('presetMenu').hidden);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'presetToggle');
    await context.close();
  }
  const { page, context } = await openPage(browser, server.url, { state: windowState(),
    tools: { list_rack_presets: { ok: true, result: { presets: [{ name: 'Gone' }] } },
      load_rack_preset: { ok: false, error: 'rack preset not found: Gone' }, scan_plugins: listed([]) } });
  await until(page, () => document.getElementById('slotCount').textContent !== '');
  await page.locator('#presetToggle').click();
  await until(page, () => document.querySelectorAll('#presetList button').length === 1);
  await page.locator('#presetList button').click();
  await page.locator('#presetLoad').click();
  await until(page, () => document.getElementById('errorText').textContent === 'That preset could not be found.');
  assert.equal(await visible(page, '#presetChoose'), true);
  assert.equal(await visible(page, '#presetMenu'), true);
  await context.close();
});

test('a click outside the preset menu closes it; a click in it or on its toggle does not', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState({ chain: { slots: [slot('EQ')] } }),
    tools: { list_rack_presets: { ok: true, result: { presets: [{ name: 'Warm' }] } }, scan_plugins: listed([]) } });
  await until(page, () => document.getElementById('slotCount').textContent !== '');
  const open = async () => {
    await page.locator('#presetToggle').click();
    await until(page, () => document.querySelectorAll('#presetList button').length === 1);
  };
  await open();
  await page.locator('#presetHead').click();
  await page.locator('#presetList button').click();
  assert.equal(await visible(page, '#presetConfirm'), true);
  assert.equal(await visible(page, '#presetMenu'), true);
  for (const outside of ['#messages', '#outputCard h3', '.bar .brand']) {
    if (!(await visible(page, '#presetMenu'))) await open();
    await page.locator(outside).first().click({ position: { x: 5, y: 5 } });
    await until(page, () => document.getElementById('presetMenu').hidden);
    assert.equal(await page.locator('#presetToggle').getAttribute('aria-expanded'), 'false', outside);
  }
  await open();
  await page.locator('#presetToggle').click();
  await until(page, () => document.getElementById('presetMenu').hidden);
  assert.deepEqual(await calls(page, 'call').then((all) => all.filter((c) => c.params[0] === 'load_rack_preset')), []);
  await context.close();
});

test('saving: a name is needed, an existing name offers Overwrite, other refusals stay in the panel', async () => {
  const { page, context } = await openPage(browser, server.url, { state: windowState({ chain: { slots: [slot('EQ')] } }),
    tools: { list_rack_presets: { ok: true, result: { presets: [] } }, scan_plugins: listed([]),
      save_rack_preset: [{ ok: false, error: 'rack preset "Mine" already exists; pass overwrite: true' }, { ok: true, result: {} },
        { ok: false, error: 'disk full' }] } });
  await until(page, () => document.getElementById('slotCount').textContent !== '');
  await page.locator('#presetToggle').click();
  await page.locator('#presetSave').click();
  assert.equal(await visible(page, '#presetMenu'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'saveName');
  await page.locator('#save').click();
  assert.equal(await text(page, '#saveError'), 'Give the preset a name first.');
  assert.deepEqual(await toolCalls(page, 'save_rack_preset'), []);

  await page.locator('#saveName').fill('  Mine ');
  await page.locator('#saveName').press('Enter');
  await until(page, () => !document.getElementById('overwrite').hidden);
  assert.equal(await text(page, '#saveError'), 'A preset called “Mine” already exists.');
  await page.locator('#overwrite').click();
  await until(page, () => document.getElementById('savePanel').hidden);
  assert.deepEqual((await toolCalls(page, 'save_rack_preset')).map((p) => p[1]),
    [{ name: 'Mine', overwrite: false }, { name: 'Mine', overwrite: true }]);
  assert.equal(await page.locator('#saveName').inputValue(), '');
  assert.equal(await visible(page, '#error'), false);

  await page.locator('#presetToggle').click();
  await page.locator('#presetSave').click();
  await page.locator('#saveName').fill('Other');
  await page.locator('#save').click();
  await until(page, () => document.getElementById('saveError').textContent === 'The preset could not be saved.');
  assert.equal(await visible(page, '#overwrite'), false);
  assert.equal(await visible(page, '#savePanel'), true);
  await page.locator('#saveName').type('x');
  assert.equal(await visible(page, '#saveError'), false);
  await context.close();
});

test('hostile plug-in names and makers are shown as text, in the rows and in the suspect question', async () => {
  const name = '<img src=x onerror="window.__pwned=1">';
  const maker = '<script>window.__pwned=2</script>';
  const { page, context } = await openPage(browser, server.url, { state: windowState(),
    tools: { scan_plugins: listed([plugin(name, { manufacturer: maker, status: 'suspect', suspect: { count: 1 } })]) } });
  await openLibrary(page);
  await until(page, () => document.querySelectorAll('#results .result').length === 1);
  const row = page.locator('#results .result').first();
  assert.equal(await row.locator('.rname').textContent(), name);
  assert.equal(await row.locator('.rmaker').textContent(), maker);
  await row.click();
  await until(page, () => !document.getElementById('libraryConfirm').hidden);
  assert.equal(await text(page, '#libraryQuestion b'), name);
  assert.equal(await page.locator('#library img, #library script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});
