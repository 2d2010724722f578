// The animation loop: the slot glows, the meters, the knob and the working time move in one
// frame while any of them moves, at most one frame every FRAME_MS, and no frame is asked for
// while nothing does. A part that only waits (a held peak, the working time's next second)
// asks for the one frame it needs then. A hidden page draws nothing at all.
import { state } from './state.js';
import { metersWouldMove, peakMeters, stepMeter } from './meters.js';
import { stepKnob } from './knob.js';
import { stepGlows } from './chain.js';
import { busyTurn, drawWorkingTime, workingTimeTicksIn } from './chat.js';
import { stepTurn, TURN_FRAME_MS } from './turn.js';

// About 30 frames a second: the meters and the knob look the same, at half the drawing.
export const FRAME_MS = 33;

const REFRESH_SLACK_MS = 20; // a display refresh at 50 Hz and up
let frameAsked = false; // a frame, or the pause before it, is on its way
let lastFrame = 0;
let sizesDirty = true;
let laterAt = Infinity;
let laterTimer = null;
let turnShown = false; // the turn's marks are away from rest
let lastTurnStep = 0; // when the knob and the marks last moved on a turn's frame
export function wake() {
  if (frameAsked || document.hidden) return;
  frameAsked = true;
  const wait = lastFrame > 0 ? FRAME_MS - (performance.now() - lastFrame) : 0;
  if (wait > 1) setTimeout(() => requestAnimationFrame(frame), wait);
  else requestAnimationFrame(frame);
}
// One frame at the time given (on the performance clock), unless one comes sooner anyway.
function wakeAt(at) {
  if (at >= laterAt) return;
  clearTimeout(laterTimer);
  laterAt = at;
  laterTimer = setTimeout(() => {
    laterAt = Infinity;
    laterTimer = null;
    wake();
  }, Math.max(0, at - performance.now()));
}
export function measureCanvases() {
  for (const canvas of document.querySelectorAll('canvas')) {
    const box = canvas.getBoundingClientRect();
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const w = Math.max(1, Math.round(box.width * ratio));
    const h = Math.max(1, Math.round(box.height * ratio));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
  }
  sizesDirty = false;
}
function frame(now) {
  frameAsked = false;
  if (document.hidden) return;
  const dt = lastFrame > 0 ? Math.min(90, Math.max(0, now - lastFrame)) : 16;
  lastFrame = now;
  // Sizes change only through what marks them (a resize, a moved canvas, a new pixel ratio).
  if (sizesDirty) measureCanvases();
  let moving = stepGlows(now);
  let later = Infinity;
  for (const m of peakMeters) {
    const next = stepMeter(m, dt, now);
    if (next === true) moving = true;
    else if (next !== false) later = Math.min(later, next);
  }
  const turning = busyTurn && !!state;
  // While the assistant works, the knob and the turn's marks move only on the turn's slower
  // frames; a frame that comes between them for something else leaves them as they are. A
  // frame's time is when its display refresh began, which may come up to a refresh before the
  // turn's frame was due: that frame is the turn's, or it would be asked for again at once.
  const turnDue = !turning || now - lastTurnStep >= TURN_FRAME_MS - REFRESH_SLACK_MS;
  let knobMoves = true;
  if (turnDue) {
    knobMoves = stepKnob(turning ? Math.min(90, now - lastTurnStep) : dt, now);
    if (turning || turnShown) stepTurn(now, turning);
    if (turning) lastTurnStep = now;
    turnShown = turning;
  }
  if (turning) {
    drawWorkingTime();
    later = Math.min(later, now + workingTimeTicksIn());
  }
  if (moving || (knobMoves && !turning)) wake();
  else if (knobMoves || turning) wakeAt(Math.min(later, lastTurnStep + TURN_FRAME_MS));
  else if (later < Infinity) wakeAt(later);
}
// A new state asks for a frame only when it moves something: a steady tone's peaks, or a
// turn's, whose own frames come anyway, draw nothing new. A new phase wakes the knob itself.
export function wakeForState() {
  if (metersWouldMove()) wake();
}
export function markSizes() {
  sizesDirty = true;
  wake();
}

// A new pixel ratio (the window moved to another screen, or zoomed) resizes no box.
function watchPixelRatio() {
  const ratio = window.devicePixelRatio || 1;
  const query = window.matchMedia('(resolution: ' + ratio + 'dppx)');
  query.addEventListener('change', () => { markSizes(); watchPixelRatio(); }, { once: true });
}

export function wireFrame() {
  const sizes = new ResizeObserver(markSizes);
  for (const canvas of document.querySelectorAll('canvas')) sizes.observe(canvas);
  window.addEventListener('resize', markSizes);
  watchPixelRatio();
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) { lastFrame = 0; markSizes(); }
  });
}
