// The activity line under the chain and the history drawer: the rack's latest changes, by
// whom, and what the person asked for them.
import { num, obj, str } from './values.js';
import { $, el, setText, setTitle, show } from './dom.js';
import { activityOf, setRedoCount, state } from './state.js';
import { plainLabel } from './words.js';
import { native } from './bridge.js';
import { closeOverlay, openOverlay } from './overlay.js';

const changes = [];
let lastSeq = null;
let activityLabel = '';
let activitySource = '';
let activityIntent = '';
let freshTimer = null;
let onAiChange = () => {}; // what the shell shows of a change the assistant made

export function readActivity() {
  const activity = activityOf(state);
  const last = activity.length ? activity[activity.length - 1] : null;
  if (lastSeq !== null && last && num(last.seq) && last.seq < lastSeq) lastSeq = null;
  const highest = activity.reduce((m, e) => (num(e.seq) && e.seq > m ? e.seq : m), 0);
  if (lastSeq === null) {
    lastSeq = highest;
    if (last) record(last, true);
    return;
  }
  for (const entry of activity) if (num(entry.seq) && entry.seq > lastSeq) record(entry, false);
  lastSeq = Math.max(lastSeq, highest);
}
function record(entry, quiet) {
  if (!quiet && entry.tool !== 'undo' && entry.tool !== 'redo') setRedoCount(0);
  changes.unshift(entry);
  if (changes.length > 12) changes.length = 12;
  activityLabel = str(entry.label);
  activitySource = str(entry.source);
  drawActivityLine();
  drawHistory();
  if (quiet) return;
  const line = $('activity');
  line.classList.add('fresh');
  clearTimeout(freshTimer);
  freshTimer = setTimeout(() => line.classList.remove('fresh'), 500);
  if (entry.source === 'ai') onAiChange(entry);
}
function drawActivityLine() {
  if (changes.length === 0) return;
  const line = $('activity');
  const byAi = activitySource === 'ai';
  line.classList.toggle('by-ai', byAi);
  show($('activityWho'), byAi);
  const ask = activityIntent ? '\u201c' + activityIntent + '\u201d \u00b7 ' : '';
  const text = ask + plainLabel(activityLabel);
  setText($('activityText'), text);
  setTitle(line.querySelector('.what'), (byAi ? 'Halvardin ' : '') + text);
}
export function drawHistory() {
  const list = $('historyList');
  list.replaceChildren();
  if (changes.length === 0) {
    list.appendChild(el('li', 'none', 'Changes to this rack will appear here.'));
    return;
  }
  for (const entry of changes) {
    const item = el('li');
    const at = num(entry.at_ms) ? new Date(entry.at_ms) : null;
    const two = (n) => String(n).padStart(2, '0');
    item.appendChild(el('span', 'time', at ? two(at.getHours()) + ':' + two(at.getMinutes()) : ''));
    const what = item.appendChild(el('span', 'what'));
    if (entry.source === 'ai') what.appendChild(el('b', '', 'Halvardin '));
    what.appendChild(document.createTextNode(plainLabel(entry.label)));
    list.appendChild(item);
  }
}

export function setActivityIntent(ask) {
  if (activityIntent === ask) return;
  activityIntent = ask;
  drawActivityLine();
}

async function copyDiagnostics() {
  const line = $('diagnosticsState');
  try {
    const answer = await native('copyDiagnostics');
    setText(line, obj(answer) && answer.ok === true ? 'Diagnostics copied. Paste them into your message to support.'
      : 'The diagnostics could not be copied.');
  } catch (error) {
    setText(line, 'The diagnostics could not be copied.');
  }
}

/** `aiChanged(entry)` runs for each new entry of the assistant's. */
export function wireActivity({ aiChanged }) {
  onAiChange = aiChanged;
  $('copyDiagnostics').addEventListener('click', copyDiagnostics);
  $('historyToggle').addEventListener('click', () => openOverlay('history', 'historyClose'));
  // A narrow window shows no activity line in either view: its bar opens the history.
  $('compactHistory').addEventListener('click', () => openOverlay('history', 'historyClose'));
  $('historyClose').addEventListener('click', closeOverlay);
}
