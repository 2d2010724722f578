// The comparison: Original (the rack switched off), Previous (the AI's last group of
// changes taken back through undo) and Current, at matched loudness. Nothing of it is saved:
// the rack owns the switches and the trim and drops them when the window closes.
import { arr, clamp, num, obj, str } from './values.js';
import { $, setDisabled, setText, show } from './dom.js';
import { activityOf, askRender, atPrevious, chainOf, chatOf, compareGroup, messagesOf, redoCount, setCompareGroup, setRedoCount,
  shownLines, state } from './state.js';
import { sayUnrestored, showNote } from './toast.js';
import { native, poll, tool } from './bridge.js';
import { changeGroupRange, keyOf, roleOf } from './thread.js';

let matchLoudness = true;
let undoGroup = null;
let rackSwitching = false;
let stepSwitching = false;
let choosing = false;
let reverting = false;
let bHeld = false;
let rackOffSaid = 'the track plays without the rack.';
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const markOf = (chain) => [chain.revision, chain.undo_step, chain.redo_step].join('/');
const roundTenth = (x) => Math.sign(x) * Math.round(Math.abs(x) * 10) / 10;
const rackIsOff = () => chainOf(state).rack_bypassed === true;

function loudnessOf(result, side) {
  const part = obj(result) && obj(result[side]);
  const value = part ? part.lufs_i : undefined;
  return num(value) && value > -70 ? value : null;
}
function matchTrimDb(after, before) {
  if (after === null || before === null) return null;
  return clamp(roundTenth(after - before), -12, 12);
}
// A capture measure made only to match loudness: a refusal is no measurement and says nothing.
async function quietMeasure(extra) {
  if (!matchLoudness) return null;
  const answer = await native('call', 'measure', Object.assign({ of: 'capture', classify: false }, extra || {}));
  return obj(answer) && answer.ok === true && obj(answer.result) ? answer.result : null;
}
function sayRackOffMatched(matched, wanted) {
  rackOffSaid = matched ? 'the track plays without the rack, as loud as the rack.'
    : wanted ? 'the track plays without the rack. Loudness not matched: nothing captured yet.'
      : 'the track plays without the rack.';
  setText($('compareBarText'), rackOffSaid);
}
async function switchRack(trim, off) {
  show($('matchState'), false);
  const matching = matchLoudness;
  if (off) sayRackOffMatched(matching && trim !== null, matching && trim === null);
  const answer = await native('compareTrim', off && matching && trim !== null ? trim : 0, off, off);
  // The answer says where the rack stands now; a poll already on its way may not.
  if (obj(answer) && typeof answer.rack_bypassed === 'boolean' && state && obj(state.chain)) state.chain.rack_bypassed = answer.rack_bypassed;
}
async function setCompare(before) {
  if (rackSwitching) return;
  rackSwitching = true;
  try {
    let trim = null;
    if (before) {
      const measured = await quietMeasure();
      trim = matchTrimDb(loudnessOf(measured, 'output'), loudnessOf(measured, 'input'));
    }
    await switchRack(trim, before);
    if (!before && compareGroup && compareGroup.viaRack) compareGroup.atBefore = false;
    showHeard();
    await poll();
  } finally {
    rackSwitching = false;
    renderCompare();
  }
}

function groupRange(key) {
  const messages = messagesOf(state);
  const range = changeGroupRange(messages);
  return range && keyOf(messages[range.end], range.end) === key ? range : null;
}
function latestHalvardinGroup() {
  if (!state) return null;
  const chat = chatOf(state);
  if (chat.busy || state.can_undo !== true) return null;
  const messages = messagesOf(state);
  const range = changeGroupRange(messages);
  if (!range) return null;
  const lines = range.lines.map((i) => messages[i]);
  const activity = activityOf(state);
  if (activity.length < lines.length) return null;
  const tail = activity.slice(activity.length - lines.length);
  const steps = [];
  for (let i = 0; i < lines.length; ++i) {
    const entry = tail[i];
    if (entry.source !== 'ai' || str(entry.label) !== str(lines[i].text) || !num(entry.step) || entry.step <= 0) return null;
    if (!steps.includes(entry.step)) steps.push(entry.step);
  }
  if (steps.length === 0) return null;
  return { key: keyOf(messages[range.end], range.end), steps: steps };
}
// Before a group that built the whole chain the rack was empty, which sounds like the rack off.
function groupBuiltTheChain(group) {
  const range = groupRange(group.key);
  if (!range) return false;
  const messages = messagesOf(state);
  for (let i = range.end + 1; i < messages.length; ++i) {
    if (roleOf(messages[i]) === 'user') break;
    const list = arr(messages[i].changes).filter((c) => obj(c));
    if (list.length === 0) continue;
    const added = list.filter((c) => c.kind === 'slot_added').length;
    const removed = list.filter((c) => c.kind === 'slot_removed').length;
    return added >= 1 && added === arr(chainOf(state).slots).length && removed === 0;
  }
  return false;
}
function rackMovedPast(chain, held) {
  return num(chain.revision) && chain.revision >= held.revision && markOf(chain) !== held.mark;
}
function holdGroup(group, atBefore, chain, viaRack) {
  setCompareGroup({ key: group.key, steps: group.steps.slice(), atBefore: atBefore, mark: markOf(chain),
    revision: num(chain.revision) ? chain.revision : -1, viaRack: viaRack });
}

function placeUndoThese() {
  if (stepSwitching || !state) return;
  if (compareGroup && rackMovedPast(chainOf(state), compareGroup)) setCompareGroup(null);
  if (chatOf(state).busy) undoGroup = null;
  else if (compareGroup) undoGroup = compareGroup;
  else {
    const offered = latestHalvardinGroup();
    undoGroup = offered && shownLines.has(offered.key) ? offered : null;
  }
  show($('revert'), !!undoGroup && !atPrevious());
  syncTri();
}
function heardNow() {
  if (rackIsOff()) return compareGroup && compareGroup.atBefore && compareGroup.viaRack ? 'previous' : 'original';
  return atPrevious() ? 'previous' : 'current';
}
function syncTri() {
  const heard = heardNow();
  for (const [id, which] of [['hearOriginal', 'original'], ['hearPrevious', 'previous'], ['hearCurrent', 'current']]) {
    const button = $(id);
    const pressed = heard === which ? 'true' : 'false';
    if (button.getAttribute('aria-pressed') !== pressed) button.setAttribute('aria-pressed', pressed);
  }
  setDisabled($('hearPrevious'), !undoGroup && heard !== 'previous');
}

export function renderCompare() {
  if (!state) return;
  const chain = chainOf(state);
  const offered = typeof chain.rack_bypassed === 'boolean' && arr(chain.slots).length > 0;
  show($('compareRow'), offered);
  show($('compactCompareHost'), offered);
  placeUndoThese();
  drawBar();
}
function drawBar() {
  const off = rackIsOff();
  show($('compareBar'), off);
  if (off) {
    const viaRack = heardNow() === 'previous';
    setText($('compareBarWhat'), viaRack ? 'Previous' : 'Original');
    setText($('compareBarText'), viaRack ? 'before this chain: the rack was empty. Your plugins stay loaded.' : rackOffSaid);
  }
}
// The switch and the bar show what is heard as soon as the rack has switched, not when the
// next poll (or a loudness measure still to come) is done; the rest of the row waits.
function showHeard() {
  syncTri();
  drawBar();
}

async function undoSteps(steps, counted) {
  let lastChain = null;
  let lost = false;
  const undone = [];
  for (const step of steps.slice().reverse()) {
    const result = await tool('undo', { expect_step: step });
    if (!result) break;
    undone.unshift(step);
    if (counted) setRedoCount(redoCount + 1);
    if (sayUnrestored(result)) lost = true;
    if (obj(result.chain)) lastChain = result.chain;
  }
  return { undone: undone, lastChain: lastChain, lost: lost };
}

async function setStepCompare(before) {
  const group = undoGroup;
  if (!group || stepSwitching) return;
  const held = compareGroup && compareGroup.key === group.key ? compareGroup : null;
  if (!!(held && held.atBefore) === before) return;
  stepSwitching = true;
  try {
    const viaRack = (held && held.viaRack) || groupBuiltTheChain(group);
    if (viaRack) {
      if (before && !rackIsOff()) {
        const measured = await quietMeasure();
        await switchRack(matchTrimDb(loudnessOf(measured, 'output'), loudnessOf(measured, 'input')), true);
      } else if (!before && rackIsOff()) {
        await switchRack(null, false);
      }
      holdGroup(group, before, chainOf(state), true);
      showHeard();
      await poll();
    } else if (before) {
      const first = await quietMeasure({ freeze: true });
      const after = loudnessOf(first, 'output');
      const captureId = first && typeof first.capture_id === 'string' ? first.capture_id : '';
      await native('compareDuck', true);
      await pause(20);
      let moved;
      try {
        moved = await undoSteps(group.steps, true);
      } finally {
        await native('compareDuck', false);
      }
      if (moved.undone.length > 0) {
        holdGroup({ key: group.key, steps: moved.undone }, true, moved.lastChain || chainOf(state), false);
        showHeard();
        const second = after !== null ? await quietMeasure(captureId ? { capture_id: captureId } : {}) : null;
        const trim = matchTrimDb(after, loudnessOf(second, 'output'));
        if (trim !== null) await native('compareTrim', trim, false);
        else if (matchLoudness) {
          show($('matchState'), true);
          await native('compareTrim', 0, false);
        }
      }
      await poll();
    } else {
      show($('matchState'), false);
      if (matchLoudness) await native('compareTrim', 0, false);
      await native('compareDuck', true);
      await pause(20);
      let redone = 0;
      let lastChain = null;
      try {
        for (const step of held.steps) {
          const result = await tool('redo', { expect_step: step });
          if (!result) break;
          ++redone;
          setRedoCount(Math.max(0, redoCount - 1));
          sayUnrestored(result);
          if (obj(result.chain)) lastChain = result.chain;
        }
      } finally {
        await native('compareDuck', false);
      }
      if (redone === held.steps.length && lastChain) holdGroup(held, false, lastChain, false);
      else setCompareGroup(null);
      showHeard();
      await poll();
    }
  } finally {
    stepSwitching = false;
    askRender('chat', 'compare');
  }
}

async function hearState(which) {
  if (choosing || stepSwitching || !state) return;
  choosing = true;
  try {
    const group = compareGroup || undoGroup;
    const viaRack = !!group && ((compareGroup && compareGroup.viaRack) || groupBuiltTheChain(group));
    if (viaRack && rackIsOff() && (which === 'original' || which === 'previous')) {
      if (compareGroup) compareGroup.atBefore = which === 'previous';
      else if (which === 'previous') await setStepCompare(true);
    } else if (which === 'original') {
      if (atPrevious()) await setStepCompare(false);
      if (!rackIsOff()) await setCompare(true);
    } else if (which === 'previous') {
      if (rackIsOff()) await setCompare(false);
      if (!atPrevious()) await setStepCompare(true);
    } else {
      if (atPrevious()) await setStepCompare(false);
      if (rackIsOff()) await setCompare(false);
    }
  } finally {
    choosing = false;
    askRender('chat', 'compare');
  }
}

async function revertToPrevious() {
  const group = undoGroup;
  if (!group || stepSwitching || reverting) return;
  reverting = true;
  $('revert').disabled = true;
  try {
    const moved = await undoSteps(group.steps, true);
    if (moved.undone.length > 0 && !moved.lost) {
      showNote(moved.undone.length === 1 ? 'Reverted Halvardin\u2019s last change'
        : 'Reverted Halvardin\u2019s last ' + moved.undone.length + ' changes');
    }
    await poll();
  } finally {
    reverting = false;
    $('revert').disabled = false;
  }
}

function matchLoudnessChanged() {
  matchLoudness = $('matchLoudness').checked;
  native('matchLoudness', matchLoudness);
  if (matchLoudness || !state || (!rackIsOff() && !atPrevious())) return;
  if (rackIsOff()) sayRackOffMatched(false, false);
  show($('matchState'), false);
  native('compareTrim', 0, false);
}

/** Takes the loudness match as the rack keeps it between windows. */
export function readMatchLoudness() {
  native('matchLoudness').then((answer) => {
    if (obj(answer) && answer.ok === true && typeof answer.result === 'boolean') {
      matchLoudness = answer.result;
      $('matchLoudness').checked = matchLoudness;
    }
  });
}

// Hold B: Previous while the key is down, Current again when it comes up.
function holdB(event) {
  if (event.key !== 'b' && event.key !== 'B') return;
  if (event.repeat || event.metaKey || event.ctrlKey || event.altKey) return;
  const focused = document.activeElement;
  if (focused && (focused.tagName === 'INPUT' || focused.tagName === 'TEXTAREA' || focused.isContentEditable)) return;
  if (!undoGroup || stepSwitching || bHeld || atPrevious()) return;
  bHeld = true;
  event.preventDefault();
  hearState('previous');
}
export async function releaseB() {
  if (!bHeld) return;
  bHeld = false;
  while (stepSwitching || choosing) await pause(30);
  if (atPrevious()) await hearState('current');
}

export function wireCompare() {
  $('hearOriginal').addEventListener('click', () => hearState('original'));
  $('hearPrevious').addEventListener('click', () => hearState('previous'));
  $('hearCurrent').addEventListener('click', () => hearState('current'));
  $('compareBack').addEventListener('click', () => setCompare(false));
  $('revert').addEventListener('click', revertToPrevious);
  $('matchLoudness').addEventListener('change', matchLoudnessChanged);
  document.addEventListener('keydown', holdB);
  document.addEventListener('keyup', (event) => { if (event.key === 'b' || event.key === 'B') releaseB(); });
  window.addEventListener('blur', releaseB);
  document.addEventListener('visibilitychange', () => { if (document.hidden) releaseB(); });
}
