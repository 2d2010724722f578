// Readers of the conversation as the rack keeps it: who said a line, the group of change
// lines the assistant's last turn made, and the plan an answer states.
import { str } from './values.js';

export const roleOf = (m) => (m.role === 'user' || m.role === 'tool' ? m.role : 'ai');
const isChangeLine = (m) => roleOf(m) === 'tool' && !/^stopped\b/i.test(str(m.text));
export function changeGroupRange(messages) {
  let end = -1;
  for (let i = messages.length - 1; i >= 0; --i) if (isChangeLine(messages[i])) { end = i; break; }
  if (end < 0) return null;
  let start = end;
  while (start > 0 && isChangeLine(messages[start - 1])) --start;
  return { start: start, end: end };
}
function shortIntent(text) {
  const t = str(text).replace(/\s+/g, ' ').trim();
  return t.length > 40 ? t.slice(0, 39).replace(/\s+$/, '') + '\u2026' : t;
}
export function intentsByLine(messages) {
  const intents = new Map();
  let ask = '';
  messages.forEach((m, i) => {
    if (roleOf(m) === 'user') ask = shortIntent(m.text);
    if (isChangeLine(m) && (i === 0 || !isChangeLine(messages[i - 1]))) intents.set(i, ask);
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
