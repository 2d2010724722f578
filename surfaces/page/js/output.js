// The output card: the rack's output gain and pan, and the guard's trim.
import { clamp, num, obj } from './values.js';
import { $, setAttr, setText, show } from './dom.js';
import { chainOf, state } from './state.js';
import { dbText, MINUS, panText } from './words.js';
import { poll, tool } from './bridge.js';

const CURVE = [[-60, 0], [-36, 0.16], [-24, 0.3], [-12, 0.48], [-6, 0.6], [0, 0.75], [12, 1]];
function dbToPos(db) {
  db = num(db) ? clamp(db, -60, 12) : 0;
  for (let i = 0; i < CURVE.length - 1; ++i) {
    const [d0, f0] = CURVE[i];
    const [d1, f1] = CURVE[i + 1];
    if (db <= d1) return Math.round((f0 + (f1 - f0) * (db - d0) / (d1 - d0)) * 400);
  }
  return 400;
}
function posToDb(pos) {
  const f = clamp(Number(pos) / 400, 0, 1);
  for (let i = 0; i < CURVE.length - 1; ++i) {
    const [d0, f0] = CURVE[i];
    const [d1, f1] = CURVE[i + 1];
    if (f <= f1) return Math.round((d0 + (d1 - d0) * (f - f0) / (f1 - f0)) * 10) / 10 || 0;
  }
  return 12;
}
const sliderBusy = new Set();
const sliderPointer = new Set();
const sliderWriting = new Set();

export function renderOutput() {
  const chain = chainOf(state);
  const gain = $('gain');
  const pan = $('pan');
  if (!sliderBusy.has('gain') && document.activeElement !== gain) {
    gain.value = String(dbToPos(num(chain.output_gain_db) ? chain.output_gain_db : 0));
    showGain(num(chain.output_gain_db) ? chain.output_gain_db : 0);
  }
  if (!sliderBusy.has('pan') && document.activeElement !== pan) {
    pan.value = String(num(chain.pan) ? chain.pan : 0);
    showPan(num(chain.pan) ? chain.pan : 0);
  }
  const guard = obj(chain.guard);
  const guardLine = $('guard');
  if (guard && guard.active === true) {
    setText(guardLine, 'Output trimmed ' + MINUS + Math.round(Math.abs(num(guard.trim_db) ? guard.trim_db : 0)) + ' dB');
    show(guardLine, true);
  } else {
    show(guardLine, false);
  }
}
function showGain(db) {
  const text = dbText(db) + ' dB';
  setText($('gainVal'), text);
  setText($('outMoreVal'), text);
  setAttr($('gain'), 'aria-valuetext', text);
}
function showPan(value) {
  setText($('panVal'), panText(value));
  setAttr($('pan'), 'aria-valuetext', panText(value));
}
async function writeSlider(which, value) {
  sliderBusy.add(which);
  sliderWriting.add(which);
  const slider = $(which);
  const byPointer = sliderPointer.has(which);
  sliderPointer.delete(which);
  try {
    await tool('chain_edit', which === 'gain' ? { output_gain_db: value } : { pan: value });
  } finally {
    sliderWriting.delete(which);
    sliderBusy.delete(which);
    if (byPointer && document.activeElement === slider) slider.blur();
    await poll();
  }
}
function wireSlider(which) {
  const slider = $(which);
  const valueOf = () => (which === 'gain' ? posToDb(slider.value) : Number(slider.value));
  slider.addEventListener('pointerdown', () => { sliderBusy.add(which); sliderPointer.add(which); });
  slider.addEventListener('input', () => {
    if (which === 'gain') {
      if (sliderPointer.has(which) && Math.abs(posToDb(slider.value)) < 0.5) slider.value = '300';
      showGain(posToDb(slider.value));
    } else {
      showPan(Number(slider.value));
    }
  });
  slider.addEventListener('change', () => writeSlider(which, valueOf()));
  slider.addEventListener('dblclick', () => {
    slider.value = which === 'gain' ? '300' : '0';
    if (which === 'gain') showGain(0); else showPan(0);
    writeSlider(which, 0);
  });
  const release = () => {
    if (!sliderWriting.has(which)) { sliderBusy.delete(which); sliderPointer.delete(which); }
  };
  slider.addEventListener('pointercancel', release);
  slider.addEventListener('blur', release);
}

export function wireOutput() {
  wireSlider('gain');
  wireSlider('pan');
  $('outMore').addEventListener('click', () => {
    const card = $('outputCard');
    card.classList.toggle('open');
    $('outMore').setAttribute('aria-expanded', card.classList.contains('open') ? 'true' : 'false');
  });
}
