// The plug-ins this computer has, loaded as the rack's scan lists them, and the library drawer
// that searches them and adds one to the chain.
import { arr, num, obj, str } from './values.js';
import { $, el, setText, show } from './dom.js';
import { askRender, chainOf, noteScanStarted, pluginRows, pluginsLoaded, pluginsRev, scanReported, setPlugins, state } from './state.js';
import { showError } from './toast.js';
import { native, poll, tool } from './bridge.js';
import { closeOverlay, openOverlay } from './overlay.js';

let pluginsLoading = false;

function collapsePlugins(list) {
  const usable = (p) => !p.status || p.status === 'ok' || p.status === 'suspect';
  const folded = new Map();
  for (const p of list) {
    const key = str(p.manufacturer).toLowerCase() + '\n' + str(p.name).toLowerCase();
    const held = folded.get(key);
    if (!held) { folded.set(key, p); continue; }
    if (usable(p) && !usable(held)) folded.set(key, p);
    else if (usable(p) === usable(held) && held.status === 'suspect' && p.status !== 'suspect') folded.set(key, p);
  }
  return [...folded.values()].sort((a, b) => str(a.name).localeCompare(str(b.name), undefined, { sensitivity: 'base' }));
}
export async function loadPlugins() {
  if (pluginsLoading) return;
  pluginsLoading = true;
  try {
    const first = await tool('scan_plugins', {});
    if (!first) return;
    const list = arr(first.plugins).filter((p) => obj(p));
    let next = first.next_offset;
    for (let page = 0; page < 100 && Number.isInteger(next) && next > 0; ++page) {
      const more = await native('call', 'scan_plugins', { offset: next, limit: 200 });
      if (!obj(more) || more.ok !== true || !obj(more.result)) break;
      list.push(...arr(more.result.plugins).filter((p) => obj(p)));
      next = more.result.next_offset;
    }
    setPlugins(list, collapsePlugins(list));
    if (state) askRender('chain', 'chat');
    renderChips();
    if (state) renderLibrary();
    tryAutoScan();
  } finally {
    pluginsLoading = false;
  }
}

// ---------------------------------------------------------------- the library drawer
const GROUPS = [['all', 'All'], ['eq', 'EQ'], ['dynamics', 'Dynamics'], ['space', 'Reverb / Delay'],
  ['saturation', 'Saturation'], ['other', 'Other']];
const UNUSABLE_WORDS = new Map([['blacklisted', 'crashed while it was scanned'], ['quarantined', 'blocked by macOS'],
  ['timeout', 'did not answer the scan'], ['missing', 'no longer installed']]);
const LIBRARY_PAGE = 60;
let category = 'all';
let matches = [];
let builtRows = 0;
let resultsSignature = '';
let suspectWaiting = null;
let autoScanTried = false;
let libraryAdding = false;

const usablePlugin = (p) => !p.status || p.status === 'ok' || p.status === 'suspect';
function groupOf(p) {
  const guess = str(p.category_guess).toLowerCase();
  if (guess === 'eq' || guess === 'saturation') return guess;
  if (guess === 'dynamics' || guess === 'limiter' || guess === 'de-esser') return 'dynamics';
  if (guess === 'reverb' || guess === 'delay') return 'space';
  return 'other';
}
// The sentence that asks before a plug-in that may have crashed the host; the name apart, so it can be bold.
function suspectRest(p) {
  const suspect = obj(p.suspect) || {};
  const count = num(suspect.count) ? suspect.count : 1;
  let text = ' was loaded ' + count + (count === 1 ? ' time' : ' times') + ' shortly before the host crashed';
  const last = str(suspect.last_at);
  if (last !== '') text += ' (last ' + last.replace('T', ' ').slice(0, 16) + ')';
  return text + '. It may be the cause.';
}
const suspectWords = (p) => str(p.name) + suspectRest(p);
function scanText() {
  const scan = obj(state && state.scan) || {};
  const total = num(scan.total) && scan.total > 0 ? scan.total : '?';
  return (num(scan.done) ? scan.done : 0) + ' / ' + total;
}
const knowsAnyPlugin = () => pluginsLoaded && pluginRows.length > 0;

export function renderLibrary() {
  const scanning = scanReported(state);
  const rescan = $('rescan');
  setText(rescan, knowsAnyPlugin() ? 'Rescan' : 'Scan');
  if (scanning) rescan.disabled = true;
  else if (!scanStarting) rescan.disabled = false;
  const bar = $('scanBar');
  show(bar, scanning);
  if (scanning) {
    const scan = obj(state.scan) || {};
    const fill = num(scan.total) && scan.total > 0 ? Math.min(100, 100 * (num(scan.done) ? scan.done : 0) / scan.total) : 8;
    $('scanFill').style.width = fill + '%';
    setText($('scanline'), 'Scanning ' + scanText());
  } else {
    setText($('scanline'), !pluginsLoaded ? 'Reading your plugins\u2026'
      : pluginRows.length === 0 ? 'No plugins yet' : pluginRows.length + ' plugins');
  }
  if (!$('library').hidden) renderResults();
}

function renderChips() {
  const present = new Set(pluginRows.map(groupOf));
  if (category !== 'all' && !present.has(category)) category = 'all';
  const cats = $('cats');
  cats.textContent = '';
  for (const [key, label] of GROUPS) {
    if (key !== 'all' && !present.has(key)) continue;
    const chip = cats.appendChild(el('button', '', label));
    chip.type = 'button';
    chip.dataset.group = key;
    chip.setAttribute('aria-pressed', key === category ? 'true' : 'false');
    chip.addEventListener('click', () => { category = key; renderChips(); renderResults(); });
  }
  show(cats, present.size >= 2);
}

function renderResults() {
  const search = $('search').value.trim().toLowerCase();
  const scanning = scanReported(state);
  const signature = [pluginsRev, pluginsLoaded, scanning ? scanText() : '', category, search].join('|');
  if (signature === resultsSignature) return;
  resultsSignature = signature;
  matches = pluginRows.filter((p) => (category === 'all' || groupOf(p) === category)
    && (str(p.name) + ' ' + str(p.manufacturer)).toLowerCase().includes(search));
  const list = $('results');
  list.textContent = '';
  list.scrollTop = 0;
  builtRows = 0;
  if (matches.length === 0) {
    let line;
    if (scanning && !knowsAnyPlugin()) line = 'Scanning your plugins\u2026 ' + scanText();
    else if (!pluginsLoaded) line = 'Reading your plugins\u2026';
    else if (pluginRows.length === 0) line = 'No plugins found. Choose Scan to look again.';
    else line = 'Nothing matches that. Try another plugin or maker.';
    list.appendChild(el('p', 'nothing', line));
  } else {
    buildMoreResults();
  }
  setText($('libraryFoot'), matches.length === 0 ? 'VST3' : matches.length + (matches.length === 1 ? ' plugin' : ' plugins'));
}

function buildMoreResults() {
  const list = $('results');
  const end = Math.min(matches.length, builtRows + LIBRARY_PAGE);
  for (; builtRows < end; ++builtRows) list.appendChild(resultRow(matches[builtRows]));
}

function resultRow(p) {
  const name = str(p.name);
  const usable = usablePlugin(p);
  const button = el('button', 'result');
  button.type = 'button';
  button.plugin = p;
  const text = button.appendChild(el('span', 'rtext'));
  text.appendChild(el('span', 'rname', name));
  let maker = str(p.manufacturer) || 'Unknown maker';
  if (!usable) maker += ' \u00b7 ' + (UNUSABLE_WORDS.get(str(p.status)) || 'cannot be loaded');
  text.appendChild(el('span', 'rmaker', maker));
  if (p.status === 'suspect') {
    const mark = button.appendChild(el('span', 'suspect', '!'));
    mark.setAttribute('aria-label', 'May have crashed the host');
    mark.title = 'May have crashed the host';
  } else {
    button.appendChild(el('span'));
  }
  button.appendChild(el('span', 'format', str(p.format) || 'VST3'));
  button.appendChild(el('span', 'plus', '+'));
  button.disabled = !usable;
  button.title = !usable ? name + ' cannot be loaded' : p.status === 'suspect' ? suspectWords(p) : 'Add ' + name + ' to the chain';
  button.addEventListener('click', () => addPlugin(p, false, button));
  return button;
}

function hideSuspectQuestion() {
  suspectWaiting = null;
  show($('libraryConfirm'), false);
}

async function addPlugin(p, force, button) {
  if (libraryAdding) return;
  const slots = arr(chainOf(state).slots).length;
  const limit = num(state && state.max_slots) ? state.max_slots : 16;
  if (slots >= limit) {
    showError('The rack is full. Remove a plugin first.');
    return;
  }
  if (p.status === 'suspect' && !force) {
    suspectWaiting = { plugin: p, button: button };
    const question = $('libraryQuestion');
    question.textContent = '';
    question.appendChild(el('b', '', str(p.name)));
    question.appendChild(document.createTextNode(suspectRest(p) + ' Load it anyway?'));
    show($('libraryConfirm'), true);
    $('libraryForce').focus();
    return;
  }
  hideSuspectQuestion();
  libraryAdding = true;
  if (button) button.disabled = true;
  try {
    const args = { slot: slots, plugin_id: str(p.id) };
    if (force) args.force = true;
    const result = await tool('load_plugin', args);
    if (result) {
      $('search').value = '';
      closeOverlay();
    }
  } finally {
    libraryAdding = false;
    if (button && document.contains(button)) button.disabled = !usablePlugin(p);
    await poll();
  }
}

function addFirstMatch() {
  const first = matches.find((p) => usablePlugin(p));
  if (!first) {
    showError('Nothing to add. Try another search.');
    return;
  }
  const button = [...$('results').querySelectorAll('.result')].find((b) => b.plugin === first) || null;
  addPlugin(first, false, button);
}

let scanStarting = false;
async function startScan() {
  const button = $('rescan');
  button.disabled = true;
  scanStarting = true;
  try {
    const result = await tool('scan_plugins', { rescan: true });
    if (result) {
      // The list reloads when the scan the next polls report has ended.
      noteScanStarted();
      await poll();
    } else {
      button.disabled = false;
    }
  } finally {
    scanStarting = false;
  }
}

// A computer without plug-ins is scanned once per page when the library first opens, never in a loop.
function tryAutoScan() {
  if (autoScanTried || $('library').hidden || !pluginsLoaded || pluginRows.length > 0 || scanReported(state)) return;
  autoScanTried = true;
  startScan();
}

function openLibrary() {
  openOverlay('library', 'search');
  hideSuspectQuestion();
  resultsSignature = '';
  renderChips();
  renderLibrary();
  renderResults();
  tryAutoScan();
}

export function wireLibrary() {
  $('libraryClose').addEventListener('click', closeOverlay);
  $('add').addEventListener('click', openLibrary);
  $('search').addEventListener('input', () => { hideSuspectQuestion(); renderResults(); });
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) { event.preventDefault(); addFirstMatch(); }
  });
  $('rescan').addEventListener('click', startScan);
  $('results').addEventListener('scroll', () => {
    const list = $('results');
    if (builtRows < matches.length && list.scrollHeight - list.scrollTop - list.clientHeight < 240) buildMoreResults();
  });
  $('libraryForce').addEventListener('click', () => {
    const waiting = suspectWaiting;
    if (waiting) addPlugin(waiting.plugin, true, waiting.button);
  });
  $('libraryKeep').addEventListener('click', () => { hideSuspectQuestion(); $('search').focus(); });
}
