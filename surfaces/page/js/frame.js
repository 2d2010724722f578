// The animation loop: the slot glows, the meters, the knob and the working time move in one
// frame while any of them moves, at most one frame every FRAME_MS, and no frame is asked for
// while nothing does. A part that only waits (a held peak, the working time's next second)
// asks for the one frame it needs then. A hidden page draws nothing at all. The views register
// what they animate; the loop knows none of them.
import { busyTurn, state } from './state.js';

// About 30 frames a second: the meters and the knob look the same, at half the drawing.
export const FRAME_MS = 33;
// A working turn's marks and the knob move eight a second: they still look smooth, and each
// frame costs the engine a few ms whatever it holds.
const TURN_FRAME_MS = 125;

const REFRESH_SLACK_MS = 20; // a display refresh at 50 Hz and up
let frameAsked = false; // a frame, or the pause before it, is on its way
let lastFrame = 0;
let sizesDirty = true;
let laterAt = Infinity;
let laterTimer = null;
let lastTurnStep = 0; // when the knob and the marks last moved on a turn's frame
const parts = [];
const turnParts = [];

/** A part that moves in every frame: `step(dt, now, working)` draws it and answers true while
    it moves, false at rest, or the time (on the performance clock) of the next frame it needs
    while it only waits. `working` says whether the assistant's turn works. */
export function animate(step) {
  parts.push(step);
}
/** A part that moves with the assistant's turn: while the turn works, only on the turn's
    frames, TURN_FRAME_MS apart, with the time since the last of them as `dt`; otherwise in
    every frame. `step(dt, now, working)` draws it and answers whether it moves. */
export function animateWithTurn(step) {
  turnParts.push(step);
}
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
  const turning = busyTurn && !!state;
  let moving = false;
  let later = Infinity;
  for (const step of parts) {
    const next = step(dt, now, turning);
    if (next === true) moving = true;
    else if (next !== false) later = Math.min(later, next);
  }
  // While the assistant works, the knob and the turn's marks move only on the turn's slower
  // frames; a frame that comes between them for something else leaves them as they are. A
  // frame's time is when its display refresh began, which may come up to a refresh before the
  // turn's frame was due: that frame is the turn's, or it would be asked for again at once.
  const turnDue = !turning || now - lastTurnStep >= TURN_FRAME_MS - REFRESH_SLACK_MS;
  let turnMoves = true;
  if (turnDue) {
    turnMoves = false;
    const turnDt = turning ? Math.min(90, now - lastTurnStep) : dt;
    for (const step of turnParts) if (step(turnDt, now, turning)) turnMoves = true;
    if (turning) lastTurnStep = now;
  }
  if (moving || (turnMoves && !turning)) wake();
  else if (turnMoves || turning) wakeAt(Math.min(later, lastTurnStep + TURN_FRAME_MS));
  else if (later < Infinity) wakeAt(later);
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
