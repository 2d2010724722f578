// The animation loop: the slot glows, the meters, the knob and the working time move in one
// frame while any of them moves, and no frame is asked for while nothing does.
import { state } from './state.js';
import { peakMeters, stepMeter } from './meters.js';
import { stepKnob } from './knob.js';
import { stepGlows } from './chain.js';
import { busyTurn, drawWorkingTime } from './chat.js';

let frameAsked = false;
let lastFrame = 0;
let sizesDirty = true;
let measuredAt = 0;
export function wake() {
  if (frameAsked || document.hidden) return;
  frameAsked = true;
  requestAnimationFrame(frame);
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
  if (sizesDirty || now - measuredAt > 400) {
    measureCanvases();
    measuredAt = now;
  }
  let moving = stepGlows(now);
  for (const m of peakMeters) if (stepMeter(m, dt, now)) moving = true;
  if (stepKnob(dt, now)) moving = true;
  if (busyTurn && state) {
    drawWorkingTime();
    moving = true;
  }
  if (moving) wake();
}
export function markSizes() {
  sizesDirty = true;
  wake();
}

export function wireFrame() {
  const sizes = new ResizeObserver(markSizes);
  for (const canvas of document.querySelectorAll('canvas')) sizes.observe(canvas);
  window.addEventListener('resize', markSizes);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) { lastFrame = 0; markSizes(); }
  });
}
