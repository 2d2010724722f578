// The knob, a dial drawn in light for the assistant: the ring follows the input, the pointer
// the turn, and how it moves says what the assistant is doing.
import { clamp } from './values.js';
import { $, cssColour, reducedMotion } from './dom.js';
import { animateWithTurn, wake } from './frame.js';

const knob = { angle: 40, velocity: 0, levels: new Float32Array(96), jumpTarget: 40, nextJumpAt: 0, flashStart: -1,
  size: '', colours: null, dirty: true, scan: null, glow: 1, flash: 0, wasMoving: false };
// What the canvas shows now: the knob is redrawn only when it would look different.
const drawn = { angle: NaN, glow: NaN, flash: NaN, scan: null, levels: new Float32Array(96) };
function looksDifferent(any) {
  if (Number.isNaN(drawn.angle) || (knob.scan === null) !== (drawn.scan === null)) return true;
  const near = (a, b, visible) => (any ? a === b : Math.abs(a - b) < visible);
  if (!near(knob.angle, drawn.angle, 0.75) || !near(knob.glow, drawn.glow, 0.03) || !near(knob.flash, drawn.flash, 0.03)) return true;
  if (knob.scan !== null && !near(knob.scan, drawn.scan, 1)) return true;
  for (let i = 0; i < 96; ++i) if (!near(knob.levels[i], drawn.levels[i], 0.01)) return true;
  return false;
}
let knobPhase = '';
let inputLevel = () => -120; // in dB, as the IN meter shows it

/** What the assistant is doing now ('' while it is idle). */
export function setKnobPhase(phase) {
  if (phase === knobPhase) return;
  knobPhase = phase;
  wake();
}
export function startKnobFlash() {
  if (reducedMotion()) return;
  knob.flashStart = performance.now();
  wake();
}
function stepKnob(dt, now) {
  const reduce = reducedMotion();
  const energy = clamp((inputLevel() + 54) / 48, 0, 1);
  const phase = reduce ? '' : knobPhase;
  let target = 40;
  knob.glow = 1;
  knob.scan = null;
  if (/apply|build/.test(phase)) {
    if (now >= knob.nextJumpAt) {
      knob.jumpTarget = -110 + 220 * Math.random();
      knob.nextJumpAt = now + 600 + 450 * Math.random();
    }
    target = knob.jumpTarget;
  } else if (/measur|verif/.test(phase)) {
    target = knob.angle;
    knob.scan = ((now / 1300) % 1) * 300 - 150;
  } else if (phase !== '') {
    target = 40 + 12 * Math.sin(now / 760);
    knob.glow = 0.62 + 0.38 * (0.5 + 0.5 * Math.sin(now / 480));
  }
  knob.flash = !reduce && knob.flashStart >= 0 ? Math.max(0, 1 - (now - knob.flashStart) / 900) : 0;
  if (knob.flash <= 0) knob.flashStart = -1;
  if (reduce) {
    knob.angle = 40;
    knob.velocity = 0;
  } else {
    knob.velocity += (target - knob.angle) * 0.0009 * dt * dt / 16;
    knob.velocity *= Math.pow(0.86, dt / 16);
    knob.angle += knob.velocity;
  }
  // The ring's shimmer runs only while the assistant works: at rest the ring shows the input's
  // level alone, so a steady signal draws nothing new.
  const t = reduce || phase === '' ? 0 : now / 1000;
  const ease = 1 - Math.exp(-dt / 140);
  let moved = 0;
  for (let i = 0; i < 96; ++i) {
    const aim = 0.06 + energy * (1 - 0.55 * i / 96) * (0.55 + 0.45 * Math.sin(0.37 * i + 2.1 * t) * Math.sin(0.11 * i + 0.7 * t));
    const step = (aim - knob.levels[i]) * ease;
    knob.levels[i] += step;
    moved = Math.max(moved, Math.abs(step));
  }
  const moving = phase !== '' || knob.flash > 0 || Math.abs(knob.angle - target) > 0.05 || Math.abs(knob.velocity) > 0.01
    || moved > 0.004;
  const c = $('dial');
  const key = c.width + 'x' + c.height;
  if (key !== knob.size) {
    knob.size = key;
    knob.colours = { accent: cssColour('--blue'), hi: cssColour('--tarvo-hi'), ink: cssColour('--ink') };
    knob.dirty = true;
  }
  // While it moves, only a visible step is drawn; when it comes to rest, exactly where it rests.
  const stopped = !moving && knob.wasMoving;
  knob.wasMoving = moving;
  if (knob.dirty || (moving ? looksDifferent(false) : stopped && looksDifferent(true))) {
    drawKnob(c);
    drawn.angle = knob.angle;
    drawn.glow = knob.glow;
    drawn.flash = knob.flash;
    drawn.scan = knob.scan;
    drawn.levels.set(knob.levels);
  }
  knob.dirty = false;
  return moving;
}
function drawKnob(c) {
  const ctx = c.getContext('2d');
  const w = c.width;
  const h = c.height;
  const ratio = Math.max(1, w / Math.max(1, c.getBoundingClientRect().width));
  const R = 0.48 * Math.min(w, h);
  const cx = w / 2;
  const cy = h / 2;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  if (R <= 0) return;
  const body = ctx.createLinearGradient(0, cy - 0.56 * R, 0, cy + 0.56 * R);
  body.addColorStop(0, '#2d3238');
  body.addColorStop(1, '#1a1d21');
  ctx.beginPath();
  ctx.arc(cx, cy, 0.56 * R, 0, 2 * Math.PI);
  ctx.fillStyle = body;
  ctx.fill();
  ctx.lineWidth = ratio;
  ctx.strokeStyle = 'rgba(220,230,240,.16)';
  ctx.stroke();
  const n = clamp(Math.round(1.5 * R / ratio), 24, 96);
  ctx.lineCap = 'round';
  ctx.lineWidth = clamp(R / ratio / 40, 1, 1.6) * ratio;
  // Ticks of one colour and nearly the same light go in one path: a stroke per tick costs the
  // engine far more than the ticks themselves, and a twentieth of light is not seen.
  const paths = new Map();
  for (let j = 0; j < n; ++j) {
    const angle = -135 + 270 * (n === 1 ? 0 : j / (n - 1));
    const level = knob.levels[Math.min(95, Math.round(j * 96 / n))];
    const lit = angle <= knob.angle;
    const band = knob.scan !== null ? Math.max(0, 1 - Math.abs(angle - knob.scan) / 18) : 0;
    const inBand = knob.scan !== null && Math.abs(angle - knob.scan) <= 18;
    let colour = 'rgba(220,230,240,.18)';
    if (band > 0.05 || knob.flash > 0.05) colour = knob.colours.hi;
    else if (lit) colour = knob.colours.accent;
    let alpha = 1;
    if (inBand) alpha = 0.4 + 0.6 * band;
    else if (lit) alpha = Math.min(1, (0.6 + 0.4 * level) * knob.glow + 0.4 * knob.flash);
    const key = colour + '@' + Math.round(alpha * 20);
    let path = paths.get(key);
    if (!path) paths.set(key, (path = { colour, alpha: Math.round(alpha * 20) / 20, path: new Path2D() }));
    const rad = (angle - 90) * Math.PI / 180;
    const from = 0.7 * R;
    const to = from + R * (0.07 + 0.2 * level);
    path.path.moveTo(cx + Math.cos(rad) * from, cy + Math.sin(rad) * from);
    path.path.lineTo(cx + Math.cos(rad) * to, cy + Math.sin(rad) * to);
  }
  for (const { colour, alpha, path } of paths.values()) {
    ctx.globalAlpha = alpha;
    ctx.strokeStyle = colour;
    ctx.stroke(path);
  }
  ctx.globalAlpha = 1;
  const rad = (knob.angle - 90) * Math.PI / 180;
  ctx.strokeStyle = knob.colours.hi;
  ctx.lineWidth = Math.max(1.6 * ratio, 0.07 * R);
  ctx.beginPath();
  ctx.moveTo(cx + Math.cos(rad) * 0.12 * R, cy + Math.sin(rad) * 0.12 * R);
  ctx.lineTo(cx + Math.cos(rad) * 0.46 * R, cy + Math.sin(rad) * 0.46 * R);
  ctx.stroke();
}

/** The ring follows `levelOf()`, the input's level in dB as the IN meter shows it. */
export function wireKnob(levelOf) {
  inputLevel = levelOf;
  animateWithTurn(stepKnob);
}
