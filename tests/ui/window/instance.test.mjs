// The program itself under Xvfb, without WebDriver: one window per library,
// and a window that is mapped only once the page has painted itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KAVO_BIN, SCREENSHOT_DIR, startHost } from '../lib/harness.mjs';
import { until } from '../lib/wait.mjs';
import { startXvfb } from '../lib/window.mjs';

const TITLE = 'KAVO - AI Local Photo Manager';

// A library of its own (English, no tour) and a display of its own; `run()`
// starts kavo on them.
async function library() {
  const root = mkdtempSync(join(tmpdir(), 'kavo-instance-'));
  const dirs = { root, data: join(root, 'data'), cache: join(root, 'cache'), home: join(root, 'home'),
                 config: join(root, 'config') };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const host = await startHost({ dirs });
  try {
    await host.invoke('set_setting', { key: 'language', value: 'en-US' });
    await host.invoke('set_setting', { key: 'onboarding_done', value: '1' });
  } finally {
    await host.stop();
  }
  const xvfb = await startXvfb();
  const env = {
    ...process.env, DISPLAY: xvfb.display, HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', MESA_SHADER_CACHE_DISABLE: 'true',
  };
  const started = [];
  // extra: more of the environment (no session bus).
  const run = (extra = {}) => {
    const child = spawn(KAVO_BIN, [], { env: { ...env, ...extra }, stdio: 'ignore' });
    child.exited = new Promise((ok) => child.once('exit', (code) => ok(code)));
    started.push(child);
    return child;
  };
  // The top-level windows of that title, with whether each is mapped.
  const windows = (title = TITLE) => execFileSync('xwininfo', ['-display', xvfb.display, '-root', '-tree']).toString()
    .split('\n').filter((l) => l.includes(`"${title}"`)).map((l) => l.trim().split(/\s+/)[0])
    .map((id) => {
      const info = execFileSync('xwininfo', ['-display', xvfb.display, '-id', id]).toString();
      return { id, viewable: info.includes('IsViewable') };
    });
  const close = async () => {
    for (const c of started) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    await Promise.all(started.map((c) => c.exited));
    await xvfb.stop();
    rmSync(root, { recursive: true, force: true });
  };
  return { run, windows, display: xvfb.display, close };
}

test('a second start of the same library brings the first window forward and exits: one window stays', async () => {
  const lib = await library();
  try {
    const first = lib.run();
    await until('the first window shown', () => lib.windows().some((w) => w.viewable), 60000);
    const second = lib.run();
    const code = await Promise.race([second.exited, new Promise((ok) => setTimeout(() => ok('still running'), 30000))]);
    assert.equal(code, 0, 'the second start exits at once');
    assert.equal(lib.windows().filter((w) => w.viewable).length, 1, 'one window');
    assert.equal(first.exitCode, null, 'the first one goes on');
  } finally {
    await lib.close();
  }
});

// Without a session bus the library's lock keeps a second start out, with
// the first one on the bus or off it: the second says why in a message box
// (a window titled "KAVO") and opens no window of its own.
const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kavo-test-bus' };
const LOCK_CASES = [
  { what: 'neither start on a session bus', first: NO_BUS, second: NO_BUS },
  { what: 'the first start on the bus, the second off it', first: {}, second: NO_BUS },
];

test('a second start without a session bus says the library is open and opens no second window', async () => {
  for (const c of LOCK_CASES) {
    const lib = await library();
    try {
      const first = lib.run(c.first);
      await until(`${c.what}: the first window shown`, () => lib.windows().some((w) => w.viewable), 60000);
      const second = lib.run(c.second);
      await until(`${c.what}: the message box`, () => lib.windows('KAVO').some((w) => w.viewable), 60000);
      mkdirSync(join(SCREENSHOT_DIR, 'window'), { recursive: true });
      execFileSync('import', ['-display', lib.display, '-window', 'root',
        join(SCREENSHOT_DIR, 'window', `second-start-${LOCK_CASES.indexOf(c)}.png`)]);
      assert.equal(lib.windows().length, 1, `${c.what}: one main window`);
      assert.equal(second.exitCode, null, `${c.what}: the second start waits on its message box`);
      assert.equal(first.exitCode, null, `${c.what}: the first one goes on`);
    } finally {
      await lib.close();
    }
  }
});

test('the window is first seen over the dark theme\'s background, never white', async () => {
  const lib = await library();
  try {
    lib.run();
    // The first moment the window is mapped, and the screen right then.
    const shown = await until('the window mapped', () => lib.windows().find((w) => w.viewable), { timeout: 60000, interval: 5 });
    mkdirSync(join(SCREENSHOT_DIR, 'window'), { recursive: true });
    const path = join(SCREENSHOT_DIR, 'window', 'first-frame-dark.png');
    assert.ok(shown);
    execFileSync('import', ['-display', lib.display, '-window', 'root', path]);
    // The share of near-white pixels of the screen (the window covers about
    // two thirds of it, the rest is black): the labels are light on dark, a
    // white window is most of it.
    const white = Number(execFileSync('convert', [path, '-colorspace', 'gray', '-threshold', '85%', '-format', '%[fx:mean]', 'info:']).toString());
    assert.ok(white < 0.2, `near-white share of the first frame: ${white}`);
  } finally {
    await lib.close();
  }
});
