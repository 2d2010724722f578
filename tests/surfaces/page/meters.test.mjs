// The input and output peak meters drawn from the polled window state, their ballistics, and
// the knob's ring and pointer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, setState, until, windowState } from './support/harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const withPeaks = (inDb, outDb, over = {}) => windowState({ meters: { in_peak_db: inDb, out_peak_db: outDb }, ...over });

// What a meter canvas shows along its length: for each sampled fraction, whether it is the
// background, the fill, or red.
async function readMeter(page, id) {
  return page.evaluate((canvasId) => {
    const c = document.getElementById(canvasId);
    const ctx = c.getContext('2d');
    const y = Math.floor(c.height / 2);
    const data = ctx.getImageData(0, y, c.width, 1).data;
    const bg = [0x23, 0x27, 0x2d];
    const at = (f) => {
      const x = Math.min(c.width - 1, Math.floor(f * c.width));
      const [r, g, b] = [data[x * 4], data[x * 4 + 1], data[x * 4 + 2]];
      if (Math.abs(r - bg[0]) + Math.abs(g - bg[1]) + Math.abs(b - bg[2]) < 12) return 'bg';
      if (r > 200 && g < 120 && b < 120) return 'red';
      return 'fill';
    };
    return { width: c.width, samples: [0.05, 0.3, 0.5, 0.7, 0.85, 0.97].map(at), last: at(0.999) };
  }, id);
}

test('the meters drawn from a table of window states: silence, a loud signal and clipping', async () => {
  const cases = [
    { name: 'silence', peaks: [-120, -120], number: ['−∞', '−∞'], hot: [false, false],
      samples: ['bg', 'bg', 'bg', 'bg', 'bg', 'bg'] },
    // -6 dB sits at 0.78 of the length: filled up to there, then the background, no red.
    { name: 'a loud signal', peaks: [-6, -12], number: ['−6.0', '−12.0'], hot: [false, false],
      samples: ['fill', 'fill', 'fill', 'fill', 'bg', 'bg'], outSamples: ['fill', 'fill', 'fill', 'bg', 'bg', 'bg'] },
    // Beyond -1 dB the fill turns red and so do the hold mark and the number; +9 is held at +6.
    { name: 'clipping', peaks: [-0.5, 9], number: ['−0.5', '+6.0'], hot: [true, true],
      samples: ['fill', 'fill', 'fill', 'fill', 'fill', 'red'] },
  ];
  for (const c of cases) {
    const { page, context, errors } = await openPage(browser, server.url, { state: withPeaks(c.peaks[0], c.peaks[1]) });
    await until(page, (want) => document.getElementById('inDb').textContent === want[0]
      && document.getElementById('outDb').textContent === want[1], c.number);
    const hot = await page.evaluate(() => ['inDb', 'outDb'].map((id) => document.getElementById(id).classList.contains('hot')));
    assert.deepEqual(hot, c.hot, c.name);
    // The number shows the held value once the meter is at rest; the drawing follows the same frame.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const input = await readMeter(page, 'inMeter');
    assert.ok(input.width > 100, c.name + ': the meter is sized to its box');
    assert.deepEqual(input.samples, c.samples, c.name + ': input');
    if (c.outSamples) assert.deepEqual((await readMeter(page, 'outMeter')).samples, c.outSamples, c.name + ': output');
    if (c.name === 'clipping') assert.equal((await readMeter(page, 'outMeter')).last, 'red', 'a full meter ends in red');
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test('ballistics: a quick rise, a slow fall, and a hold that waits before it falls at 11 dB per second', async () => {
  const { page, context } = await openPage(browser, server.url, { state: withPeaks(-120, -120), clock: true });
  await page.clock.runFor(1000);
  await setState(page, withPeaks(-6, -120));
  await page.clock.runFor(600);
  const number = () => page.evaluate(() => document.getElementById('inDb').textContent);
  assert.equal(await number(), '−6.0');
  // The peak drops away: the number follows the hold, which stays for 1.4 s.
  await setState(page, withPeaks(-120, -120));
  await page.clock.runFor(1200);
  assert.equal(await number(), '−6.0');
  await page.clock.runFor(1000);
  const falling = await number();
  assert.notEqual(falling, '−6.0');
  assert.ok(Number(falling.replace('−', '-')) < -8, 'the hold fell after 1.4 s: ' + falling);
  await page.clock.runFor(8000);
  assert.equal(await number(), '−∞');
  await context.close();
});

// How many ring ticks are lit in the accent colour, and where the pointer points.
async function readKnob(page) {
  return page.evaluate(() => {
    const c = document.getElementById('dial');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let accent = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 230 && data[i + 1] > 130 && data[i + 1] < 180 && data[i + 2] < 130 && data[i + 3] > 120) ++accent;
    return { accent, width: c.width };
  });
}

test('the knob: its ring rises with the input, and with reduced motion the pointer rests through a busy turn', async () => {
  const busy = { available: true, busy: true, phase: 'applying', rev: 2, messages: [{ id: 1, role: 'user', text: 'go' }] };
  const { page, context, errors } = await openPage(browser, server.url, { state: withPeaks(-120, -120) });
  await until(page, () => !document.getElementById('welcome').hidden && document.getElementById('dial').width > 50);
  await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
  const quiet = await readKnob(page);
  await setState(page, withPeaks(-3, -3));
  await until(page, () => document.getElementById('inDb').textContent === '−3.0');
  await page.waitForFunction(() => new Promise((r) => setTimeout(() => r(true), 0)));
  let loud = await readKnob(page);
  for (let tries = 0; tries < 100 && loud.accent <= quiet.accent * 1.3; ++tries) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    loud = await readKnob(page);
  }
  assert.ok(loud.accent > quiet.accent * 1.3, `the ring grew with the input: ${quiet.accent} -> ${loud.accent}`);
  await setState(page, withPeaks(-120, -120, { chat: busy }));
  await until(page, () => document.getElementById('workingKnob').contains(document.getElementById('dial')));
  assert.equal(await page.evaluate(() => document.body.classList.contains('busy')), true);
  // The pointer, in the highlight colour, still points at 40 degrees, not where a jump would take it.
  const pointerAt = (angle) => page.evaluate((deg) => {
    const c = document.getElementById('dial');
    const R = 0.48 * Math.min(c.width, c.height);
    const rad = (deg - 90) * Math.PI / 180;
    const x = Math.round(c.width / 2 + Math.cos(rad) * 0.3 * R);
    const y = Math.round(c.height / 2 + Math.sin(rad) * 0.3 * R);
    const [r, g, b] = c.getContext('2d').getImageData(x, y, 1, 1).data;
    return r > 200 && g > 150 && b > 100 && b < 190 && g - b > 20;
  }, angle);
  for (let frames = 0; frames < 30; ++frames) await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  assert.equal(await pointerAt(40), true);
  assert.equal(await pointerAt(-60), false);
  assert.deepEqual(errors, []);
  await context.close();
});

// Counts the page's animation frames and its canvas drawing from now on.
async function countFrames(page) {
  await page.evaluate(() => {
    window.__frames = [];
    window.__draws = 0;
    window.__dialDraws = 0;
    if (window.__counting) return;
    window.__counting = true;
    const ask = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) => ask((t) => { window.__frames.push(t); fn(t); });
    const proto = CanvasRenderingContext2D.prototype;
    for (const name of ['fillRect', 'clearRect', 'stroke', 'fill']) {
      const draw = proto[name];
      proto[name] = function (...args) {
        ++window.__draws;
        if (name === 'clearRect' && this.canvas.id === 'dial') ++window.__dialDraws;
        return draw.apply(this, args);
      };
    }
  });
}
const framesSoFar = (page) => page.evaluate(() => ({ frames: window.__frames.slice(), draws: window.__draws, dialDraws: window.__dialDraws,
  polls: window.__host.calls.filter((c) => c.name === 'state').length }));
const pause = (page, ms) => page.evaluate((t) => new Promise((r) => setTimeout(r, t)), ms);

test('frames: a steady tone draws nothing new, moving parts draw at most about 30 frames a second, a hidden page none', async () => {
  // Motion allowed: the knob's ring would shimmer on its own if it were let.
  const steady = (inDb, outDb, over) => withPeaks(inDb, outDb, over);
  const { page, context, errors } = await openPage(browser, server.url, { state: steady(-20, -22), reducedMotion: 'no-preference' });
  await until(page, () => document.getElementById('inDb').textContent === '−20.0');
  await pause(page, 2500);
  await countFrames(page);
  // Nothing moves by a visible amount: no poll asks for a frame and nothing is drawn. The peaks
  // read from a steady sine differ a little from one poll to the next.
  await page.evaluate(() => {
    const doc = JSON.parse(JSON.stringify(window.__host.state));
    window.__host.natives.state = Array.from({ length: 400 }, (_, i) => {
      const d = JSON.parse(JSON.stringify(doc));
      d.meters = { in_peak_db: i % 2 ? -20.02 : -20, out_peak_db: i % 2 ? -22 : -22.02 };
      return d;
    });
  });
  await pause(page, 2000);
  const quiet = await framesSoFar(page);
  assert.equal(quiet.draws, 0, 'a steady tone draws nothing');
  assert.ok(quiet.frames.length <= 2, `a steady tone asks for no frame: ${quiet.frames.length} in 2 s`);

  // A busy turn keeps the knob and the turn's marks moving, together on the turn's frames, eight
  // a second: the knob is drawn no more often, and no mark keeps an animation clock of its own.
  await page.evaluate(() => { delete window.__host.natives.state; });
  await setState(page, steady(-20, -22, { chat: { available: true, busy: true, phase: 'thinking', rev: 2,
    messages: [{ id: 1, role: 'user', text: 'warmer' }] } }));
  await until(page, () => document.body.classList.contains('busy'));
  await countFrames(page);
  await pause(page, 2000);
  const busy = await framesSoFar(page);
  const gaps = busy.frames.slice(1).map((t, i) => t - busy.frames[i]).sort((a, b) => a - b);
  assert.ok(busy.draws > 0, 'the knob moves');
  assert.ok(busy.dialDraws >= 8 && busy.dialDraws <= 20, `the knob is drawn about eight times a second: ${busy.dialDraws} in 2 s`);
  assert.ok(busy.frames.length <= 30, `the turn's frames, and none for the polls between them: ${busy.frames.length} in 2 s`);
  assert.ok(gaps[Math.floor(gaps.length / 2)] >= 30, 'frames are at least about 33 ms apart: median ' + gaps[Math.floor(gaps.length / 2)]);
  assert.equal(await page.evaluate(() => document.getAnimations().length), 0, 'no mark runs an animation of its own');
  const pointerAt = () => page.evaluate(() => document.querySelector('#mark .pointer').style.transform);
  const swingFrom = await pointerAt();
  await pause(page, 300);
  assert.notEqual(await pointerAt(), swingFrom, 'the mark swings');

  // Hidden, the page draws nothing and asks for the state once a second.
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await pause(page, 1200);
  await countFrames(page);
  await page.evaluate(() => { window.__host.calls.length = 0; });
  await pause(page, 3000);
  const hidden = await framesSoFar(page);
  assert.equal(hidden.frames.length, 0, 'no frame while hidden');
  assert.equal(hidden.draws, 0);
  assert.ok(hidden.polls >= 2 && hidden.polls <= 4, `slow polls while hidden: ${hidden.polls} in 3 s`);
  assert.deepEqual(errors, []);
  await context.close();
});
