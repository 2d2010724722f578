// The chain: one row per slot with its switches, its tray of moves and what the assistant
// changed in it, and the glow that marks a slot the assistant just changed.
import { arr, clamp, num, obj, str } from './values.js';
import { $, el, reducedMotion, setAttr, setDisabled, setLabel, setText, setTitle, show } from './dom.js';
import { activityOf, categoryOf, chainOf, chatOf, messagesOf, noteScan, setTrayKey, state, trayKey } from './state.js';
import { changeDelta, movedValue } from './words.js';
import { editorCall, poll, tool } from './bridge.js';
import { refocus } from './overlay.js';
import { planOf } from './thread.js';
import { animate, wake } from './frame.js';

const TYPE_WORDS = new Map([['eq', 'EQ'], ['dynamics', 'Compressor'], ['limiter', 'Limiter'], ['de-esser', 'De-esser'],
  ['saturation', 'Saturation'], ['reverb', 'Reverb'], ['delay', 'Delay']]);
const EFFECT_WORDS = new Map([['eq', 'Tone shaped'], ['dynamics', 'Dynamics adjusted'], ['limiter', 'Limiting adjusted'],
  ['de-esser', 'De-essing adjusted'], ['reverb', 'Reverb adjusted'], ['delay', 'Delay adjusted'], ['saturation', 'Saturation adjusted']]);

const rows = new Map();
let trayOpener = null;
const glowing = new Set();
const GLOW_MS = 1700;

const POWER_ICON = 'M7 2v5M4.2 3.8a4.5 4.5 0 1 0 5.6 0';
function icon(path) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 14 14');
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', path);
  svg.appendChild(p);
  return svg;
}

function makeRow(key) {
  const row = { key: key, index: 0, slot: {}, open: false, glowStart: 0 };
  const node = el('li', 'slot');
  row.node = node;
  row.glow = node.appendChild(el('div', 'glow'));
  const main = node.appendChild(el('div', 'main'));
  row.badge = main.appendChild(el('span', 'badge'));
  row.num = row.badge.appendChild(el('span', 'n'));
  row.halo = row.badge.appendChild(el('span', 'halo'));
  const text = main.appendChild(el('div', 'text'));
  const line = text.appendChild(el('div', 'pline'));
  row.name = line.appendChild(el('div', 'pname'));
  row.maker = line.appendChild(el('div', 'maker'));
  const meta = text.appendChild(el('div', 'meta'));
  row.type = meta.appendChild(el('span', 'type'));
  row.ai = meta.appendChild(el('span', 'ailine'));
  row.preset = meta.appendChild(el('span', 'preset'));
  row.edited = meta.appendChild(el('span', 'edited'));
  row.chip = meta.appendChild(el('span', 'chip'));
  const actions = main.appendChild(el('div', 'actions'));
  row.power = actions.appendChild(el('button', 'power'));
  row.power.type = 'button';
  row.power.appendChild(icon(POWER_ICON));
  row.window = actions.appendChild(el('button', 'window'));
  row.window.type = 'button';
  row.more = actions.appendChild(el('button', 'more', '\u22ef'));
  row.more.type = 'button';
  row.more.setAttribute('aria-expanded', 'false');
  row.tray = node.appendChild(el('div', 'tray'));
  row.tray.hidden = true;
  row.earlier = row.tray.appendChild(el('button', 'earlier', '\u2190 Earlier'));
  row.earlier.title = 'Move earlier in the chain';
  row.later = row.tray.appendChild(el('button', 'later', 'Later \u2192'));
  row.later.title = 'Move later in the chain';
  row.loadAnyway = row.tray.appendChild(el('button', 'load-anyway', 'Load anyway'));
  row.remove = row.tray.appendChild(el('button', 'remove', '\u00d7 Remove'));
  for (const b of [row.earlier, row.later, row.loadAnyway, row.remove]) b.type = 'button';

  row.power.addEventListener('click', async () => {
    await tool('chain_edit', { bypass: { slot: row.index, bypassed: !row.slot.bypassed } });
    await poll();
  });
  row.window.addEventListener('click', () => editorCall(row.open ? 'closeEditor' : 'openEditor', row.index));
  row.more.addEventListener('click', (event) => {
    event.stopPropagation();
    if (trayKey === row.key) closeTray(true); else openTray(row);
  });
  row.tray.addEventListener('click', (event) => event.stopPropagation());
  const move = async (to) => {
    const count = arr(chainOf(state).slots).length;
    if (to < 0 || to >= count) return;
    const from = row.index;
    closeTray(true);
    await tool('chain_edit', { move: { from: from, to: to } });
    await poll();
  };
  row.earlier.addEventListener('click', () => move(row.index - 1));
  row.later.addEventListener('click', () => move(row.index + 1));
  row.remove.addEventListener('click', async () => {
    const index = row.index;
    closeTray(false);
    $('add').focus();
    await tool('chain_edit', { unload_slot: index });
    await poll();
  });
  row.loadAnyway.addEventListener('click', async () => {
    const index = row.index;
    closeTray(false);
    await tool('load_held_slot', { slot: index });
    await poll();
  });
  return row;
}

function openTray(row) {
  closeTray(false);
  setTrayKey(row.key);
  trayOpener = row.more;
  row.tray.hidden = false;
  row.more.setAttribute('aria-expanded', 'true');
  updateTray(row);
  const first = [row.earlier, row.later, row.remove].find((b) => !b.disabled && !b.hidden);
  if (first) first.focus();
}
export function closeTray(focusBack) {
  const row = trayKey ? rows.get(trayKey) : null;
  const opener = trayOpener;
  setTrayKey(null);
  trayOpener = null;
  if (!row) return;
  row.tray.hidden = true;
  row.more.setAttribute('aria-expanded', 'false');
  if (focusBack && opener) refocus(opener);
}
/** A click outside the open tray's row closes the tray. */
export function closeTrayOutside(target) {
  if (trayKey) {
    const row = rows.get(trayKey);
    if (row && !row.node.contains(target)) closeTray(false);
  }
}
function updateTray(row) {
  const count = arr(chainOf(state).slots).length;
  setDisabled(row.earlier, row.index <= 0);
  setDisabled(row.later, row.index >= count - 1);
}

export function renderChain() {
  noteScan();
  const chain = chainOf(state);
  const slots = arr(chain.slots).map((s) => obj(s) || {});
  const limit = num(state && state.max_slots) ? state.max_slots : 16;
  const uids = arr(state && state.slot_uids);
  const open = new Set(arr(state && state.open_editors).map((id) => String(id)));
  const available = !!chatOf(state).available;
  show($('empty'), slots.length === 0);
  show($('slots'), slots.length > 0);
  setText($('emptyText'), available ? 'Add a plugin, or ask Halvardin for a starting point.' : 'Add a plugin to get started.');
  setText($('slotCount'), slots.length + ' / ' + limit);
  setDisabled($('add'), slots.length >= limit);

  const marks = aiMarks(slots);
  const list = $('slots');
  const seen = new Set();
  slots.forEach((slot, index) => {
    const uid = uids[index];
    let key = uid !== undefined && uid !== null ? 'uid:' + uid : 'slot:' + index;
    if (seen.has(key)) key = 'slot:' + index;
    seen.add(key);
    let row = rows.get(key);
    if (!row) {
      row = makeRow(key);
      rows.set(key, row);
    }
    if (list.children[index] !== row.node) list.insertBefore(row.node, list.children[index] || null);
    row.index = index;
    row.slot = slot;
    row.uid = uid;
    row.open = uid !== undefined && uid !== null && open.has(String(uid));
    drawRow(row, marks.get(index));
  });
  for (const [key, row] of [...rows]) {
    if (seen.has(key)) continue;
    if (trayKey === key) { setTrayKey(null); trayOpener = null; }
    glowing.delete(row);
    row.node.remove();
    rows.delete(key);
  }
  if (trayKey && rows.has(trayKey)) updateTray(rows.get(trayKey));
}

function drawRow(row, mark) {
  const s = row.slot;
  const name = str(s.name);
  const maker = str(s.manufacturer);
  const missing = !!(s.missing || s.held);
  const failed = !missing && !!s.error;
  const cls = row.node.classList;
  cls.toggle('bypassed', !!s.bypassed);
  cls.toggle('editing', row.open);
  cls.toggle('missing', missing);
  cls.toggle('failed', failed);
  setText(row.num, missing || failed ? '!' : String(row.index + 1));
  setText(row.name, name || 'Unknown plugin');
  setTitle(row.name, maker ? (name || 'Unknown plugin') + ' \u00b7 ' + maker : (name || 'Unknown plugin'));
  setText(row.maker, maker);
  setTitle(row.maker, maker);
  const type = TYPE_WORDS.get(categoryOf(s)) || '';
  setText(row.type, type);
  show(row.type, type !== '');

  let preset = '';
  if (missing) preset = str(s.error) || 'Plugin not installed';
  else if (failed) preset = str(s.error);
  else {
    preset = str(s.preset);
    if (preset.toLowerCase() === 'default') preset = '';
  }
  setText(row.preset, preset);
  show(row.preset, preset !== '');
  const edited = !missing && !failed && !!s.preset_edited;
  setTitle(row.preset, missing || failed ? str(s.error) : preset + (edited ? ' \u00b7 edited' : ''));

  const aiShown = !!mark && !missing && !failed;
  if (aiShown) {
    setText(row.ai, mark.value || mark.words);
    const said = [mark.value, mark.exact].filter((t) => t !== '').join(' \u00b7 ');
    setTitle(row.ai, 'Halvardin changed this in ' + (mark.latest ? 'its latest turn: ' : 'an earlier turn: ')
      + mark.words + (said ? ' \u00b7 ' + said : ''));
  }
  show(row.ai, aiShown);
  cls.toggle('ai-changed', aiShown && mark.latest);
  setText(row.edited, preset !== '' ? ' \u00b7 edited' : 'Edited');
  show(row.edited, edited && !aiShown);

  let chip = '';
  if (failed) chip = 'Error';
  else if (s.bypassed) chip = 'Bypassed';
  else if (row.open && !missing) chip = 'Window open';
  setText(row.chip, chip);
  show(row.chip, chip !== '');
  row.chip.classList.toggle('bad', failed || (missing && chip !== ''));
  row.chip.classList.toggle('warm', chip === 'Window open');

  show(row.loadAnyway, !!s.held);
  setDisabled(row.power, missing);
  setAttr(row.power, 'aria-pressed', s.bypassed ? 'true' : 'false');
  const powerText = (s.bypassed ? 'Enable ' : 'Bypass ') + (name || 'plugin');
  setLabel(row.power, powerText);
  setTitle(row.power, powerText);
  setText(row.window, row.open ? '\u00d7' : '\u2197');
  setDisabled(row.window, missing);
  const windowText = (row.open ? 'Close the window of ' : 'Open the window of ') + (name || 'this plugin');
  setLabel(row.window, windowText);
  setTitle(row.window, windowText);
  setLabel(row.more, 'Actions for ' + (name || 'plugin'));
}

// Which slots the assistant changed, and how, from the activity and the conversation.
function aiMarks(slots) {
  const marks = new Map();
  const activity = activityOf(state);
  if (activity.length === 0 || activity[activity.length - 1].source !== 'ai') return marks;
  let userTime = 0;
  for (const entry of activity) if (entry.source !== 'ai' && num(entry.at_ms) && entry.at_ms > userTime) userTime = entry.at_ms;
  const messages = messagesOf(state);
  let latest = true;
  for (let i = messages.length - 1; i >= 0; --i) {
    const message = messages[i];
    if (message.role === 'user') { latest = false; continue; }
    const list = arr(message.changes).filter((c) => obj(c));
    if (list.length === 0) continue;
    if (!latest && num(message.ts) && message.ts < userTime) break;
    const groups = new Map();
    let reshaped = false;
    for (const change of list) {
      if (change.kind === 'slot_added' || change.kind === 'slot_removed' || change.kind === 'slot_moved') reshaped = true;
      if (change.kind === 'slot_removed') continue;
      const slot = change.kind === 'slot_moved' ? change.to : change.slot;
      if (!Number.isInteger(slot)) continue;
      if (!groups.has(slot)) groups.set(slot, []);
      groups.get(slot).push(change);
    }
    const plan = planOfTurn(messages, i);
    for (const [slot, changes] of groups) {
      if (marks.has(slot)) continue;
      const params = changes.filter((c) => c.kind === 'param');
      let exact;
      if (params.length === 1) exact = str(params[0].param) + ' ' + (changeDelta(params[0].from, params[0].to) || str(params[0].to));
      else if (params.length > 1) exact = params.length + ' settings';
      else exact = changes[0].kind === 'slot_added' ? 'Added' : 'Changed';
      const chainSlot = slots[slot] || {};
      const planned = plan ? plan.slots.find((p) => p.plugin === str(chainSlot.name)) : null;
      marks.set(slot, {
        words: slotEffect(planned, chainSlot),
        exact: (planned && planned.intent ? planned.intent + ' \u00b7 ' : '') + exact,
        value: movedValue(params),
        latest: latest,
      });
    }
    if (reshaped) break;
    latest = false;
  }
  return marks;
}
function planOfTurn(messages, from) {
  for (let i = from; i >= 0; --i) {
    const message = messages[i];
    if (message.role === 'user') return null;
    if (message.role !== 'tool') {
      const plan = planOf(message.text);
      if (plan) return plan;
    }
  }
  return null;
}
function slotEffect(planned, slot) {
  if (planned && planned.intent) {
    const first = planned.intent.split(/[,;]/)[0].trim();
    if (first !== '' && first.length <= 18) return first[0].toUpperCase() + first.slice(1);
    if (first.length > 18 && /room|reverb|space/i.test(first) && /short/i.test(first)) return /dark/i.test(first) ? 'Short dark room' : 'Short room';
  }
  return EFFECT_WORDS.get(categoryOf(slot)) || 'Adjusted';
}

/** The row of the slot an entry of the assistant's activity names glows for a moment. */
export function glowSlotOf(entry) {
  let row = null;
  if (entry.uid !== undefined && entry.uid !== null) row = rows.get('uid:' + entry.uid) || null;
  if (!row && Number.isInteger(entry.slot) && entry.slot >= 0) row = [...rows.values()].find((r) => r.index === entry.slot) || null;
  if (row) {
    row.glowStart = performance.now();
    glowing.add(row);
    wake();
  }
}
function stepGlows(now) {
  for (const row of [...glowing]) {
    const age = clamp((now - row.glowStart) / GLOW_MS, 0, 1);
    if (age >= 1) {
      row.glow.style.opacity = '0';
      row.halo.style.opacity = '0';
      glowing.delete(row);
      continue;
    }
    row.glow.style.opacity = String(reducedMotion() ? 0.5 : Math.min(1, 1.5 * (1 - age)));
    row.halo.style.opacity = String(0.8 * (1 - age));
    row.halo.style.transform = 'scale(' + (1 + 1.15 * age) + ')';
  }
  return glowing.size > 0;
}

export function wireChain() {
  animate((dt, now) => stepGlows(now));
}
