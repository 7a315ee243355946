// The page in headless Chromium against kavo-test-host over the real back end.
//
// Environment (defaults relative to the repository):
//   KAVO_TEST_HOST       the kavo-test-host binary   (build/kavo-test-host)
//   KAVO_UI_DIR          when set, the host serves the page from this directory
//   KAVO_NODE_MODULES    where playwright-core is     (build/node/node_modules)
//   KAVO_SCREENSHOT_DIR  screenshots go under here    (build/ui-screenshots)
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, renameSync, rmSync, utimesSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { shown, until, waitInPage } from './wait.mjs';

const run = promisify(execFile);

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const TEST_HOST = process.env.KAVO_TEST_HOST || join(REPO, 'build/kavo-test-host');
export const KAVO_BIN = process.env.KAVO_BIN || join(REPO, 'build/kavo');
export const UI_DIR = process.env.KAVO_UI_DIR || '';
export const NODE_MODULES = process.env.KAVO_NODE_MODULES || join(REPO, 'build/node/node_modules');
export const SCREENSHOT_DIR = process.env.KAVO_SCREENSHOT_DIR || join(REPO, 'build/ui-screenshots');

// The window's default size.
export const VIEWPORT = { width: 1270, height: 800 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** playwright-core from KAVO_NODE_MODULES. */
export function playwright() {
  return createRequire(join(NODE_MODULES, 'noop.js'))('playwright-core');
}

// ---- the test host ----

/**
 * Starts kavo-test-host on a free port with a fresh XDG tree of its own.
 * `invoke(cmd, args)` resolves the command's result or throws an Error whose
 * message is the bare rejection text; `emit(event, payload)` plays an event;
 * `reset()` empties the library (folders with their photos, tags, settings,
 * thumbnails) as on a fresh host, for the next test; `log()` is the host's
 * standard error so far; `stop()` ends it and removes the tree. With `dirs`
 * ({ root, data, cache, home }) it uses that tree instead and leaves it in
 * place.
 */
export async function startHost({ models, updateBase, args = [], dirs: given } = {}) {
  const root = given ? given.root : mkdtempSync(join(tmpdir(), 'kavo-ui-'));
  const dirs = given || { root, data: join(root, 'data'), cache: join(root, 'cache'), home: join(root, 'home') };
  for (const d of [dirs.data, dirs.cache, dirs.home]) mkdirSync(d, { recursive: true });
  const argv = ['--port', '0'];
  if (models) argv.push('--models', models);
  if (updateBase) argv.push('--update-base', updateBase);
  if (UI_DIR) argv.push('--ui-dir', UI_DIR);
  argv.push(...args);
  const child = spawn(TEST_HOST, argv, {
    env: { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));

  let base;
  try {
    base = await new Promise((ok, fail) => {
      let out = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (d) => {
        out += d;
        const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
        if (m) ok(m[1]);
      });
      child.once('error', fail);
      exited.then(({ code, signal }) =>
        fail(new Error(`kavo-test-host exited (${signal || code}) before listening:\n${stderr}`)));
      setTimeout(() => fail(new Error(`kavo-test-host did not start:\n${stderr}`)), 60000).unref();
    });
  } catch (e) {
    child.kill('SIGKILL');
    if (!given) rmSync(root, { recursive: true, force: true });
    throw e;
  }
  child.stdout.resume();

  async function invoke(cmd, cmdArgs = {}) {
    const res = await fetch(`${base}/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(cmdArgs ?? {}),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return body;
  }

  async function emit(event, payload = null) {
    const res = await fetch(`${base}/debug/emit/${encodeURIComponent(event)}`, {
      method: 'POST', body: JSON.stringify(payload),
    });
    if (!res.ok) throw new Error(`emit ${event}: ${res.status} ${await res.text()}`);
  }

  async function reset() {
    const res = await fetch(`${base}/debug/reset`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    if (!res.ok) throw new Error(`reset: ${res.status} ${await res.text()}`);
  }

  let stopped = null;
  function stop() {
    if (stopped) return stopped;
    stopped = (async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await fetch(`${base}/quit`, { method: 'POST', signal: AbortSignal.timeout(10000) }).catch(() => {});
        await exited;
        clearTimeout(timer);
      }
      if (!given) rmSync(root, { recursive: true, force: true });
    })();
    return stopped;
  }

  return { base, dirs, invoke, emit, reset, stop, log: () => stderr, process: child };
}

/**
 * Adds a folder through the real add_folder; resolves with its id when its
 * first scan and the EXIF back-fill (lens, focal length) it starts are done.
 */
export async function addFolder(host, path) {
  const backfills = () => host.log().split('exif backfill complete').length;
  const before = backfills();
  const id = await host.invoke('add_folder', { path });
  await until(`the EXIF back-fill after adding ${path}`, () => backfills() > before, { timeout: 60000, interval: 50 });
  return id;
}

// ---- the page ----

/**
 * The host's page in a fresh browser profile. The language (and
 * "onboarding_done" unless `tour`) is stored through the real set_setting
 * first, the theme ("kavo-theme") is in local storage before the page runs,
 * and this resolves once the frame is shown labelled in that language and
 * the page's event stream is open (and, with `cards`, once the grid holds
 * that many cards).
 * Returns `{ page, context, browser, errors, close }`.
 */
export async function openPage(host, { lang = 'en-US', theme = 'dark', tour = false, viewport = VIEWPORT, cards = 0 } = {}) {
  await host.invoke('set_setting', { key: 'language', value: lang });
  if (!tour) await host.invoke('set_setting', { key: 'onboarding_done', value: '1' });
  const opened = await launchPage(host, { viewport, locale: lang, localStorage: { 'kavo-theme': theme } });
  try {
    await waitForFrame(opened.page, lang);
    await opened.events;
    if (cards > 0) await shown(opened.page.locator('#photo-grid > .card').nth(cards - 1), `${cards} cards in the grid`);
  } catch (e) {
    await opened.close();
    throw e;
  }
  return opened;
}

// One Chromium per test process, shared by the pages open at a time and
// closed a moment after the last of them closes (so the process can end).
let browserPromise = null;
let browserUsers = 0;
let idleTimer = null;

function acquireBrowser() {
  clearTimeout(idleTimer);
  browserUsers += 1;
  if (!browserPromise) {
    const launched = playwright().chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    browserPromise = launched;
    // Only this launch's own end may forget it: an idle browser can finish
    // disconnecting after the next one was launched, which must stay known.
    const forget = () => { if (browserPromise === launched) browserPromise = null; };
    launched.then((b) => b.on('disconnected', forget), forget);
  }
  return browserPromise;
}

function releaseBrowser() {
  browserUsers -= 1;
  if (browserUsers > 0) return;
  idleTimer = setTimeout(() => {
    const p = browserPromise;
    browserPromise = null;
    p?.then(closeOrKill).catch(() => {});
  }, 500);
}

// However a test file's tests end, its browser goes with them: a browser
// left open would keep the process alive until ctest's timeout.
if (process.env.NODE_TEST_CONTEXT) {
  after(async () => {
    clearTimeout(idleTimer);
    const p = browserPromise;
    browserPromise = null;
    const browser = await p?.catch(() => null);
    if (browser) await closeOrKill(browser);
  });
}

// A browser that never finishes closing would keep the test process alive
// until ctest's timeout: after 10 s its processes are killed.
async function closeOrKill(browser) {
  const timer = setTimeout(() => spawnSync('pkill', ['-KILL', '-P', String(process.pid), '-f', 'chromium']), 10000);
  await browser.close().catch(() => {});
  clearTimeout(timer);
}

/**
 * A page in a fresh browser context (a profile of its own) at `path` of the
 * host, with `localStorage` entries in place before the page runs; no
 * waiting for the frame. `errors` collects the page's uncaught errors;
 * `events` resolves once the page's event stream is open (the host has
 * subscribed it: an event emitted from then on reaches the page).
 */
export async function launchPage(host, { viewport = VIEWPORT, locale = 'en-US', localStorage = {}, path = '/index.html' } = {}) {
  let browser;
  try {
    browser = await acquireBrowser();
  } catch (e) {
    releaseBrowser();
    throw e;
  }
  let context;
  let released = false;
  const close = async () => {
    if (released) return;
    released = true;
    await context?.close().catch(() => {});
    releaseBrowser();
  };
  try {
    const entries = Object.entries(localStorage).map(([name, value]) => ({ name, value: String(value) }));
    context = await browser.newContext({
      viewport,
      locale,
      storageState: { cookies: [], origins: [{ origin: host.base, localStorage: entries }] },
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String((e && e.stack) || e)));
    const events = page.waitForResponse((r) => new URL(r.url()).pathname === '/events', { timeout: 60000 });
    events.catch(() => {});
    await page.goto(host.base + path);
    return { page, context, browser, errors, events, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * Resolves once the frame is shown with its texts in `lang`. The markup
 * itself reads zh-CN, so the language alone does not tell; start-up sets the
 * theme attribute right after it labels the page.
 */
export async function waitForFrame(page, lang, timeout = 30000) {
  await waitInPage(page, `the frame labelled in ${lang}`, (l) => document.documentElement.lang === l &&
    document.documentElement.hasAttribute('data-theme'), lang, {
    timeout,
    seen: () => ({ lang: document.documentElement.lang, theme: document.documentElement.dataset.theme ?? null }),
  });
  await shown(page.locator('#sidebar'), 'the sidebar', { timeout });
}

/**
 * Makes the bridge's open dialog answer `path` (a string, a list, or null for
 * "cancelled"). Resolves to a record whose `answered` counts the dialogs
 * answered so far.
 */
export async function stubFolderDialog(page, path) {
  const state = { answered: 0 };
  await page.route('**/bridge', async (route) => {
    let msg = null;
    try { msg = JSON.parse(route.request().postData() || ''); } catch { /* not ours */ }
    if (!msg || msg.op !== 'dialog.open') return route.fallback();
    const value = msg.multiple && typeof path === 'string' ? [path] : path;
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
    state.answered += 1;
  });
  return state;
}

/**
 * Watches the page's `cmd` calls: `current` in flight now, `max` seen at
 * once, `total` made. `delay` holds each call that long before it reaches
 * the host, so that a limit on concurrent calls shows.
 */
export async function trackInvokes(page, cmd, { delay = 0 } = {}) {
  const stats = { current: 0, max: 0, total: 0, bodies: [] };
  const pattern = `**/invoke/${encodeURIComponent(cmd)}`;
  const handler = async (route) => {
    stats.current += 1;
    stats.total += 1;
    stats.max = Math.max(stats.max, stats.current);
    stats.bodies.push(route.request().postData());
    try {
      if (delay) await sleep(delay);
      const response = await route.fetch();
      await route.fulfill({ response });
    } catch {
      await route.abort().catch(() => {});
    } finally {
      stats.current -= 1;
    }
  };
  await page.route(pattern, handler);
  stats.stop = () => page.unroute(pattern, handler);
  return stats;
}

/** Writes SCREENSHOT_DIR/chromium/<name>.png and returns its path. */
export async function shot(page, name, options = {}) {
  const dir = join(SCREENSHOT_DIR, 'chromium');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `${name}.png`);
  // Entry animations run to their end first, so nothing is caught half faded.
  await page.screenshot({ path, animations: 'disabled', ...options });
  return path;
}

// ---- photo folders ----

function formatOf(file) {
  if (file.format) return file.format.toLowerCase() === 'png' ? 'png' : 'jpg';
  return extname(file.name).toLowerCase() === '.png' ? 'png' : 'jpg';
}

// A colour of a 16-step grid per index: 4096 colours, each far enough from
// the others that their thumbnails differ.
export function colorOf(i) {
  const hex = (v) => v.toString(16).padStart(2, '0');
  const k = i % 4096;
  return `#${hex((k % 16) * 16 + 8)}${hex((Math.floor(k / 16) % 16) * 16 + 8)}${hex(Math.floor(k / 256) * 16 + 8)}`;
}

async function setExif(paths, lens, focal) {
  const cmds = [];
  if (lens != null) cmds.push('-M', `set Exif.Photo.LensModel Ascii ${lens}`);
  if (focal != null) {
    const f = Math.round(Number(focal) * 10);
    cmds.push('-M', `set Exif.Photo.FocalLength Rational ${f}/10`);
  }
  if (cmds.length && paths.length) await run('exiv2', [...cmds, 'mo', ...paths]);
}

/**
 * Writes real photos into `dir` (made if missing): for each
 * `{ name, width = 64, height = 48, color, lens, focal, mtime, format }` a
 * JPEG or PNG (from `format`, else the name's extension) of one colour, with
 * the EXIF lens model and focal length when given and the modification time
 * `mtime` (a Date or milliseconds) when given. Any file name works: the
 * image is made under a plain name and renamed. Returns the full paths.
 */
export async function makePhotoFolder(dir, files) {
  mkdirSync(dir, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'kavo-photos-'));
  try {
    const made = [];
    const argv = [];
    files.forEach((f, i) => {
      const tmp = join(work, `${i}.${formatOf(f)}`);
      argv.push('(', '-size', `${f.width || 64}x${f.height || 48}`, `xc:${f.color || colorOf(i)}`,
                '-write', tmp, '+delete', ')');
      made.push(tmp);
    });
    if (files.length) await run('convert', [...argv, '-size', '1x1', 'xc:none', 'null:']);
    // One exiv2 call per distinct lens and focal length.
    const groups = new Map();
    files.forEach((f, i) => {
      if (f.lens == null && f.focal == null) return;
      const key = JSON.stringify([f.lens ?? null, f.focal ?? null]);
      if (!groups.has(key)) groups.set(key, { lens: f.lens, focal: f.focal, paths: [] });
      groups.get(key).paths.push(made[i]);
    });
    for (const g of groups.values()) await setExif(g.paths, g.lens, g.focal);
    return files.map((f, i) => {
      const path = join(dir, f.name);
      mkdirSync(dirname(path), { recursive: true });
      renameSync(made[i], path);
      if (f.mtime != null) {
        const t = new Date(f.mtime);
        utimesSync(path, t, t);
      }
      return path;
    });
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

/**
 * Fills `dir` with `n` photos named `<prefix>NNNNN.jpg` (prefix "IMG_"),
 * modification times one minute apart, newest last. With `distinct` every
 * photo has pixels of its own (up to 4096); otherwise they are copies of a
 * few base photos. Returns the full paths in name order.
 */
export async function makeManyPhotos(dir, n, { distinct = false, prefix = 'IMG_', width = 48, height = 36 } = {}) {
  mkdirSync(dir, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'kavo-many-'));
  try {
    const kinds = distinct ? n : Math.min(n, 8);
    const argv = ['-size', `${width}x${height}`];
    for (let i = 0; i < kinds; i++) argv.push(`xc:${colorOf(i)}`);
    if (kinds) await run('convert', [...argv, join(work, 'b-%05d.jpg')]);
    const start = Date.now() - n * 60000;
    const paths = [];
    for (let i = 0; i < n; i++) {
      const base = join(work, `b-${String(i % kinds).padStart(5, '0')}.jpg`);
      const path = join(dir, `${prefix}${String(i + 1).padStart(5, '0')}.jpg`);
      if (distinct) renameSync(base, path); else copyFileSync(base, path);
      const t = new Date(start + i * 60000);
      utimesSync(path, t, t);
      paths.push(path);
    }
    return paths;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

/**
 * Makes `file` one the back end cannot remove: immutable where the test may
 * set that (root, who writes through mode bits), else in a folder it may not
 * write (any other user). Returns the undo.
 */
export function lockAgainstRemoval(file) {
  try {
    execFileSync('chattr', ['+i', file], { stdio: 'ignore' });
    return () => execFileSync('chattr', ['-i', file], { stdio: 'ignore' });
  } catch {
    chmodSync(dirname(file), 0o555);
    return () => chmodSync(dirname(file), 0o755);
  }
}

/**
 * Runs in the page: starts command `cmd` and asks the main-loop command
 * get_logs again and again until `cmd` answers. The longest wait for that
 * answer is the longest the shell's main loop was held (plus one trip
 * through the bridge). Returns { ok, value, error, longest, pings, total }.
 */
export async function mainLoopProbe(cmd, args) {
  const started = performance.now();
  let done = null;
  const work = window.hostBridge.invoke(cmd, args)
    .then((value) => { done = { ok: true, value }; }, (e) => { done = { ok: false, error: String(e) }; });
  let longest = 0;
  let pings = 0;
  while (!done) {
    const t0 = performance.now();
    await window.hostBridge.invoke('get_logs', { limit: 1 });
    longest = Math.max(longest, performance.now() - t0);
    pings += 1;
  }
  await work;
  return { ...done, longest, pings, total: performance.now() - started };
}
