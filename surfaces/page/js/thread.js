// Readers of the conversation as the rack keeps it: who said a line, the group of change
// lines the assistant's last turn made, and the plan an answer states.
import { str } from './values.js';

export const roleOf = (m) => (m.role === 'user' || m.role === 'tool' ? m.role : 'ai');
// The rack's own notes (a latency change, a conversation that could not be restored) are whole
// sentences; a line that mirrors a change begins with the activity's lower-case verb ("set",
// "loaded", "bypassed"), and the line of a stopped turn with "stopped".
export const isRackNote = (m) => roleOf(m) === 'tool' && /^\p{Lu}/u.test(str(m.text));
const isChangeLine = (m) => roleOf(m) === 'tool' && !isRackNote(m) && !/^stopped\b/i.test(str(m.text));
// The latest group of change lines: its first and last index and the indices of its lines. A
// note that came in the middle of a turn (a plug-in that changed the latency) belongs to no
// group and does not split one.
export function changeGroupRange(messages) {
  let end = -1;
  for (let i = messages.length - 1; i >= 0; --i) if (isChangeLine(messages[i])) { end = i; break; }
  if (end < 0) return null;
  let start = end;
  const lines = [end];
  for (let i = end - 1; i >= 0; --i) {
    if (isRackNote(messages[i])) continue;
    if (!isChangeLine(messages[i])) break;
    start = i;
    lines.unshift(i);
  }
  return { start: start, end: end, lines: lines };
}
function shortIntent(text) {
  const t = str(text).replace(/\s+/g, ' ').trim();
  return t.length > 40 ? t.slice(0, 39).replace(/\s+$/, '') + '\u2026' : t;
}
export function intentsByLine(messages) {
  const intents = new Map();
  let ask = '';
  let before = null;
  messages.forEach((m, i) => {
    if (isRackNote(m)) return;
    if (roleOf(m) === 'user') ask = shortIntent(m.text);
    if (isChangeLine(m) && !(before && isChangeLine(before))) intents.set(i, ask);
    before = m;
  });
  return intents;
}
export function keyOf(message, index) {
  return message.id !== undefined && message.id !== null ? 'id:' + message.id : 'at:' + index;
}
export function planOf(text) {
  const match = /^Plan: (.+?)\.\s+(1\.\s[\s\S]*)$/.exec(str(text).trim());
  if (!match) return null;
  const items = match[2].split(/(?<=\s)(?=\d+\.\s)/);
  const slots = [];
  for (const item of items) {
    const m = /^\d+\.\s+(.+?)\s+\(([^)]*)\):\s*(.*?)\.?$/.exec(item.trim());
    if (!m) return null;
    slots.push({ plugin: m[1], role: m[2], intent: m[3] });
  }
  return { target: match[1], slots: slots };
}
