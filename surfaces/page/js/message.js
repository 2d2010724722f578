// One message of the conversation: its text, its plan, what was measured, its tone bars and
// the table of what it changed, each part written once per change of what it shows.
import { arr, num, obj, str } from './values.js';
import { el, setText } from './dom.js';
import { chainOf, state } from './state.js';
import { changeDelta, plainLabel, signed } from './words.js';
import { isRackNote, keyOf, planOf, roleOf } from './thread.js';

export function drawMessage(node, message, index, messages, context) {
  const role = roleOf(message);
  const record = node.record;
  const who = node.querySelector(':scope > .who');
  setText(who, role === 'user' ? '' : 'Halvardin');
  const laterUser = context.lastUserAt > index;
  node.classList.toggle('earlier', laterUser);
  node.classList.toggle('newest', role === 'ai' && !laterUser && !messages.slice(index + 1).some((m) => roleOf(m) === 'ai'));
  const body = bodyOf(node);

  if (role === 'user') {
    writeOnce(record, 'body', str(message.text), () => body.replaceChildren(document.createTextNode(str(message.text))));
    return;
  }
  if (isRackNote(message)) {
    node.classList.add('note');
    writeOnce(record, 'body', str(message.text), () => body.replaceChildren(document.createTextNode(str(message.text))));
    return;
  }
  if (role === 'tool') {
    const intent = context.intents.has(index) ? context.intents.get(index) : null;
    const text = plainLabel(message.text);
    writeOnce(record, 'body', (intent === null ? '' : intent) + '\n' + text, () => {
      body.replaceChildren();
      if (intent !== null && intent !== '') body.appendChild(el('span', 'intent', '\u201c' + intent + '\u201d \u00b7 '));
      body.appendChild(document.createTextNode(text));
    });
    node.classList.toggle('newest-line', context.busy && !!context.group && context.group.end === index);
    return;
  }

  const plan = planOf(message.text);
  if (plan) writeOnce(record, 'body', 'plan:' + str(message.text), () => writePlan(body, plan));
  else writeOnce(record, 'body', 'spoken:' + str(message.text), () => writeSpoken(body, str(message.text)));
  node.dataset.answer = keyOf(message, index) + ':' + str(message.text).length;

  const turnEnd = messages.findIndex((m, i) => i > index && roleOf(m) === 'user');
  const turnLast = turnEnd < 0 ? messages.length : turnEnd;
  const laterAnswer = messages.slice(index + 1, turnLast).some((m) => roleOf(m) === 'ai' && !planOf(m.text));
  const folded = !!plan && (laterUser || !context.busy) && laterAnswer;
  foldPlan(node, body, folded, plan);
  node.classList.toggle('stepped', !laterUser && !folded && messages.slice(index + 1).some((m) => roleOf(m) === 'ai'));

  drawMeasured(node, message);
  drawTone(node, message);
  drawChanges(node, message);
}
// The child of node that matches selector; when there is none, make() is placed right after
// the first of the anchors node has, or after its body.
function partOf(node, selector, make, anchors) {
  let part = node.querySelector(':scope > ' + selector);
  if (!part) {
    part = make();
    const after = anchors.map((a) => node.querySelector(':scope > ' + a)).find(Boolean) || bodyOf(node);
    after.after(part);
  }
  return part;
}
function bodyOf(node) {
  return node.querySelector(':scope > .body') || node.querySelector(':scope > details > .body');
}
function writeOnce(record, part, text, write) {
  if (record[part] === text) return;
  record[part] = text;
  write();
}
function foldPlan(node, body, folded, plan) {
  const fold = node.querySelector(':scope > details.plan-fold');
  if (folded && !fold) {
    const details = el('details', 'plan-fold');
    details.appendChild(el('summary', '', 'Plan \u00b7 ' + plan.slots.length + ' steps'));
    node.insertBefore(details, body);
    details.appendChild(body);
  } else if (!folded && fold) {
    node.insertBefore(body, fold);
    fold.remove();
  } else if (folded && fold) {
    setText(fold.querySelector('summary'), 'Plan \u00b7 ' + plan.slots.length + ' steps');
  }
}

function cleanSpoken(text) {
  return text.replace(/\*\*/g, '').replace(/^[ \t]{0,3}#{1,6}[ \t]+/gm, '').replace(/`/g, '').replace(/\n{3,}/g, '\n\n').trim();
}
function spoken(text) {
  const clean = cleanSpoken(text);
  let lead = '';
  let rest = '';
  const blank = /\n[ \t]*\n/.exec(clean);
  if (blank) {
    lead = clean.slice(0, blank.index);
    rest = clean.slice(blank.index).replace(/^\s+/, '');
  } else {
    const end = /[.!?](?=\s)/.exec(clean);
    if (end && end.index > 0) {
      lead = clean.slice(0, end.index + 1);
      rest = clean.slice(end.index + 1).replace(/^\s+/, '');
    }
  }
  if (lead.trim() === '' || lead.length > 170 || rest === '') return { lead: '', rest: clean };
  return { lead: lead, rest: rest };
}
function writeSpoken(body, text) {
  const parts = spoken(text);
  body.replaceChildren();
  if (parts.lead) {
    body.appendChild(el('span', 'lead', parts.lead));
    body.appendChild(document.createTextNode('\n'));
  }
  body.appendChild(document.createTextNode(parts.rest));
}
function writePlan(body, plan) {
  body.replaceChildren();
  body.appendChild(el('span', 'plan-head', 'Plan: ' + plan.target));
  plan.slots.forEach((slot, i) => {
    const line = el('span', 'plan-line');
    line.appendChild(document.createTextNode((i + 1) + '. '));
    line.appendChild(el('b', '', slot.plugin));
    if (slot.role) line.appendChild(el('span', 'role', ' ' + slot.role));
    if (slot.intent) line.appendChild(document.createTextNode(' \u2013 ' + slot.intent));
    body.appendChild(line);
  });
}

const BANDS = [['sub', 'sub', 'sub'], ['low', 'lows', 'low'], ['low_mid', 'low-mids', 'lo-mid'], ['mid', 'mids', 'mid'],
  ['presence', 'presence', 'pres'], ['brilliance', 'brilliance', 'brill'], ['air', 'air', 'air']];
function toneOf(message) {
  const measured = obj(message.measured);
  const tone = measured && obj(measured.tone_db);
  if (!tone || message.verification === 'unverified' || message.verification === 'partial') return null;
  return BANDS.some(([key]) => num(tone[key])) ? tone : null;
}
function drawMeasured(node, message) {
  const measured = obj(message.measured) || {};
  const tone = toneOf(message);
  const nb = (t) => t.replace(/ /g, '\u00a0');
  const moves = [];
  const bands = obj(measured.tone_db) || {};
  if (!tone) for (const [key, word] of BANDS) if (num(bands[key])) moves.push(nb(word + ' ' + signed(bands[key], 1) + ' dB'));
  for (const [key, word] of [['level_db', 'level'], ['output_crest_db', 'dynamics (crest)'], ['output_width_db', 'width']]) {
    if (num(measured[key])) moves.push(nb(word + ' ' + signed(measured[key], 1) + ' dB'));
  }
  let label = '';
  const items = [];
  if (message.verification === 'unverified') {
    label = 'Not measured';
    items.push('the change could not be measured on the same audio; compare Original, Previous and Current.');
  } else if (message.verification === 'partial') {
    label = 'Partly set';
    items.push('a planned plugin was loaded but not set.');
  } else if (moves.length || tone) {
    label = 'Measured';
  }
  items.push(...moves);
  const key = label + '\n' + items.join('\n');
  const record = node.record;
  if (record.measured === key) return;
  record.measured = key;
  if (!label) { const old = node.querySelector(':scope > .measured'); if (old) old.remove(); return; }
  const line = partOf(node, '.measured', () => el('p', 'measured'), ['details.plan-fold']);
  line.replaceChildren(el('span', 'label', label));
  for (const item of items) line.appendChild(el('span', 'item', '\u00b7 ' + item));
}
function drawTone(node, message) {
  const tone = toneOf(message);
  const key = tone ? JSON.stringify(BANDS.map(([k]) => (num(tone[k]) ? tone[k] : null))) : '';
  const record = node.record;
  if (record.tone === key) return;
  record.tone = key;
  if (!tone) { const old = node.querySelector(':scope > figure.tone'); if (old) old.remove(); return; }
  const figure = partOf(node, 'figure.tone', () => el('figure', 'tone'), ['.measured', 'details.plan-fold']);
  figure.title = 'The same \u00b16 dB scale for every answer. A flat band moved less than 0.5 dB.';
  const caption = el('figcaption', '', 'Tone change (dB)');
  const box = el('div', 'bands');
  box.setAttribute('role', 'img');
  const spoken = [];
  for (const [keyName, word, short] of BANDS) {
    const v = tone[keyName];
    const known = num(v);
    spoken.push(word + ' ' + (known ? signed(v, 1) + ' dB' : 'no change'));
    const band = el('div', 'band');
    const moved = known && Math.abs(v) >= 0.5;
    band.classList.toggle('moved', moved);
    const h = known ? Math.max(1, Math.min(Math.abs(v), 6) * 3) : 1;
    const top = known && v > 0 ? 22 - h : 22;
    band.appendChild(el('div', 'zero'));
    const fill = band.appendChild(el('div', 'fill'));
    fill.style.top = top + 'px';
    fill.style.height = h + 'px';
    const n = band.appendChild(el('div', 'num', known ? (Math.abs(v) < 0.05 ? '0' : signed(v, 1)) : ''));
    n.style.top = (known && v > 0 ? 22 - h - 15 : 22 + h + 2) + 'px';
    band.appendChild(el('div', 'lab', short));
    band.title = word + ': ' + (moved ? signed(v, 1) + ' dB' : 'no change of 0.5 dB or more') + (known && Math.abs(v) > 6 ? ' (bar limited to 6 dB)' : '');
    box.appendChild(band);
  }
  box.setAttribute('aria-label', 'Tone change in dB: ' + spoken.join(', '));
  figure.replaceChildren(caption, box);
}

// What changed: one row per change the turn made, in the plug-ins' own units.
function panWord(v) {
  if (!num(v)) return '';
  return Math.abs(v) < 0.005 ? 'centre' : (v < 0 ? 'L ' : 'R ') + Math.round(Math.abs(v) * 100);
}
function changeRows(list, names) {
  const rowsOut = [];
  for (const c of list) {
    const slot = Number.isInteger(c.slot) ? c.slot : Number.isInteger(c.from) && c.kind === 'slot_moved' ? c.from : null;
    const plugin = str(c.plugin) || (slot !== null && names.get(slot)) || (slot !== null ? 'Slot ' + (slot + 1) : '');
    const dB = (v) => (signed(v, 1) ? signed(v, 1) + ' dB' : '');
    switch (c.kind) {
      case 'param': rowsOut.push({ plugin, what: str(c.param) + (c.no_effect ? ' (no effect)' : ''), from: str(c.from), to: str(c.to), param: true }); break;
      case 'slot_added': rowsOut.push({ plugin, what: 'added', from: '', to: slot !== null ? 'slot ' + (slot + 1) : '' }); break;
      case 'slot_removed': rowsOut.push({ plugin, what: 'removed', from: '', to: '' }); break;
      case 'slot_moved': rowsOut.push({ plugin, what: 'moved', from: Number.isInteger(c.from) ? 'slot ' + (c.from + 1) : '', to: Number.isInteger(c.to) ? 'slot ' + (c.to + 1) : '' }); break;
      case 'preset': rowsOut.push({ plugin, what: 'preset', from: str(c.from), to: str(c.to) }); break;
      case 'bypass': rowsOut.push({ plugin, what: c.to === true ? 'bypassed' : 'enabled', from: '', to: '' }); break;
      case 'output_gain': rowsOut.push({ plugin: 'Output', what: 'gain', from: dB(c.from), to: dB(c.to) }); break;
      case 'pan': rowsOut.push({ plugin: 'Output', what: 'pan', from: panWord(c.from), to: panWord(c.to) }); break;
      default: break;
    }
  }
  return rowsOut;
}
function changeSummary(list) {
  const count = (kind) => list.filter((c) => c.kind === kind).length;
  const say = (n, one, many) => n + ' ' + (n === 1 ? one : many);
  const parts = [];
  const added = count('slot_added');
  if (added) parts.push(say(added, 'plugin added', 'plugins added'));
  const params = list.filter((c) => c.kind === 'param');
  if (params.length) {
    const touched = new Set(params.map((c) => c.slot)).size;
    const idle = params.filter((c) => c.no_effect).length;
    parts.push(say(params.length, 'setting', 'settings') + ' changed in ' + say(touched, 'plugin', 'plugins')
      + (idle ? ' (' + idle + ' with no effect)' : ''));
  }
  const removed = count('slot_removed');
  if (removed) parts.push(say(removed, 'plugin removed', 'plugins removed'));
  const moved = count('slot_moved');
  if (moved) parts.push(say(moved, 'plugin moved', 'plugins moved'));
  const other = list.length - added - params.length - removed - moved;
  if (other) parts.push(say(other, 'other change', 'other changes'));
  return parts.join(', ');
}
function drawChanges(node, message) {
  const list = arr(message.changes).filter((c) => obj(c));
  const record = node.record;
  if (!record.changeNames) {
    const names = new Map();
    for (const c of list) if (c.kind !== 'slot_removed' && Number.isInteger(c.slot) && str(c.plugin) && !names.has(c.slot)) names.set(c.slot, str(c.plugin));
    arr(chainOf(state).slots).forEach((s, i) => { if (!names.has(i) && obj(s) && str(s.name)) names.set(i, str(s.name)); });
    record.changeNames = names;
  }
  const table = changeRows(list, record.changeNames);
  const key = JSON.stringify(list) + '|' + !!record.full + '|' + !!record.expanded;
  if (record.changesKey === key) return;
  record.changesKey = key;
  let box = node.querySelector(':scope > .changes');
  if (table.length === 0) { if (box) box.remove(); return; }
  if (!box) {
    box = el('div', 'changes');
    node.appendChild(box);
  }
  box.replaceChildren();
  const redraw = () => { record.changesKey = ''; drawChanges(node, message); };
  if (table.length >= 5 && !record.expanded) {
    const summary = box.appendChild(el('button', 'summary', changeSummary(list) + ' \u00b7 Details'));
    summary.type = 'button';
    summary.addEventListener('click', () => { record.expanded = true; redraw(); });
    return;
  }
  const grid = box.appendChild(el('div', 'grid'));
  grid.setAttribute('role', 'table');
  grid.setAttribute('aria-label', 'What changed');
  const shown = record.full ? table : table.slice(0, 12);
  let above = null;
  for (const r of shown) {
    const line = grid.appendChild(el('div', 'row'));
    line.setAttribute('role', 'row');
    line.style.display = 'contents';
    const cell = (cls, text, title) => {
      const c = line.appendChild(el('span', 'cell ' + cls, text));
      c.setAttribute('role', 'cell');
      c.title = title;
      return c;
    };
    const plugin = r.plugin || '\u2014';
    cell('plugin', plugin === above ? '' : plugin, plugin);
    above = plugin;
    cell('what', r.what || '\u2014', r.what || '\u2014');
    const to = r.to || '\u2014';
    const delta = r.from && r.to ? changeDelta(r.from, r.to) : '';
    const value = cell('value', '', (r.from ? r.from + ' \u2192 ' : '') + to + (delta ? ' ' + delta : ''));
    if (r.from) value.appendChild(el('span', 'from', r.from + ' \u2192 '));
    value.appendChild(el('span', 'to', to));
    if (delta) value.appendChild(el('span', 'delta', delta));
  }
  if (!record.full && table.length > 12) {
    const more = box.appendChild(el('button', 'more', 'and ' + (table.length - 12) + ' more'));
    more.type = 'button';
    more.addEventListener('click', () => { record.full = true; redraw(); });
  }
  if (record.expanded) {
    const hide = box.appendChild(el('button', 'more', 'Hide details'));
    hide.type = 'button';
    hide.addEventListener('click', () => { record.expanded = false; record.full = false; redraw(); });
  }
}
