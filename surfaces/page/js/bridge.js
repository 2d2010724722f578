// The bridge to the rack: native calls through window.__JUCE__.backend, the rack's tools, and
// the poll that takes the window state and hands each new one to the shell.
import { num, obj } from './values.js';
import { activityOf, chainOf, chatOf, scanReported, setState, state } from './state.js';
import { plainError } from './words.js';
import { clearError, showError } from './toast.js';

const pendingCalls = new Map();
// Ids of this load of the page only: an answer kept for a poll of an earlier load of the same
// window never settles a call of this one.
const callPrefix = Math.random().toString(36).slice(2) + ':';
let nextCallId = 0;
// How long a native may take to answer before its promise gets an error: a capture measure
// waits for its render (up to 90 s); the state and the rest answer at once on the message thread.
const ANSWER_LIMIT_MS = new Map([['call', 180000], ['state', 15000]]);
const OTHER_ANSWER_LIMIT_MS = 30000;
const NOT_ANSWERING = 'The rack is not answering.';
let inFlight = false;
let lastLivelyAt = Date.now();
let lastSignature = '';
let took = () => {};

export function backend() {
  return window.__JUCE__ && window.__JUCE__.backend;
}
export function native(name, ...args) {
  return new Promise((resolve) => {
    const id = callPrefix + nextCallId++;
    const limit = setTimeout(() => {
      if (pendingCalls.delete(id)) resolve({ ok: false, error: 'the rack did not answer in time' });
    }, ANSWER_LIMIT_MS.get(name) || OTHER_ANSWER_LIMIT_MS);
    pendingCalls.set(id, (result) => {
      clearTimeout(limit);
      resolve(result);
    });
    backend().emitEvent('__juce__invoke', { name: name, params: args, resultId: id });
  });
}
function onComplete(event) {
  const id = event && event.promiseId;
  const resolve = pendingCalls.get(id);
  if (!resolve) return;
  pendingCalls.delete(id);
  resolve(event.result);
}
/** Starts taking the rack's answers; `takeState` runs after each state the poll takes. */
export function connect(takeState) {
  took = takeState;
  backend().addEventListener('__juce__complete', onComplete);
}
export async function tool(name, args) {
  const answer = await native('call', name, args || {});
  if (!obj(answer) || answer.ok !== true) {
    showError(plainError(answer && answer.error, name));
    return null;
  }
  return answer.result === undefined || answer.result === null ? {} : answer.result;
}
export async function editorCall(name, slot) {
  try {
    const answer = await native(name, slot);
    if (!obj(answer) || answer.ok !== true) showError(plainError(answer && answer.error, name));
  } finally {
    await poll();
  }
}

// ---------------------------------------------------------------- the poll
export async function poll() {
  if (inFlight) return;
  inFlight = true;
  try {
    const shown = state && obj(state.chat) && state.chat.rev !== undefined ? state.chat.rev : -1;
    const answer = await native('state', shown);
    if (!obj(answer) || answer.ok === false) {
      if (obj(answer) && answer.error !== undefined) showError(NOT_ANSWERING);
      return;
    }
    // It answers again: the stale error would only cover the composer.
    clearError(NOT_ANSWERING);
    const chat = obj(answer.chat);
    if (chat && chat.unchanged) {
      const held = state && obj(state.chat);
      if (held && held.rev !== undefined && held.rev === chat.rev) {
        answer.chat = held;
      } else {
        lastSignature = '';
        return;
      }
    }
    noteLiveliness(answer);
    setState(answer);
    took();
  } catch (error) {
    showError(NOT_ANSWERING);
  } finally {
    inFlight = false;
  }
}

function noteLiveliness(answer) {
  const chain = chainOf(answer);
  const chat = chatOf(answer);
  const activity = activityOf(answer);
  const newest = activity.length ? activity[activity.length - 1].seq : '';
  const signature = [chain.revision, chat.rev, chat.busy, activity.length, newest, scanReported(answer)].join('|');
  const meters = obj(answer.meters) || {};
  const loud = [meters.in_peak_db, meters.out_peak_db].some((v) => num(v) && v > -90);
  if (signature !== lastSignature || loud || chat.busy || scanReported(answer)) lastLivelyAt = Date.now();
  lastSignature = signature;
}
// Input from the person: the poll quickens for a while.
export function noteLively() {
  lastLivelyAt = Date.now();
}
function pollDelay() {
  if (document.hidden) return 1000;
  return Date.now() - lastLivelyAt < 2000 ? 200 : 500;
}
export function schedulePoll() {
  setTimeout(() => { poll().finally(schedulePoll); }, pollDelay());
}
