// The IN and OUT meters: they follow the polled peaks; the animation loop moves and draws them.
import { clamp, num, obj } from './values.js';
import { $, cssColour, setText } from './dom.js';
import { state } from './state.js';
import { dbText } from './words.js';
import { animate, wake } from './frame.js';

const meterTargets = { in: -120, out: -120 };
export function renderMeterTargets() {
  const meters = obj(state.meters) || {};
  meterTargets.in = num(meters.in_peak_db) ? clamp(meters.in_peak_db, -120, 6) : -120;
  meterTargets.out = num(meters.out_peak_db) ? clamp(meters.out_peak_db, -120, 6) : -120;
}

/** Whether the polled peaks move a meter by more than its frame would snap over. */
function metersWouldMove() {
  return peakMeters.some((m) => Math.abs(meterTargets[m.side] - m.value) > 0.05);
}
// A new state asks for a frame only when it moves something: a steady tone's peaks, or a
// turn's, whose own frames come anyway, draw nothing new. A new phase wakes the knob itself.
export function wakeForState() {
  if (metersWouldMove()) wake();
}

// Hardware-meter ballistics over the polled peaks: a fast rise, a slow fall and a held peak.
const METER_CURVE = [[-60, 0], [-48, 0.1], [-36, 0.22], [-24, 0.4], [-18, 0.51], [-12, 0.63], [-9, 0.7], [-6, 0.78],
  [-3, 0.88], [0, 1]];
const METER_TICKS = [-48, -36, -24, -18, -12, -6, -3];
function meterPos(db) {
  if (!num(db) || !(db > -60)) return 0;
  if (db >= 0) return 1;
  for (let i = 1; i < METER_CURVE.length; ++i) {
    const [x1, y1] = METER_CURVE[i];
    if (db <= x1) {
      const [x0, y0] = METER_CURVE[i - 1];
      return y0 + (y1 - y0) * (db - x0) / (x1 - x0);
    }
  }
  return 1;
}
function makeMeter(canvasId, numberId, side) {
  return { canvas: $(canvasId), number: $(numberId), side: side, value: -120, target: -120, hold: -120, holdUntil: 0,
    numberAt: -1e9, shown: -120, size: '', gradient: null, colours: null, vertical: false, drawnFill: -1, drawnHold: -1 };
}
const peakMeters = [makeMeter('inMeter', 'inDb', 'in'), makeMeter('outMeter', 'outDb', 'out')];

/** One frame of the meter: true while it moves, false at rest, or the time of the next frame it
    needs while only its held peak waits. */
function stepMeter(m, dt, now) {
  m.target = meterTargets[m.side];
  const tau = m.target > m.value ? 28 : 360;
  m.value += (m.target - m.value) * (1 - Math.exp(-dt / tau));
  if (Math.abs(m.target - m.value) <= 0.05 || (m.value <= -60 && m.target <= -60)) m.value = m.target;
  if (m.value >= m.hold) {
    m.hold = m.value;
    m.holdUntil = now + 1400;
  } else if (now >= m.holdUntil) {
    m.hold = Math.max(m.value, m.hold - 0.011 * dt);
  }
  if (m.hold <= -60 && m.value <= -60) m.hold = m.value;
  const resting = m.value === m.target && m.hold === m.value;
  // Only the held peak is left above the value, and it stays until holdUntil: no frame until then.
  const waiting = !resting && m.value === m.target && now < m.holdUntil;
  drawMeter(m);
  if (resting || waiting || now - m.numberAt >= 70 || Math.abs(m.hold - m.shown) > 3) {
    m.shown = m.hold;
    m.numberAt = now;
    setText(m.number, dbText(m.hold));
    m.number.classList.toggle('hot', m.hold > -1);
  }
  return resting ? false : waiting ? m.holdUntil : true;
}

function meterColours(m) {
  const c = m.canvas;
  const key = c.width + 'x' + c.height;
  if (m.size === key) return false;
  m.size = key;
  m.vertical = c.height > 1.5 * c.width;
  const length = m.vertical ? c.height : c.width;
  const ctx = c.getContext('2d');
  m.gradient = ctx.createLinearGradient(0, 0, length, 0);
  m.gradient.addColorStop(0, cssColour('--meter-a'));
  m.gradient.addColorStop(0.6, cssColour('--meter-b'));
  m.gradient.addColorStop(0.94, cssColour('--meter-c'));
  m.colours = { bg: cssColour('--meter-bg'), tick: cssColour('--meter-tick'), hold: cssColour('--meter-hold'), red: cssColour('--red') };
  return true;
}

function drawMeter(m, force) {
  const c = m.canvas;
  if (meterColours(m)) force = true;
  const length = m.vertical ? c.height : c.width;
  const thick = m.vertical ? c.width : c.height;
  const fill = meterPos(m.value) * length;
  const held = meterPos(m.hold) * length;
  if (!force && Math.abs(fill - m.drawnFill) <= 0.4 && Math.abs(held - m.drawnHold) <= 0.4) return;
  m.drawnFill = fill;
  m.drawnHold = held;
  const ratio = Math.max(1, c.width / Math.max(1, c.getBoundingClientRect().width));
  const ctx = c.getContext('2d');
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  if (m.vertical) { ctx.translate(0, c.height); ctx.rotate(-Math.PI / 2); }
  ctx.fillStyle = m.colours.bg;
  ctx.fillRect(0, 0, length, thick);
  const red = meterPos(-1) * length;
  ctx.fillStyle = 'rgba(255,90,78,.35)';
  ctx.fillRect(Math.round(red), 0, ratio, thick);
  ctx.fillStyle = m.colours.tick;
  for (const db of METER_TICKS) ctx.fillRect(Math.round(meterPos(db) * length), 0, ratio, thick);
  if (m.value > -59.5) {
    ctx.fillStyle = m.gradient;
    ctx.fillRect(0, 0, Math.min(fill, red), thick);
    if (fill > red) {
      ctx.fillStyle = m.colours.red;
      ctx.fillRect(red, 0, fill - red, thick);
    }
  }
  if (m.hold > -59.5) {
    const width = 2 * ratio;
    ctx.fillStyle = m.hold > -1 ? m.colours.red : m.colours.hold;
    ctx.fillRect(clamp(held - ratio, 0, Math.max(0, length - width)), 0, width, thick);
  }
  ctx.restore();
}

// Both meters step in every frame: moving while either moves, else waiting for the sooner held peak.
function stepMeters(dt, now) {
  let moving = false;
  let later = Infinity;
  for (const m of peakMeters) {
    const next = stepMeter(m, dt, now);
    if (next === true) moving = true;
    else if (next !== false) later = Math.min(later, next);
  }
  return moving || (later < Infinity ? later : false);
}
/** The input's level as the IN meter shows it now, in dB. */
export const inputLevelDb = () => peakMeters[0].value;

export function wireMeters() {
  animate(stepMeters);
}
