// Plain words: what the rack's errors, steps and values say to a person.
import { num, str } from './values.js';

export const MINUS = '\u2212';

const ERROR_RULES = [
  [/unknown tool|cannot call/i, 'That is not available in this version yet.'],
  [/nothing to undo/i, 'Nothing to undo.'],
  [/nothing to redo/i, 'Nothing to redo.'],
  [/chain changed/i, 'The rack changed while that was happening. Try again.'],
  [/not installed/i, 'This plugin is not installed, so it has no window to open.'],
  [/MeldaProduction/i, 'This plugin\'s window crashes the host inside Halvardin, so it stays closed. Its settings still work here.'],
  [/no editor/i, 'This plugin has no window of its own.'],
  [/no plugin in slot|out of range|no instance in slot/i, 'That plugin is no longer in the rack.'],
  [/blacklisted|crashed during scan/i, 'This plugin crashed while it was scanned, so it cannot be loaded.'],
  [/quarantin/i, 'macOS is blocking this plugin, so it cannot be loaded.'],
  [/shortly before the host crashed/i, 'This plugin may have crashed the host last time. Choose Scan, then pick it again to load it anyway.'],
  [/unknown plugin_id/i, 'That plugin was not found. Scan again, then try once more.'],
  [/scan already running/i, 'A scan is already running.'],
  [/already scanning/i, 'Another Halvardin in this project is scanning. Your plugins appear here when it is done.'],
  [/scanner executable/i, 'The plugin scanner is missing. Reinstall Halvardin.'],
  [/already exists/i, 'A preset with that name already exists.'],
  [/preset.*not found|not found.*preset/i, 'That preset could not be found.'],
  [/needs a name|name required/i, 'It needs a name first.'],
  [/did not answer in time|could not be reached/i, 'The rack is not answering. Try again.'],
];
const ERROR_FALLBACK = new Map([
  ['load_plugin', 'That plugin could not be loaded.'],
  ['chain_edit', 'The rack could not be changed.'],
  ['undo', 'That could not be undone.'],
  ['redo', 'That could not be redone.'],
  ['scan_plugins', 'Your plugins could not be scanned.'],
  ['save_rack_preset', 'The preset could not be saved.'],
  ['load_rack_preset', 'That preset could not be loaded.'],
  ['openEditor', 'The plugin\u2019s window could not be opened.'],
  ['closeEditor', 'The plugin\u2019s window could not be closed.'],
  ['setName', 'The rack could not be renamed.'],
]);
const STEP_WORDS = new Map([
  ['load_plugin', 'adding a plugin'],
  ['load_preset', 'a preset change'],
  ['set_params', 'a settings change'],
  ['load_rack_preset', 'loading a rack preset'],
  ['output_gain', 'output gain'],
  ['pan', 'pan'],
  ['bypass', 'a bypass'],
  ['unload', 'removing a plugin'],
  ['move', 'a move'],
  ['manual_edit', 'a change made by hand'],
  ['load_held_slot', 'loading a held plugin'],
]);

export function plainError(raw, doing) {
  const text = str(raw);
  for (const [pattern, say] of ERROR_RULES) if (pattern.test(text)) return say;
  return ERROR_FALLBACK.get(doing) || 'That did not work. Try again.';
}
export function plainStep(label, otherwise) {
  if (otherwise === undefined) otherwise = 'the last change';
  const parts = str(label).split(',').map((p) => p.trim()).filter((p) => p !== '');
  if (parts.length === 0 || parts.some((p) => !STEP_WORDS.has(p))) return otherwise;
  return parts.map((p) => STEP_WORDS.get(p)).join(' and ');
}
export function plainLabel(label) {
  const text = str(label);
  const match = /^(undid|redid): (.*)$/.exec(text);
  return match ? match[1] + ' ' + plainStep(match[2]) : text;
}
export function plainRestore(message) {
  const text = str(message);
  if (/^restoring/i.test(text)) return 'Restoring the project\u2026';
  if (text.startsWith('restore failed')) return 'The project could not be restored. The saved rack is kept.';
  const match = /^restored (\d+) slots?(?:; \d+ plugins? missing: (.*?) \(kept\))?(?:; \d+ plugins? held: (.*))?$/.exec(text);
  if (!match) return text;
  const n = Number(match[1]);
  if (n === 0 && match[2] === undefined && match[3] === undefined) return '';
  let said = n === 1 ? 'Restored 1 plugin.' : 'Restored ' + match[1] + ' plugins.';
  if (match[2] !== undefined) said += ' Not installed: ' + match[2] + '. Their settings are kept.';
  if (match[3] !== undefined) said += ' Held back: ' + match[3] + '. Load anyway on its slot loads it.';
  return said;
}
export function dbText(value) {
  if (!num(value) || value <= -119) return MINUS + '\u221e';
  return (value > 0 ? '+' : '') + value.toFixed(1).replace('-', MINUS);
}
export function panText(value) {
  if (!num(value) || Math.abs(value) < 0.005) return 'Center';
  return (value < 0 ? 'L ' : 'R ') + Math.round(Math.abs(value) * 100);
}
export function signed(value, digits) {
  if (!num(value)) return '';
  return (value > 0 ? '+' : '') + value.toFixed(digits).replace('-', MINUS);
}

// ---------------------------------------------------------------- values that moved
const VALUE_RE = /^\s*([\u2212+-]?\d+(?:\.\d+)?)\s*([a-z%]*)\s*$/i;
const decimalsOf = (text) => (str(text).split('.')[1] || '').length;
export function changeDelta(from, to) {
  const a = VALUE_RE.exec(str(from).replace('\u2212', '-'));
  const b = VALUE_RE.exec(str(to).replace('\u2212', '-'));
  if (!a || !b || a[2] === '' || a[2] !== b[2]) return '';
  const x = Number(a[1]);
  const y = Number(b[1]);
  if (x === y) return '';
  const digits = Math.min(Math.max(1, decimalsOf(a[1])), 2);
  return (y > x ? '+' : MINUS) + Math.abs(y - x).toFixed(digits) + ' ' + b[2];
}
function oldValue(from, to) {
  const plain = /^[+-]?\d+(\.\d+)?$/;
  const f = str(from);
  const t = str(to);
  if (plain.test(f) && plain.test(t) && decimalsOf(f) < decimalsOf(t)) return Number(f).toFixed(decimalsOf(t));
  return f;
}
export function movedValue(params) {
  if (params.length === 0) return '';
  const first = params[0];
  let text = (str(first.param) || 'Setting') + ' ';
  if (str(first.from) !== '') text += oldValue(first.from, first.to) + ' \u2192 ';
  text += str(first.to);
  if (params.length > 1) text += ', +' + (params.length - 1) + ' more';
  return text;
}
