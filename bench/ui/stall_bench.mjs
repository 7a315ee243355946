// The longest the GTK main loop of the real window (kavo --automation under
// Xvfb) is held during long file work: an export of --photos 24-MP photos,
// a rescan of a library of --files files and the folder tree of that
// library. Two measures, each in a pass of its own over the three:
//  - in the window: build/libloop_probe.so (bench/loop_probe.c), preloaded
//    into kavo and its web process, runs a 5 ms timer on each main loop and
//    logs every tick that comes late; the longest lateness of kavo's is the
//    longest the GTK main loop was held, the web process's the longest the
//    page's own work (a long script, a parse) held the page. Anchor: the
//    same lateness over as long at rest just before, in the same run. Each
//    also less the time the thread sat ready on a run queue (the machine's
//    load): what the program itself held the loop.
//    During this pass the bench only looks into the page every 20 ms.
//  - from outside: WebDriver asks for the window's rectangle again and again
//    (answered on kavo's main loop without the page, after a few X round
//    trips; one WebDriver trip more) and every tenth time looks into the page
//    whether the work is done. Anchor: the longest such answer in as long at
//    rest.
// Each operation runs --runs times; printed: median and range.
//
//   node bench/ui/stall_bench.mjs [--photos 300] [--files 100000] [--runs 3] [--cache DIR] [--before <kavo binary>]
// The photos and the library are made once into --cache (default
// $XDG_CACHE_HOME/kavo-stall-bench, outside the repository): one 24-MP JPEG
// (6000 x 4000, vips) linked under --photos names, and --files small JPEGs.
// --before adds an earlier kavo build; --keep-log keeps the probe's log (with
// KAVO_LOOP_PROBE_STACKS=1 it holds the held loop's stacks). Environment as for tests/ui
// (KAVO_BIN, KAVO_NODE_MODULES); KAVO_LOOP_PROBE_LIB names the probe library.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { dirname, join } from 'node:path';
import { parseArgs } from 'node:util';
import { KAVO_BIN, makeManyPhotos } from '../../tests/ui/lib/harness.mjs';
import { startWindow } from '../../tests/ui/lib/window.mjs';

const { values: opt } = parseArgs({
  options: {
    photos: { type: 'string', default: '300' },
    cache: { type: 'string', default: join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'kavo-stall-bench') },
    files: { type: 'string', default: '100000' },
    runs: { type: 'string', default: '3' },
    before: { type: 'string' },
    'keep-log': { type: 'boolean', default: false },
  },
});
const PHOTOS = Number(opt.photos);
const FILES = Number(opt.files);
const RUNS = Number(opt.runs);
const PROBE_LIB = process.env.KAVO_LOOP_PROBE_LIB || join(dirname(KAVO_BIN), 'libloop_probe.so');

// The files, made once: a 24-MP photo and a library of FILES small ones.
async function cachedFiles() {
  const photo = join(opt.cache, 'photo-24mp.jpg');
  mkdirSync(opt.cache, { recursive: true });
  if (!existsSync(photo)) {
    const noise = join(opt.cache, 'noise.v');
    execFileSync('vips', ['gaussnoise', noise, '6000', '4000', '--sigma', '40']);
    execFileSync('vips', ['copy', noise, `${photo}[Q=92]`]);
    rmSync(noise);
  }
  const lib = join(opt.cache, `library-${FILES}`);
  const done = join(opt.cache, `library-${FILES}.done`);
  if (!existsSync(done)) {
    rmSync(lib, { recursive: true, force: true });
    const [seed] = await makeManyPhotos(join(opt.cache, 'seed'), 1);
    for (let i = 0; i < FILES; i++) {
      const dir = join(lib, `d${String(Math.floor(i / 1000)).padStart(3, '0')}`);
      if (i % 1000 === 0) mkdirSync(dir, { recursive: true });
      copyFileSync(seed, join(dir, `f${i}.jpg`));
    }
    writeFileSync(done, '');
  }
  return { photo, lib };
}

// Waits until the window's process spent under 2 % of a core for 3 s in a
// row (the thumbnails of a new library are made in the background).
async function quiet(w, limitMs = 20 * 60000) {
  const pid = execFileSync('pgrep', ['-P', String(w.driverPid), '-x', 'kavo'], { encoding: 'utf8' }).trim().split('\n')[0];
  const cpu = () => {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  };
  let last = cpu();
  for (let calm = 0, end = Date.now() + limitMs; calm < 3 && Date.now() < end;) {
    await w.exec(() => new Promise((ok) => setTimeout(ok, 1000)));
    const c = cpu();
    calm = c - last < 0.02 ? calm + 1 : 0;
    last = c;
  }
}

const monoUs = () => Number(process.hrtime.bigint() / 1000n);

// The longest lateness the probe logged per program within [from, to] (ms),
// and the longest held: lateness less the time the loop's thread sat ready
// on a run queue (the machine's load, not the program's work).
function lateness(file, from, to) {
  const most = { kavo: 0, WebKitWebProcess: 0 };
  const held = { kavo: 0, WebKitWebProcess: 0 };
  if (!existsSync(file)) return { ...most, held };
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const [program, , at, late, runnable, kind] = line.split(' ');
    if (!(program in most) || !late || kind) continue;  // a turn's line (KAVO_LOOP_PROBE_TURNS)
    // The tick ends the stall: it ran from `at - late` to `at`.
    if (Number(at) < from || Number(at) - Number(late) > to) continue;
    most[program] = Math.max(most[program], Number(late) / 1000);
    held[program] = Math.max(held[program], Math.max(0, Number(late) - Number(runnable || 0)) / 1000);
  }
  return { ...most, held };
}

const rect = async (w) => {
  const t0 = performance.now();
  await w.session.call('GET', '/window/rect');
  return performance.now() - t0;
};

// The longest window rectangle answer in `ms` of asking at rest (at least 50).
async function idle(w, ms) {
  let longest = 0;
  for (let i = 0, end = performance.now() + ms; i < 50 || performance.now() < end; i++) longest = Math.max(longest, await rect(w));
  return longest;
}

const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Starts `cmd` in the page and waits until it has answered. With `pingRect`,
// asks for the window's rectangle again and again (looked at in the page
// every tenth time); without, only looks into the page every 20 ms and
// otherwise leaves the window alone, for the timer in the window: each
// rectangle is a few X round trips on the GTK main loop, and the loop waits
// for the X server's answers, which on a loaded machine come tens of
// milliseconds late (seen in the probe's stacks: gtk_window_get_position
// waiting in XGetGeometry and XTranslateCoordinates).
async function probe(w, cmd, args, pingRect) {
  // Every request counts, this first one too: a loop held by the command
  // itself holds the answer to the request that started it.
  const started = performance.now();
  const from = monoUs();
  await w.exec((c, a) => {
    window.__benchDone = null;
    window.hostBridge.invoke(c, a).then(() => { window.__benchDone = 'ok'; }, (e) => { window.__benchDone = String(e); });
  }, cmd, args);
  let longest = performance.now() - started;
  let longestRect = 0;
  let longestLook = longest;
  let pings = 0;
  for (;;) {
    if (pingRect) {
      const r = await rect(w);
      longestRect = Math.max(longestRect, r);
      longest = Math.max(longest, r);
    } else {
      await pause(20);
    }
    pings += 1;
    if (!pingRect || pings % 10 === 0) {
      // This look goes through the page too, so it counts as well: a loop
      // held from the start would otherwise hold only this one.
      const t0 = performance.now();
      const done = await w.exec(() => window.__benchDone);
      longestLook = Math.max(longestLook, performance.now() - t0);
      longest = Math.max(longest, longestLook);
      if (done) {
        return { ok: done === 'ok', error: done, longest, longestRect, longestLook, pings,
                 total: performance.now() - started, from, to: monoUs() };
      }
    }
  }
}

const stat = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return `${s[Math.floor(s.length / 2)].toFixed(1)} ms (${s[0].toFixed(1)}-${s[s.length - 1].toFixed(1)})`;
};

async function measure(binary, files) {
  const probeLog = join(opt.cache, `loop-probe-${process.pid}.log`);
  rmSync(probeLog, { force: true });
  const saved = { ...process.env };
  Object.assign(process.env, {
    LD_PRELOAD: PROBE_LIB, KAVO_LOOP_PROBE: probeLog, KAVO_LOOP_PROBE_ONLY: 'kavo,WebKitWebProcess',
    KAVO_LOOP_PROBE_MIN_US: '1000',
  });
  let w;
  try {
    w = await startWindow({ binary });
  } finally {
    for (const k of ['LD_PRELOAD', 'KAVO_LOOP_PROBE', 'KAVO_LOOP_PROBE_ONLY', 'KAVO_LOOP_PROBE_MIN_US']) {
      if (k in saved) process.env[k] = saved[k]; else delete process.env[k];
    }
  }
  try {
    const big = join(w.dirs.root, 'big');
    mkdirSync(big);
    for (let i = 0; i < PHOTOS; i++) linkSync(files.photo, join(big, `BIG_${String(i).padStart(4, '0')}.jpg`));
    // Through probe, which waits past WebDriver's script timeout (30 s): on
    // a loaded machine the first scan of the library takes longer.
    for (const path of [big, files.lib]) {
      const added = await probe(w, 'add_folder', { path }, false);
      if (!added.ok) throw new Error(`add_folder ${path}: ${added.error}`);
    }
    const bigId = (await w.invoke('get_folders', {})).find((f) => f.path === big).id;
    const ids = (await w.invoke('get_photos', { folderId: bigId })).map((p) => p.id);
    if (ids.length !== PHOTOS) throw new Error(`${ids.length} of ${PHOTOS} photos listed`);
    await quiet(w);
    const out = { idle: [], loopIdle: [], export: [], scan: [], tree: [] };
    for (let r = 0; r < RUNS; r++) {
      // First the timer in the window, with the window left alone; then the
      // same three again, asked from outside.
      for (const outside of [false, true]) {
        const dest = join(w.dirs.root, `dest${r}${outside ? 'b' : 'a'}`);
        mkdirSync(dest);
        for (const [key, cmd, args] of [['export', 'export_files', { fileIds: ids, destDir: dest }],
          ['scan', 'scan_folders', {}], ['tree', 'get_folder_tree', {}]]) {
          const p = await probe(w, cmd, args, outside);
          if (!p.ok) throw new Error(`${cmd}: ${p.error}`);
          if (outside) {
            out[key][r].outside = p;
            continue;
          }
          Object.assign(p, { loop: lateness(probeLog, p.from, p.to) });
          if (opt['keep-log']) console.log(`${key} ${r}: ${p.from}-${p.to} us`);
          out[key].push(p);
        }
        rmSync(dest, { recursive: true, force: true });
      }
      // The anchors: as long at rest as the three took, after the page's
      // reactions to them have ended; first the timer, then from outside.
      await w.exec(() => new Promise((ok) => setTimeout(ok, 3000)));
      const span = ['export', 'scan', 'tree'].reduce((t, k) => t + out[k][r].total, 0);
      const from = monoUs();
      await w.exec((ms) => new Promise((ok) => setTimeout(ok, ms)), span);
      out.loopIdle.push(lateness(probeLog, from, monoUs()));
      out.idle.push(await idle(w, span));
    }
    return out;
  } finally {
    await w.close();
    if (opt['keep-log']) console.log(`probe log kept: ${probeLog}`);
    else rmSync(probeLog, { force: true });
  }
}

const files = await cachedFiles();
for (const [label, binary] of [['after', KAVO_BIN], ...(opt.before ? [['before', opt.before]] : [])]) {
  const m = await measure(binary, files);
  console.log(`${label} (${binary}): ${PHOTOS} photos of 24 MP, ${FILES} files, ${RUNS} runs`);
  const loopLine = (pick) => {
    console.log(`    anchor at rest: ${stat(m.loopIdle.map((x) => pick(x).kavo))} / ${stat(m.loopIdle.map((x) => pick(x).WebKitWebProcess))}`);
    for (const key of ['export', 'scan', 'tree']) {
      console.log(`    ${key}: ${stat(m[key].map((p) => pick(p.loop).kavo))} / ${stat(m[key].map((p) => pick(p.loop).WebKitWebProcess))}` +
        ` during ${stat(m[key].map((p) => p.total))}`);
    }
  };
  console.log(`  in the window, longest timer lateness: GTK main loop / page's loop`);
  loopLine((x) => x);
  console.log(`  the same, less the time the loop's thread waited on a run queue (held by the program)`);
  loopLine((x) => x.held);
  console.log(`  from outside (WebDriver, its X round trips included), longest answer; anchor, as long at rest: ${stat(m.idle)}`);
  for (const key of ['export', 'scan', 'tree']) {
    const o = m[key].map((p) => p.outside);
    console.log(`    ${key}: ${stat(o.map((p) => p.longest))}, answers ${o.map((p) => p.pings).join('/')};` +
      ` window rectangle ${stat(o.map((p) => p.longestRect))}, look into the page ${stat(o.map((p) => p.longestLook))}`);
  }
}
