// Opens the rack window's page in the system's chromium, served from 127.0.0.1 the way the
// plug-in serves it (the files of surfaces/page by their names, nothing else), with the tests'
// stand-in host.
import { createServer } from 'node:http';
import { readFileSync, readdirSync, mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { extname, join, relative, sep } from 'node:path';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const pageDir = join(here, '../../../../surfaces/page');
const fakeHost = readFileSync(join(here, 'fake-host.js'), 'utf8');
export const chromiumFlags = ['--headless', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

// The types the rack gives the page's files.
const mimeTypes = {
  '.html': 'text/html;charset=utf-8', '.css': 'text/css;charset=utf-8', '.js': 'text/javascript;charset=utf-8',
  '.woff2': 'font/woff2', '.txt': 'text/plain;charset=utf-8',
};

// Every file under surfaces/page by its name there, read once: a request names one of them or nothing.
function pageFiles(dir = pageDir, files = {}) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) { pageFiles(path, files); continue; }
    const name = '/' + relative(pageDir, path).split(sep).join('/');
    files[name] = [mimeTypes[extname(entry.name)] || 'application/octet-stream', readFileSync(path)];
  }
  return files;
}

export async function startServer() {
  const files = pageFiles();
  files['/'] = files['/index.html'];
  const server = createServer((req, res) => {
    const file = files[req.url];
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': file[0] });
    res.end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumFlags });
}

// A fresh page on the stand-in host. `state` is the first WindowState; `clock` installs a
// clock the test drives (no timer runs by itself).
export async function openPage(browser, url, { state = null, tools = {}, natives = {}, size = { width: 1100, height: 760 },
  clock = false, withHost = true, reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport: size, reducedMotion });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: new Date('2026-05-04T10:00:00Z') });
  if (withHost) {
    await page.addInitScript(fakeHost);
    await page.addInitScript(({ s, t, n }) => {
      window.__host.state = s;
      Object.assign(window.__host.tools, t);
      Object.assign(window.__host.natives, n);
    }, { s: state, t: tools, n: natives });
  }
  await page.goto(url);
  return { page, context, errors };
}

export const setState = (page, state) => page.evaluate((s) => { window.__host.state = s; }, state);
export const setTools = (page, tools) => page.evaluate((t) => Object.assign(window.__host.tools, t), tools);
export const setNatives = (page, natives) => page.evaluate((n) => Object.assign(window.__host.natives, n), natives);
export const calls = (page, name) => page.evaluate((n) => window.__host.calls.filter((c) => !n || c.name === n), name);
export const clearCalls = (page) => page.evaluate(() => { window.__host.calls.length = 0; });
export const text = (page, selector) => page.locator(selector).first().evaluate((e) => e.textContent);
export const visible = (page, selector) => page.locator(selector).first().isVisible();

// Waits until the page has drawn a state (the first poll answered and rendered).
export async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 10000 });
}

// Waits until the page has asked for the state twice since now, so an answer built from the
// table as it stands has been drawn.
export async function settle(page) {
  await clearCalls(page);
  await until(page, () => window.__host.calls.filter((c) => c.name === 'state').length >= 2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

export function artefactsDir() {
  const dir = process.env.HALVARDIN_PAGE_ARTEFACTS || join(here, '../artefacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Window states the tests build on.
export function windowState(over = {}) {
  const chain = { revision: 1, slots: [], can_undo: false, can_redo: false, output_gain_db: 0, pan: 0,
    rack_bypassed: false, capture_s: 0, ...(over.chain || {}) };
  const doc = {
    name: 'Rack', max_slots: 16, chain, can_undo: false,
    slot_uids: chain.slots.map((_, i) => 1001 + i),
    meters: { in_peak_db: -120, out_peak_db: -120 },
    link: { running: true, port: 0, problem: '' },
    activity: [],
    chat: { available: true, busy: false, rev: 1, messages: [] },
    open_editors: [],
  };
  const rest = { ...over };
  delete rest.chain;
  return { ...doc, ...rest };
}
export function slot(name, over = {}) {
  return { name, manufacturer: 'Maker', preset: '', preset_edited: false, bypassed: false, ...over };
}
