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
// Navigation: the time from a navigation in the running window to the frame
// shown labelled, read from the page's own clock (performance.now() counts
// from the navigation) at the first poll that sees it. With --chromium the
// same in headless Chromium against the test host, and there also the
// page's JavaScript heap at rest (WebKit offers no heap figure to WebDriver).
//
//   node bench/ui/window_bench.mjs [--starts 7] [--runs 10] [--lang en-US] [--before <kavo binary>] [--chromium]
// --before adds an earlier kavo build to the same rounds.
// Environment as for tests/ui (KAVO_BIN, KAVO_TEST_HOST, KAVO_NODE_MODULES);
// KAVO_MINIMAL_WEBVIEW names the yardstick (default: beside KAVO_BIN).
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { parseArgs } from 'node:util';
import { KAVO_BIN, openPage, startHost } from '../../tests/ui/lib/harness.mjs';
import { startWindow } from '../../tests/ui/lib/window.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '10' },
    starts: { type: 'string', default: '7' },
    before: { type: 'string' },
    lang: { type: 'string', default: 'en-US' },
    chromium: { type: 'boolean', default: false },
  },
});
const RUNS = Number(opt.runs);
const STARTS = Number(opt.starts);
const MINIMAL = process.env.KAVO_MINIMAL_WEBVIEW || join(dirname(KAVO_BIN), 'minimal_webview');
const LANG = opt.lang;

// Runs in the page: once the frame is labelled, the epoch time of the
// navigation start and the page clock; else null.
function labelledClock(lang) {
  if (window.__benchOld) return null;
  const bar = document.getElementById('sidebar');
  const ok = document.documentElement.lang === lang && document.documentElement.hasAttribute('data-theme') && !!bar &&
    bar.getClientRects().length > 0 && getComputedStyle(bar).visibility !== 'hidden';
  return ok ? { origin: performance.timeOrigin, at: performance.now() } : null;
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

async function coldStart(binary) {
  let seen = null;
  let cpu = null;
  const w = await startWindow({
    lang: LANG, binary, capabilities: { pageLoadStrategy: 'none' },
    ready: async (win) => {
      const deadline = Date.now() + 60000;
      for (;;) {
        seen = await win.exec(labelledClock, LANG).catch(() => null);
        if (seen) break;
        if (Date.now() > deadline) throw new Error(`${binary}: the page was not labelled within 60 s`);
      }
      cpu = treeCpu(win.driverPid);
    },
  });
  await w.close();
  const total = seen.origin + seen.at - w.requestedAt;
  return { total, native: seen.origin - w.requestedAt, cpu };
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
    for (const [name, binary] of order) round[name] = await coldStart(binary);
    rounds.push(round);
  }
  for (const [name] of programs) {
    const runs = rounds.map((r) => r[name]);
    const names = [...new Set(runs.flatMap((r) => Object.keys(r.cpu)))];
    const split = names.map((n) => `${n} ${fmt(stats(runs.map((r) => (r.cpu[n] || 0) * 1000)))}`).join('; ');
    console.log(`${name}: process start to labelled page ${fmt(stats(runs.map((r) => r.total)))}; ` +
                `before the navigation began ${fmt(stats(runs.map((r) => r.native)))}; ` +
                `CPU to then ${fmt(stats(runs.map((r) => sumCpu(r.cpu))))} [${split}]`);
  }
  const ratio = (name, key) => stats(rounds.map((r) => r[name][key] / r['minimal WebKitGTK'][key]));
  for (const [name] of programs.slice(0, -1)) {
    console.log(`${name} / minimal WebKitGTK, same round: start to labelled ${fmt(ratio(name, 'total'), 2, '')}, ` +
                `CPU ${fmt(stats(rounds.map((r) => sum(r[name].cpu) / sum(r['minimal WebKitGTK'].cpu))), 2, '')}, ` +
                `over ${STARTS} rounds`);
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

if (!opt.chromium && STARTS > 0) await startRounds();
if (RUNS === 0) process.exit(0);
const { times, coldMs, where } = opt.chromium ? await chromiumRuns() : await windowRuns();
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`${where}: frame labelled (${LANG}) after navigation: median ${median.toFixed(0)} ms, ` +
            `min ${times[0].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms over ${times.length} runs`);
console.log(`first start to labelled (${opt.chromium ? 'browser launch' : 'process start'} included): ${coldMs} ms`);
