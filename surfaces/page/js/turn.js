// The marks of a working turn: the pointer of the window bar's mark swings and the dots of the
// working link and the newest tool line pulse. They move in the animation loop's own frames,
// at TURN_FRAME_MS, together with the knob: each frame the engine draws costs about the same
// whatever it holds, so marks that each kept a clock of their own cost a frame each.
import { $, reducedMotion } from './dom.js';
import { animateWithTurn } from './frame.js';

const SWING_MS = 1600; // one way; it swings back as it came
const PULSE_MS = 1200;

// Between 0 and 1 and back over twice the period.
function there(now, period) {
  const t = (now % (2 * period)) / period;
  return t <= 1 ? t : 2 - t;
}

let shown = false; // the marks are away from rest

/** One frame of a working turn's marks (`working` false puts them at rest). */
function placeMarks(now, working) {
  const moving = working && !reducedMotion();
  const pointer = document.querySelector('#mark .pointer');
  if (pointer) pointer.style.transform = moving ? 'rotate(' + (-70 + 120 * there(now, SWING_MS)).toFixed(1) + 'deg)' : '';
  const pulse = moving ? (1 - 0.65 * there(now, PULSE_MS / 2)).toFixed(2) : '';
  for (const dot of [$('link'), ...document.querySelectorAll('.message.tool.newest-line')]) {
    if (dot.style.getPropertyValue('--pulse') !== pulse) {
      if (pulse === '') dot.style.removeProperty('--pulse');
      else dot.style.setProperty('--pulse', pulse);
    }
  }
}
// The marks' frames are the turn's; they keep none going of their own.
function stepTurn(dt, now, working) {
  if (working || shown) placeMarks(now, working);
  shown = working;
  return false;
}

export function wireTurn() {
  animateWithTurn(stepTurn);
}
