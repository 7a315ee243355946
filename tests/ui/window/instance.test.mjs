// The program itself under Xvfb, without WebDriver: one window per library,
// and a window whose page is covered by the theme's background until the
// page has labelled and themed itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { KAVO_BIN, SCREENSHOT_DIR, startHost } from '../lib/harness.mjs';
import { until } from '../lib/wait.mjs';
import { startWindow, startXvfb } from '../lib/window.mjs';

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
  return { run, windows, dirs, display: xvfb.display, close };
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

// The screen frame by frame (tests/shell/frame_probe.cpp), from before the
// program starts: resolves `stop()` with one { ms, white, dark, light, colours }
// a frame read.
const FRAME_PROBE = process.env.KAVO_FRAME_PROBE || join(dirname(KAVO_BIN), 'kavo_frame_probe');

function watchScreen(display) {
  const probe = spawn(FRAME_PROBE, [display, '60000'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const frames = [];
  let rest = '';
  probe.stdout.on('data', (d) => {
    const lines = (rest + d).split('\n');
    rest = lines.pop();
    for (const l of lines) {
      const [ms, white, dark, light, colours] = l.split(' ').map(Number);
      frames.push({ ms, white, dark, light, colours });
    }
  });
  const exited = new Promise((ok) => probe.once('exit', ok));
  return { frames, stop: async () => { probe.stdin.end(); await exited; return frames; } };
}

// A page is more than a few flat colours.
const PAGE_COLOURS = 50;

// Each start is watched from before the program runs until its page has been
// on screen for a second. The script engine runs without its JIT, so that
// the page takes long to label itself while the web view has long drawn its
// first frame of the markup (Chinese, without a theme): a window that showed
// the view before the page asked would show that frame.
// A light start follows a start that chose the light theme (through
// WebDriver, on the same library).
for (const { theme, background } of [
  { theme: 'dark', background: 'dark' },
  { theme: 'light', background: 'light' },
]) {
  test(`the window is first seen over the ${theme} theme's background, never white or unlabelled`, async () => {
    const lib = await library();
    try {
      if (theme !== 'dark') {
        const w = await startWindow({ theme, dirs: lib.dirs });
        try {
          // The page names its background once the themed frame is drawn.
          const kept = join(lib.dirs.data, 'app.kavo.photos', 'webview', 'window-background');
          await until('the background kept', () => existsSync(kept) && readFileSync(kept, 'utf8').includes('245'), 30000);
        } finally {
          await w.close();
        }
      }
      const screen = watchScreen(lib.display);
      lib.run({ JSC_useJIT: 'false' });
      // The first moment the window is mapped, and the screen right then.
      const shown = await until('the window mapped', () => lib.windows().find((w) => w.viewable), { timeout: 60000, interval: 5 });
      mkdirSync(join(SCREENSHOT_DIR, 'window'), { recursive: true });
      assert.ok(shown);
      execFileSync('import', ['-display', lib.display, '-window', 'root', join(SCREENSHOT_DIR, 'window', `first-frame-${theme}.png`)]);
      const pageAt = () => screen.frames.find((f) => f.colours >= PAGE_COLOURS)?.ms;
      await until('the page on screen', () => pageAt() !== undefined, { timeout: 60000, interval: 50 });
      const end = pageAt() + 1000;
      await until('a second of the page', () => screen.frames.at(-1).ms > end, { timeout: 30000, interval: 50 });
      const frames = (await screen.stop()).filter((f) => f.colours > 0);
      execFileSync('import', ['-display', lib.display, '-window', 'root', join(SCREENSHOT_DIR, 'window', `started-${theme}.png`)]);
      const first = frames[0];
      assert.ok(first.colours < PAGE_COLOURS && first[background] > 0.95,
                `the first frame is the ${theme} background alone: ${JSON.stringify(first)}`);
      const covered = frames.filter((f) => f.colours < PAGE_COLOURS);
      const page = frames.filter((f) => f.colours >= PAGE_COLOURS);
      for (const f of covered) assert.ok(f[background] > 0.95, `a flat frame not of the ${theme} background: ${JSON.stringify(f)}`);
      for (const f of frames) assert.ok(f.white < 0.2, `a white frame: ${JSON.stringify(f)}`);
      // The unlabelled markup draws with the dark theme's colours, whatever
      // the stored theme.
      if (theme === 'light') for (const f of page) assert.ok(f.dark < 0.5, `a dark frame: ${JSON.stringify(f)}`);
      assert.ok(page.length > 0);
    } finally {
      await lib.close();
    }
  });
}
