// The page-wide state: the last window state the poll took, how many undone steps the page
// can still redo, the plug-ins the rack's scan lists, the assistant's turn and the lines the
// thread shows, the comparison the page holds, the chain's open tray and the open drawer. The
// setters below replace them; every module reads the live value. A view that changed what
// another one shows asks for that one's render here; the shell, which knows the views, draws it.
import { arr, obj, str } from './values.js';

export let state = null;
export let redoCount = 0;

export function setState(next) {
  state = next;
}
export function setRedoCount(count) {
  redoCount = count;
}

export const chainOf = (s) => obj(s && s.chain) || {};
export const chatOf = (s) => obj(s && s.chat) || {};
export const activityOf = (s) => arr(s && s.activity).filter((e) => obj(e));
export const messagesOf = (s) => arr(chatOf(s).messages).map((m) => obj(m) || {});
export const trackOf = (s) => obj(s && s.track) || {};
export const scanReported = (s) => !!(obj(s && s.scan) && s.scan.running !== false);

// ---------------------------------------------------------------- asking for a render
let renderer = () => {};
/** The shell's drawing of the views by name. */
export function setRenderer(draw) {
  renderer = draw;
}
/** Draws the views named ('chain', 'chat', 'compare', 'library') at once, in the order named. */
export function askRender(...views) {
  renderer(views);
}

// ---------------------------------------------------------------- the plug-ins and their scan
let plugins = []; // as the scan lists them
export let pluginRows = []; // one row per plug-in, by name
export let pluginsRev = 0;
export let pluginsLoaded = false;
let scanWasRunning = false;
// A scan this page saw end: only after one does an empty list mean that none were found, since
// a catalogue never scanned is empty too.
export let scanEnded = false;

export function setPlugins(list, rows) {
  plugins = list;
  pluginRows = rows;
  ++pluginsRev;
  pluginsLoaded = true;
}
/** A scan this page started: the list reloads when the polls report it ended. */
export function noteScanStarted() {
  scanWasRunning = true;
}
export function noteScan() {
  const running = scanReported(state);
  if (scanWasRunning && !running) {
    pluginsLoaded = false;
    scanEnded = true;
  }
  scanWasRunning = running;
}
export function categoryOf(slot) {
  const name = str(slot.name);
  const maker = str(slot.manufacturer);
  const found = plugins.find((p) => str(p.name) === name && (maker === '' || str(p.manufacturer) === maker));
  return found ? str(found.category_guess) : '';
}

// ---------------------------------------------------------------- the turn and the thread
// Whether the assistant's turn is working, as the conversation last drew it.
export let busyTurn = false;
export function setBusyTurn(busy) {
  busyTurn = busy;
}
// The keys of the lines the thread shows now; the conversation keeps it as it draws them.
export const shownLines = new Set();

// ---------------------------------------------------------------- the comparison
// The group of the assistant's changes the comparison holds: { key, steps, atBefore, mark,
// revision, viaRack }, or null.
export let compareGroup = null;
export function setCompareGroup(group) {
  compareGroup = group;
}
export const atPrevious = () => !!(compareGroup && compareGroup.atBefore);

// ---------------------------------------------------------------- the open tray and drawer
export let trayKey = null; // the chain row whose tray is open
export function setTrayKey(key) {
  trayKey = key;
}
export let overlayOpen = null; // the id of the open drawer
export function setOverlayOpen(id) {
  overlayOpen = id;
}
