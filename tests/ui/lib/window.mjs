// The real window: `kavo --automation` on a private Xvfb display (with a
// small window manager), driven by WebKitWebDriver over plain W3C WebDriver
// (fetch).
//
// Environment as in harness.mjs; KAVO_BIN is the kavo binary (build/kavo).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KAVO_BIN, SCREENSHOT_DIR, startHost } from './harness.mjs';
import { until } from './wait.mjs';

export const SCREEN = { width: 1600, height: 1000 };

function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

function stopProcess(child, signal = 'SIGTERM', grace = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((ok) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), grace);
    child.once('exit', () => { clearTimeout(timer); ok(); });
    child.kill(signal);
  });
}

/** Starts Xvfb on a display it picks itself (-displayfd); resolves `{ display, process }`. */
export async function startXvfb({ width = SCREEN.width, height = SCREEN.height } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
                      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((ok, fail) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) ok(`:${out.trim()}`);
    });
    child.once('exit', (code) => fail(new Error(`Xvfb exited (${code}): ${stderr}`)));
    setTimeout(() => fail(new Error(`Xvfb did not start: ${stderr}`)), 20000).unref();
  });
  return { display, process: child, stop: () => stopProcess(child) };
}

// A window manager, so that maximise and restore act (without one nobody
// answers the window's requests). No panel, no menus.
function startWindowManager(display, dir) {
  const rc = join(dir, 'jwmrc');
  writeFileSync(rc, '<?xml version="1.0"?>\n<JWM></JWM>\n');
  return spawn('jwm', ['-display', display, '-f', rc], { stdio: 'ignore' });
}

// How many colours a picture has.
export function colours(path) {
  return Number(execFileSync('convert', [path, '-format', '%k', 'info:']).toString());
}

/** A W3C WebDriver client for one session. */
function client(base, sessionId) {
  async function call(method, path, body) {
    const res = await fetch(`${base}/session/${sessionId}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok || (json.value && json.value.error)) {
      const v = json.value || {};
      throw new Error(`WebDriver ${method} ${path}: ${v.error || res.status}: ${v.message || ''}`);
    }
    return json.value;
  }
  return { call, id: sessionId };
}

/**
 * Runs in the page: the first element of `sel`, or with `text` the first
 * whose text (that of its descendant `within`, when given) is `text`; null
 * when there is none.
 */
export function pick(sel, text = null, within = null) {
  if (text === null) return document.querySelector(sel);
  return [...document.querySelectorAll(sel)].find((e) => (within ? e.querySelector(within) : e)?.textContent === text)
    ?? null;
}

/**
 * Runs in the page: why a person could not click `pick(sel, text, within)`
 * yet, or '' when they could: the element is there and displayed, enabled,
 * at rest (its box the same over two frames and no finite animation running
 * on it or around it) and not covered at its centre, where WebDriver clicks.
 * An element out of view is scrolled to, as WebDriver would, and judged at
 * the next try. (The picking is written out again: a page function cannot
 * call one defined here.)
 */
export function notClickable(sel, text = null, within = null) {
  const el = text === null ? document.querySelector(sel) : [...document.querySelectorAll(sel)]
    .find((e) => (within ? e.querySelector(within) : e)?.textContent === text);
  if (!el) return 'absent';
  if (!el.getClientRects().length) return 'not displayed';
  if (getComputedStyle(el).visibility !== 'visible') return 'hidden';
  if (el.disabled || el.closest('[inert], fieldset[disabled]')) return 'disabled';
  const moving = document.getAnimations().find((a) => a.playState === 'running'
    && a.effect.getComputedTiming().endTime !== Infinity && a.effect.target?.contains?.(el));
  if (moving) return `animating (${moving.animationName || moving.transitionProperty || 'animation'})`;
  const box = () => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
  const before = box();
  return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => {
    if (box() !== before) return ok('moving');
    const r = el.getBoundingClientRect();
    const x = r.x + r.width / 2;
    const y = r.y + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      return ok('out of view');
    }
    const top = document.elementFromPoint(x, y);
    if (top && top !== el && !el.contains(top)) {
      return ok(`covered by ${top.tagName.toLowerCase()}${top.id ? `#${top.id}` : ''}${top.className && typeof top.className === 'string'
        ? `.${top.className.trim().split(/\s+/).join('.')}` : ''}`);
    }
    return ok('');
  })));
}

// The page's script of a function and its arguments.
function scriptOf(fn) {
  return typeof fn === 'function' ? `return (${fn}).apply(null, arguments);` : fn;
}

/**
 * Starts the real kavo under a new Xvfb through WebKitWebDriver, with fresh
 * XDG directories (or the given `dirs`, { root, data, cache, home, config },
 * which are then kept). The language (and "onboarding_done" unless `tour`) is
 * stored beforehand by a test host on the same directories; the theme goes
 * into the window's local storage. `setup(host)` may prepare more through
 * that host first (folders, settings). `args` go to kavo after --automation
 * (left out with `automation: false`, to see it refused; `abortSession(log)`
 * then says when to stop waiting), `capabilities` into the session request.
 * Resolves once the frame is shown labelled, or once `ready(w)` has resolved
 * when given (a bench's own wait). `binary` is the program WebKitWebDriver
 * starts (KAVO_BIN unless given). Returns
 *   { session, dirs, display, requestedAt, driverPid, exec(fn|script, ...args), invoke(cmd, args),
 *     click(css, { text, within }), showView(control, id), text(css), waitFor(fn, ...args), waitForFrame(lang),
 *     reload(lang, fn, ...args),
 *     shot(name), settled(), log(), pageErrors(), close() }
 * where `exec` runs in the page (a returned promise is awaited).
 */
export async function startWindow({ lang = 'en-US', theme = 'dark', tour = false, args = [], capabilities = {}, setup,
                                    automation = true, abortSession, binary = KAVO_BIN, ready, dirs: given } = {}) {
  const root = given ? given.root : mkdtempSync(join(tmpdir(), 'kavo-window-'));
  const dirs = given || { root, data: join(root, 'data'), cache: join(root, 'cache'), home: join(root, 'home'),
                          config: join(root, 'config') };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const env = {
    ...process.env,
    HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache, XDG_CONFIG_HOME: dirs.config,
    MESA_SHADER_CACHE_DISABLE: 'true', GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1',
  };

  let xvfb = null;
  let wm = null;
  let driver = null;
  let session = null;
  let driverLog = '';
  let requestedAt = 0;
  const cleanup = async () => {
    if (session) await session.call('DELETE', '').catch(() => {});
    await stopProcess(driver);
    await stopProcess(wm);
    await xvfb?.stop();
    if (!given) rmSync(root, { recursive: true, force: true });
  };

  try {
    // Settings are in the library the window opens.
    const host = await startHost({ dirs });
    try {
      await host.invoke('set_setting', { key: 'language', value: lang });
      if (!tour) await host.invoke('set_setting', { key: 'onboarding_done', value: '1' });
      if (setup) await setup(host);
    } finally {
      await host.stop();
    }

    xvfb = await startXvfb();
    env.DISPLAY = xvfb.display;
    wm = startWindowManager(xvfb.display, dirs.root);
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    driver.stdout.on('data', (d) => { driverLog += d; });
    driver.stderr.on('data', (d) => { driverLog += d; });
    const base = `http://127.0.0.1:${port}`;
    await until('WebKitWebDriver to listen', async () => {
      if (driver.exitCode !== null) throw new Error(`exited (${driver.exitCode})`);
      return fetch(`${base}/status`).then((r) => r.ok, () => false);
    }, 20000).catch((e) => { throw new Error(`WebKitWebDriver did not start (${e.message}):\n${driverLog}`); });
    // The request waits until kavo lets the session in; abortSession(log)
    // may give up on it.
    const abort = new AbortController();
    const watch = abortSession && setInterval(() => { if (abortSession(driverLog)) abort.abort(); }, 250);
    let res;
    let created;
    try {
      requestedAt = Date.now();
      res = await fetch(`${base}/session`, {
        signal: abort.signal,
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          capabilities: {
            alwaysMatch: {
              ...capabilities,
              'webkitgtk:browserOptions': { binary, args: [...(automation ? ['--automation'] : []), ...args] },
            },
          },
        }),
      });
      created = await res.json();
    } catch (e) {
      throw Object.assign(new Error(`no WebDriver session: ${e.message}\n${driverLog}`), { log: driverLog, cause: e });
    } finally {
      clearInterval(watch);
    }
    if (!res.ok || !created.value?.sessionId) {
      throw Object.assign(new Error(`no WebDriver session: ${JSON.stringify(created)}\n${driverLog}`), { log: driverLog });
    }
    session = client(base, created.value.sessionId);
  } catch (e) {
    await cleanup();
    throw e;
  }

  const exec = (fn, ...fnArgs) => session.call('POST', '/execute/sync', { script: scriptOf(fn), args: fnArgs });
  const find = (css) => session.call('POST', '/element', { using: 'css selector', value: css })
    .then((el) => Object.values(el)[0]);

  // The page tests' one wait, run in the page: resolves with the first truthy
  // value of `fn(...fnArgs)`; a failed call (the page reloading) counts as
  // not yet. Generous: under a loaded machine the window's first frames are slow.
  const waitFor = (fn, ...fnArgs) => until(`${String(fn)} in the window`, () => exec(fn, ...fnArgs), 60000);

  // Runs in the page: every finite animation and transition has ended.
  const animationsDone = () => document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect.getComputedTiming().endTime === Infinity);

  const w = {
    session,
    dirs,
    display: xvfb.display,
    // Date.now() at the session request, which starts the program.
    requestedAt,
    driverPid: driver.pid,
    exec,
    invoke: (cmd, cmdArgs = {}) => exec(
      (c, a) => window.hostBridge.invoke(c, a).then((value) => ({ value }), (error) => ({ error })),
      cmd, cmdArgs).then((r) => { if ('error' in r) throw new Error(r.error); return r.value; }),
    /**
     * Clicks `css` as a person would: once it can take the click (see
     * notClickable: displayed, enabled, at rest, not covered), never before.
     * With `text`, the first `css` element whose text (that of its
     * descendant `within`, when given) is `text`.
     */
    async click(css, { text = null, within = null } = {}) {
      const what = text === null ? css : `${css} with ${within ? `${within} ` : ''}"${text}"`;
      let why = '';
      await until(`${what} to take a click`, async () => {
        why = await exec(notClickable, css, text, within);
        return why === '';
      }, 60000).catch((e) => { throw new Error(`${e.message.replace(/ \(last: .*$/, '')} (it was: ${why})`); });
      const id = text === null ? await find(css) : Object.values(await exec(pick, css, text, within))[0];
      await session.call('POST', `/element/${id}/click`, {});
    },
    /**
     * Clicks `control` and resolves once the view section `id` is shown as a
     * person sees it: the only view not hidden, laid out, and come to rest.
     */
    async showView(control, id) {
      await w.click(control);
      await waitFor((viewId) => {
        const shownViews = [...document.querySelectorAll('.view')].filter((v) => !v.classList.contains('view--hidden'));
        return shownViews.length === 1 && shownViews[0].id === viewId && shownViews[0].getClientRects().length > 0;
      }, id);
      await w.settled();
    },
    /** The element's visible text (innerText); throws when there is none such. */
    async text(css) {
      const r = await exec((sel) => {
        const el = document.querySelector(sel);
        return el ? { text: el.innerText } : null;
      }, css);
      if (!r) throw new Error(`no element ${css}`);
      return r.text;
    },
    waitFor,
    /**
     * Resolves once the frame is shown with its texts in `l` (the markup
     * reads zh-CN: start-up sets the theme attribute right after labelling).
     */
    waitForFrame: (l) => waitFor((want) => {
      const root = document.documentElement;
      const bar = document.getElementById('sidebar');
      return root.lang === want && root.hasAttribute('data-theme') && !!bar && bar.getClientRects().length > 0;
    }, l),
    /**
     * Writes SCREENSHOT_DIR/window/<name>.png (the web view) and returns its
     * path. Entry animations would catch cards and panels half faded, so it
     * first waits (5 s at most) for the finite ones to end. The first paint
     * can lag well behind the document under load: until the view shows more
     * than a flat colour, this shoots again.
     */
    async shot(name) {
      await w.settled();
      const dir = join(SCREENSHOT_DIR, 'window');
      mkdirSync(dir, { recursive: true });
      const path = join(dir, `${name}.png`);
      const tmp = `${path}.${process.pid}.tmp`;
      await until(`a painted screenshot ${name}`, async () => {
        writeFileSync(tmp, Buffer.from(await session.call('GET', '/screenshot'), 'base64'));
        return colours(tmp) >= 8;
      }, { timeout: 60000, interval: 500 }).catch(() => {});
      renameSync(tmp, path);
      return path;
    },
    /**
     * Resolves once the window has come to rest: its finite animations and
     * transitions have ended (5 s at most: a stuck one must not hold a
     * test) and two frames have been painted since.
     */
    async settled() {
      await until('the animations to end', () => exec(animationsDone), { timeout: 5000 }).catch(() => {});
      await exec(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
    },
    /**
     * Runs `fn(...args)` in the page if given (e.g. to store a setting),
     * reloads, and resolves once the new document shows the frame in `l`.
     */
    async reload(l = lang, fn = null, ...args) {
      const run = fn ? `(${fn}).apply(null, arguments);` : '';
      await exec(`${run} window.__kavoOld = true; location.reload();`, ...args);
      await waitFor(() => !window.__kavoOld);
      await w.waitForFrame(l);
    },
    log: () => driverLog,
    /** The page's uncaught errors and rejections as it reported them to the back end. */
    pageErrors: () => driverLog.split('\n').filter((l) => /\[webview:(error|rejection)\]/.test(l)),
    close: cleanup,
  };

  try {
    if (ready) {
      await ready(w);
      return w;
    }
    await w.waitForFrame(lang);
    if (await exec(() => document.documentElement.getAttribute('data-theme')) !== theme) {
      await w.reload(lang, (t) => localStorage.setItem('kavo-theme', t), theme);
    }
  } catch (e) {
    const detail = driverLog;
    await cleanup();
    throw Object.assign(new Error(`${e.message}\n${detail}`), { log: detail, cause: e });
  }
  return w;
}
