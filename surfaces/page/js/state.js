// The page-wide state: the last window state the poll took, and how many undone steps the
// page can still redo. Only the setters below change them; every module reads the live value.
import { arr, obj } from './values.js';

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
