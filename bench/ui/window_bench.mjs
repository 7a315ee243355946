// Start-up of the frame in the real window (kavo --automation under Xvfb,
// WebKitWebDriver).
//
// Process start: in each of --starts rounds, kavo and the yardstick
// build/minimal_webview (the least WebKitGTK program showing a labelled page,
// bench/minimal_webview.c) are each started once through a session request,
// in alternating order, on fresh XDG directories, and timed from the request
// to the page first seen labelled in the stored language (document language
// and theme set, sidebar shown). Printed per program: median and range of
// that time, of its part before the page's navigation began
// (performance.timeOrigin) and of the CPU time of the program's processes
// (the program and its WebKit children) at that moment; and kavo's ratio to
// the yardstick within each round.
//
// With --thumbs N the library holds N photos whose thumbnails are made
// before each start, and the yardstick shows those same thumbnail files: the
// time then runs on to the first poll that sees all N shown (loaded, laid
// out) and to the second animation frame after it (drawn); each program's
// figures are given for those moments and for the labelled page drawn.
//
// Navigation: the time from a navigation in the running window to the frame
// shown labelled, read from the page's own clock (performance.now() counts
// from the navigation) at the first poll that sees it. With --chromium the
// same in headless Chromium against the test host, and there also the
// page's JavaScript heap at rest (WebKit offers no heap figure to WebDriver).
//
//   node bench/ui/window_bench.mjs [--starts 7] [--runs 10] [--lang en-US] [--before <kavo binary>] [--chromium]
//                                  [--thumbs 20]
// --before adds an earlier kavo build to the same rounds.
// Environment as for tests/ui (KAVO_BIN, KAVO_TEST_HOST, KAVO_NODE_MODULES);
// KAVO_MINIMAL_WEBVIEW names the yardstick (default: beside KAVO_BIN).
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { parseArgs } from 'node:util';
import { KAVO_BIN, addFolder, makeManyPhotos, openPage, startHost } from '../../tests/ui/lib/harness.mjs';
import { startWindow } from '../../tests/ui/lib/window.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '10' },
    starts: { type: 'string', default: '7' },
    before: { type: 'string' },
    lang: { type: 'string', default: 'en-US' },
    chromium: { type: 'boolean', default: false },
    thumbs: { type: 'string', default: '0' },
  },
});
const RUNS = Number(opt.runs);
const STARTS = Number(opt.starts);
const MINIMAL = process.env.KAVO_MINIMAL_WEBVIEW || join(dirname(KAVO_BIN), 'minimal_webview');
const LANG = opt.lang;
const THUMBS = Number(opt.thumbs);
const PHOTO_DIR = THUMBS > 0 ? mkdtempSync(join(tmpdir(), 'kavo-start-photos-')) : '';
if (THUMBS > 0) await makeManyPhotos(PHOTO_DIR, THUMBS, { distinct: true, width: 640, height: 480 });

// Runs in the page: once the frame is labelled, the epoch time of the
// navigation start and the page clock; else null.
// From its first call in a document it keeps the page clock of every
// animation frame (window.__benchFrames), so that the bench can tell when a
// change was first drawn.
function labelledClock(lang) {
  if (window.__benchOld) return null;
  if (!window.__benchFrames) {
    window.__benchFrames = [];
    const tick = (t) => { window.__benchFrames.push(t); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  }
  const bar = document.getElementById('sidebar');
  const ok = document.documentElement.lang === lang && document.documentElement.hasAttribute('data-theme') && !!bar &&
    bar.getClientRects().length > 0 && getComputedStyle(bar).visibility !== 'hidden';
  return ok ? { origin: performance.timeOrigin, at: performance.now() } : null;
}

// A change the page made at `at` (page clock) is drawn in the frame whose
// callbacks run next and is on screen by the frame after: the second frame
// after `at`, or null while it has not come.
function drawnClock(at) {
  const later = (window.__benchFrames || []).filter((t) => t > at);
  return later.length >= 2 ? later[1] : null;
}

// Runs in the page: once `n` thumbnails are shown (kavo's cards, the
// yardstick's boxes), the page clock; else null.
function thumbsClock(n) {
  let shown = 0;
  for (const img of document.querySelectorAll('.card__thumb img, img.thumb')) {
    if (img.complete && img.naturalWidth > 0 && img.getClientRects().length > 0) shown++;
  }
  return shown >= n ? performance.now() : null;
}

async function firstLabelled(w) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const seen = await w.exec(labelledClock, LANG).catch(() => null);
    if (seen) return seen.at;
    if (Date.now() > deadline) throw new Error('the frame was not labelled within 60 s');
  }
}

// CPU seconds (user + system, with reaped children) of every descendant of
// `root`, by command name: the program WebKitWebDriver started and its WebKit
// processes.
function treeCpu(root) {
  const procs = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const f = stat.slice(close + 2).split(' ');
    // Fields after the name: 1 ppid, 11-14 utime stime cutime cstime (ticks).
    const ticks = Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    procs.set(Number(name), { ppid: Number(f[1]), comm, ticks });
  }
  const out = {};
  const walk = (pid) => {
    for (const [child, p] of procs) {
      if (p.ppid !== pid) continue;
      out[p.comm] = (out[p.comm] || 0) + p.ticks / 100;
      walk(child);
    }
  };
  walk(root);
  return out;
}

// The photos' thumbnails, made through the host on the start's library.
async function makeThumbs(host) {
  await addFolder(host, PHOTO_DIR);
  const photos = await host.invoke('get_photos', { folderId: null });
  const files = [];
  for (const p of photos.slice(0, THUMBS)) files.push(await host.invoke('get_thumbnail', { path: p.path }));
  return files;
}

async function coldStart(binary, minimal) {
  let seen = null;
  let thumbsAt = null;
  let cpu = null;
  let thumbCpu = null;
  let thumbsDrawn = null;
  let labelledDrawn = null;
  const args = [];
  const w = await startWindow({
    lang: LANG, binary, args, capabilities: { pageLoadStrategy: 'none' },
    setup: THUMBS > 0 ? async (host) => {
      const files = await makeThumbs(host);
      if (minimal) args.push(...files);
    } : undefined,
    ready: async (win) => {
      const deadline = Date.now() + 60000;
      for (;;) {
        seen = await win.exec(labelledClock, LANG).catch(() => null);
        if (seen) break;
        if (Date.now() > deadline) throw new Error(`${binary}: the page was not labelled within 60 s`);
      }
      cpu = treeCpu(win.driverPid);
      if (THUMBS === 0) return;
      for (;;) {
        thumbsAt = await win.exec(thumbsClock, THUMBS).catch(() => null);
        if (thumbsAt) break;
        if (Date.now() > deadline) throw new Error(`${binary}: ${THUMBS} thumbnails were not shown within 60 s`);
      }
      for (;;) {
        thumbsDrawn = await win.exec(drawnClock, thumbsAt).catch(() => null);
        if (thumbsDrawn) break;
        if (Date.now() > deadline) throw new Error(`${binary}: the thumbnails were not drawn within 60 s`);
      }
      thumbCpu = treeCpu(win.driverPid);
      labelledDrawn = await win.exec(drawnClock, seen.at);
    },
  });
  await w.close();
  const total = seen.origin + seen.at - w.requestedAt;
  const thumbs = thumbsDrawn === null ? 0 : seen.origin + thumbsDrawn - w.requestedAt;
  const drawn = labelledDrawn === null ? 0 : seen.origin + labelledDrawn - w.requestedAt;
  return { total, drawn, native: seen.origin - w.requestedAt, cpu, thumbs, thumbCpu: thumbCpu || {} };
}

const sum = (cpu) => Object.values(cpu).reduce((a, b) => a + b, 0);
const sumCpu = (cpu) => sum(cpu) * 1000;

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  return { median: v[Math.floor(v.length / 2)], min: v[0], max: v[v.length - 1] };
}

const fmt = (s, digits = 0, unit = ' ms') =>
  `median ${s.median.toFixed(digits)}${unit} (${s.min.toFixed(digits)}-${s.max.toFixed(digits)})`;

async function startRounds() {
  const programs = [['kavo', KAVO_BIN], ['minimal WebKitGTK', MINIMAL]];
  if (opt.before) programs.splice(1, 0, ['kavo before', opt.before]);
  const rounds = [];
  for (let i = 0; i < STARTS; i++) {
    const order = i % 2 ? [...programs].reverse() : programs;
    const round = {};
    for (const [name, binary] of order) round[name] = await coldStart(binary, binary === MINIMAL);
    rounds.push(round);
  }
  for (const [name] of programs) {
    const runs = rounds.map((r) => r[name]);
    const names = [...new Set(runs.flatMap((r) => Object.keys(r.cpu)))];
    const split = names.map((n) => `${n} ${fmt(stats(runs.map((r) => (r.cpu[n] || 0) * 1000)))}`).join('; ');
    console.log(`${name}: process start to labelled page ${fmt(stats(runs.map((r) => r.total)))}; ` +
                `before the navigation began ${fmt(stats(runs.map((r) => r.native)))}; ` +
                `CPU to then ${fmt(stats(runs.map((r) => sumCpu(r.cpu))))} [${split}]`);
    if (THUMBS > 0) {
      console.log(`${name}: process start to the labelled page drawn ${fmt(stats(runs.map((r) => r.drawn)))}`);
      console.log(`${name}: process start to ${THUMBS} thumbnails drawn ${fmt(stats(runs.map((r) => r.thumbs)))}; ` +
                  `CPU to then ${fmt(stats(runs.map((r) => sumCpu(r.thumbCpu))))}`);
    }
  }
  const ratio = (name, key) => stats(rounds.map((r) => r[name][key] / r['minimal WebKitGTK'][key]));
  for (const [name] of programs.slice(0, -1)) {
    console.log(`${name} / minimal WebKitGTK, same round: start to labelled ${fmt(ratio(name, 'total'), 2, '')}, ` +
                `CPU ${fmt(stats(rounds.map((r) => sum(r[name].cpu) / sum(r['minimal WebKitGTK'].cpu))), 2, '')}, ` +
                `over ${STARTS} rounds`);
    if (THUMBS > 0) {
      console.log(`${name} / minimal WebKitGTK, same round: start to the labelled page drawn ` +
                  `${fmt(ratio(name, 'drawn'), 2, '')}; start to ${THUMBS} thumbnails drawn ${fmt(ratio(name, 'thumbs'), 2, '')}`);
    }
  }
}

async function windowRuns() {
  const t0 = Date.now();
  const w = await startWindow({ lang: LANG, capabilities: { pageLoadStrategy: 'none' } });
  const coldMs = Date.now() - t0;
  const times = [];
  try {
    for (let i = 0; i < RUNS; i++) {
      // The old document is marked, so that only the new one's answer counts.
      await w.exec(() => { window.__benchOld = true; });
      await w.session.call('POST', '/url', { url: 'kavo://localhost/index.html' });
      times.push(await firstLabelled(w));
    }
  } finally {
    await w.close();
  }
  return { times, coldMs, where: 'real window' };
}

async function chromiumRuns() {
  const host = await startHost();
  const times = [];
  try {
    const t0 = Date.now();
    const { page, close } = await openPage(host, { lang: LANG });
    const coldMs = Date.now() - t0;
    try {
      for (let i = 0; i < RUNS; i++) {
        await page.reload({ waitUntil: 'commit' });
        const seen = await page.waitForFunction(labelledClock, LANG, { polling: 'raf', timeout: 60000 });
        times.push((await seen.jsonValue()).at);
      }
      // The heap at rest on the empty library, after a collection.
      await page.waitForTimeout(3000);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      console.log(`headless Chromium: JavaScript heap at rest (empty library): ${(usedSize / 1048576).toFixed(2)} MiB`);
    } finally {
      await close();
    }
    return { times, coldMs, where: 'headless Chromium' };
  } finally {
    await host.stop();
  }
}

console.log(`load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
if (!opt.chromium && STARTS > 0) await startRounds();
if (PHOTO_DIR) rmSync(PHOTO_DIR, { recursive: true, force: true });
console.log(`load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
if (RUNS === 0) process.exit(0);
const { times, coldMs, where } = opt.chromium ? await chromiumRuns() : await windowRuns();
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`${where}: frame labelled (${LANG}) after navigation: median ${median.toFixed(0)} ms, ` +
            `min ${times[0].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms over ${times.length} runs`);
console.log(`first start to labelled (${opt.chromium ? 'browser launch' : 'process start'} included): ${coldMs} ms`);
