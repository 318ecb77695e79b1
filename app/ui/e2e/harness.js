// What the end-to-end tests share: a static server for dist/ on 127.0.0.1 with the
// shell's content security policy, Debian's Chromium with a fresh profile, and a
// scripted stand-in for the window shell's `window.__nivra`.
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, '..', 'dist');
export const RESULTS = resolve(here, '..', 'test-results');
const CHROMIUM = process.env.NIVRA_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
export const CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc:";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST + '/')) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': TYPES[extname(file)] || 'application/octet-stream',
        'content-security-policy': CSP,
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

// Runs in the page before its own script: the scripted window shell.
function installBridge(script) {
  const handlers = new Map();
  const held = [];
  window.__calls = [];
  window.__answers = script.answers || {};
  if (script.browserLanguage !== undefined) {
    Object.defineProperty(Navigator.prototype, 'language', { get: () => script.browserLanguage });
  }
  const next = (command) => {
    const a = window.__answers[command];
    return Array.isArray(a) ? (a.length > 1 ? a.shift() : a[0]) : a;
  };
  window.__nivra = {
    invoke(command, args) {
      window.__calls.push({ command, args: args === undefined ? null : args });
      const a = next(command);
      return new Promise((resolve, reject) => {
        if (a === undefined) resolve(null);
        else if (a.hold) held.push({ command, args, resolve, reject });
        else if ('error' in a) reject(new Error(a.error));
        else resolve(a.value);
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
    version: () => Promise.resolve(script.version || '1.1.2'),
    startDrag() {
      window.__calls.push({ command: '__start_drag', args: null });
    },
  };
  window.__emit = (event, payload) => {
    for (const h of [...(handlers.get(event) || [])]) h(payload);
  };
  window.__release = (command, ok, value) => {
    const i = held.findIndex((h) => h.command === command);
    if (i < 0) return false;
    const [h] = held.splice(i, 1);
    if (ok) h.resolve(value);
    else h.reject(new Error(value));
    return true;
  };
  window.__heldCount = () => held.length;
  window.__listening = (event) => handlers.get(event)?.size ?? 0;
}

/** A fresh browser profile; `open` loads the page with a scripted shell. */
export async function openBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'nivra-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 440, height: 660 },
  });
  const problems = [];
  return {
    context,
    problems,
    async open(origin, { query = '', script = {}, viewport, colorScheme = 'dark' } = {}) {
      const page = await context.newPage();
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => {
        if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
      });
      if (viewport) await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme });
      await page.addInitScript(installBridge, script);
      await page.goto(`${origin}/index.html${query}`);
      await page.waitForSelector('#app > *');
      return page;
    },
    async close() {
      try {
        await context.close();
      } finally {
        await rm(profile, { recursive: true, force: true });
      }
    },
  };
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
export const calls = (page) => page.evaluate(() => window.__calls);
export const release = (page, command, ok, value) =>
  page.evaluate(([c, o, v]) => window.__release(c, o, v), [command, ok, value]);
/** Waits until the page listens to `event`: a view starts listening after it is drawn. */
export const listening = (page, event) => page.waitForFunction((e) => window.__listening(e) > 0, event);
export const commandsCalled = async (page) => (await calls(page)).map((c) => c.command);

export async function screenshot(page, name) {
  await mkdir(RESULTS, { recursive: true });
  await page.screenshot({ path: join(RESULTS, `${name}.png`), fullPage: false, animations: 'disabled' });
}

/** "#0f1117" or "#0000008c" -> the form getComputedStyle gives. */
export function rgb(hex) {
  const h = hex.replace('#', '');
  const full = h.length === 3 ? [...h].map((c) => c + c).join('') : h;
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16));
  if (full.length === 8) {
    const a = parseInt(full.slice(6, 8), 16) / 255;
    return `rgba(${r}, ${g}, ${b}, ${Math.round(a * 1000) / 1000})`;
  }
  return `rgb(${r}, ${g}, ${b})`;
}

export async function style(page, selector, prop) {
  return page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p).trim(), prop);
}

/** How many times the page painted during `ms` milliseconds, from Chromium's own trace. */
export async function paintsDuring(page, ms) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const complete = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' });
  await page.waitForTimeout(ms);
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  return events.filter((e) => e.name === 'Paint' && e.ph !== 'E').length;
}
