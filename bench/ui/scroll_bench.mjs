// Scrolling the photo grid in the real window (kavo --automation under Xvfb,
// WebKitWebDriver) beside its anchor: a plain page of the same number of
// boxes with the same thumbnail URLs, built in the same web view (the
// document's styles and body replaced), so both run in one process at the
// same moment. Each round scrolls the view by a fixed step in every
// animation frame and collects the frame deltas (requestAnimationFrame
// times); it prints, per round and over all rounds, the median and the
// longest frame of each and their ratio, and the process CPU time of the
// window during each scroll. Rounds alternate which one goes first; each
// scroll starts from a freshly loaded page with its first screenful of
// thumbnails shown. The thumbnails are made before the window starts; above
// 2,000 photos the library is made fast (tests/ui/lib/biglib.mjs: hard links
// to eight photos). After each grid scroll it records the document's element
// count and the time from a jump to the bottom until the thumbnails there show.
//
//   node bench/ui/scroll_bench.mjs [--photos 2000] [--rounds 5] [--step 120] [--frames 200] [--theme dark]
//                                  [--fx on|off] [--arms grid,plain,grid-fx-off,grid-built,grid-shadow-off]
//                                  [--threads]
// --threads also prints each arm's CPU a frame by process and thread name.
// Environment as for tests/ui (KAVO_BIN, KAVO_TEST_HOST, KAVO_NODE_MODULES).
// The window inherits the environment: WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 measures it
// with Skia's CPU raster in place of GPU raster on a software GL.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { parseArgs } from 'node:util';
import { until } from '../../tests/ui/lib/wait.mjs';
import {
  addThumbnailedPhotos, allImagesLoaded, firstScreenShown, median, plainPage, quantile, scrollFrames, thumbItems,
  windowPids,
} from './scroll_page.mjs';
import { startWindow } from '../../tests/ui/lib/window.mjs';
import { fillBigLibrary } from '../../tests/ui/lib/biglib.mjs';

const { values: opt } = parseArgs({
  options: {
    photos: { type: 'string', default: '2000' },
    rounds: { type: 'string', default: '5' },
    step: { type: 'string', default: '120' },
    frames: { type: 'string', default: '200' },
    theme: { type: 'string', default: 'dark' },
    fx: { type: 'string', default: 'on' },
    arms: { type: 'string', default: 'grid,plain' },
    threads: { type: 'boolean', default: false },
  },
});
const N = Number(opt.photos);
const ROUNDS = Number(opt.rounds);
const STEP = Number(opt.step);
const FRAMES = Number(opt.frames);
// grid: the Photos grid with the effects of --fx; plain: the anchor;
// grid-fx-off: the grid with animation, shadows and glass off; grid-built:
// the grid with every card built before the scroll (scrolled to its end and
// back), so that only drawing the cards is measured; grid-shadow-off: the
// grid with its shadows alone off.
const ARMS = opt.arms.split(',');

// CPU seconds (user + system) of the web view's processes so far: kavo and
// its WebKit children.
function cpuOf(pids) {
  const tick = Number(execFileSync('getconf', ['CLK_TCK']).toString());
  let sum = 0;
  for (const pid of pids) {
    try {
      const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      sum += (Number(f[11]) + Number(f[12])) / tick;
    } catch { /* gone */ }
  }
  return sum;
}

// With --threads: CPU seconds so far per process and thread name
// ("WebKitWebProcess/llvmpipe-0" and the like), threads of one name summed.
function cpuByThread(pids) {
  const tick = Number(execFileSync('getconf', ['CLK_TCK']).toString());
  const out = new Map();
  for (const pid of pids) {
    let proc;
    try { proc = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { continue; }
    let tids = [];
    try { tids = readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/[0-9]+$/, '#');
        const f = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
        const key = `${proc}/${name}`;
        out.set(key, (out.get(key) || 0) + (Number(f[11]) + Number(f[12])) / tick);
      } catch { /* gone */ }
    }
  }
  return out;
}

const f1 = (x) => x.toFixed(1);

async function main() {
  let thumbs = null;
  const w = await startWindow({
    theme: opt.theme,
    setup: async (host) => {
      if (N > 2000) {
        thumbs = await fillBigLibrary(host, N, { width: 320, height: 240 });
        return;
      }
      await addThumbnailedPhotos(host, N);
    },
  });
  try {
    await w.session.call('POST', '/timeouts', { script: 900000 });
    const fx = opt.fx === 'on' ? '1' : '0';
    const prepare = (v, shadow) => {
      for (const k of ['kavo-fx-anim', 'kavo-fx-shadow', 'kavo-fx-glass']) localStorage.setItem(k, v);
      if (shadow) localStorage.setItem('kavo-fx-shadow', shadow);
    };
    const pids = windowPids(w.dirs.data);
    console.log(`window processes: ${pids.join(' ')}`);
    const items = await w.exec(thumbItems, thumbs?.slice(0, 2000));
    const loaded = (n) => new RegExp(`(^| )${n} photos$`).test(document.getElementById('photo-status').textContent.trim());
    const rounds = [];
    for (let r = 0; r < ROUNDS; r++) {
      const one = {};
      const order = r % 2 === 0 ? ARMS : [...ARMS].reverse();
      for (const what of order) {
        await w.reload('en-US', prepare, what === 'grid-fx-off' ? '0' : fx, what === 'grid-shadow-off' ? '0' : '');
        await w.waitFor(loaded, N);
        let sel = '#view-photos';
        if (what === 'grid-built') {
          await until('every card built', () => w.exec((n) => {
            const v = document.getElementById('view-photos');
            v.scrollTop = v.scrollHeight;
            // A windowed grid never holds every card: its end built is enough.
            return document.querySelectorAll('#photo-grid > .card').length === n
              || v.scrollTop + v.clientHeight >= v.scrollHeight - 1;
          }, N), { timeout: 600000, interval: 250 });
          await w.exec(() => { document.getElementById('view-photos').scrollTop = 0; });
        }
        if (what === 'plain') {
          await w.exec(plainPage, items);
          sel = '#plain-view';
        }
        await w.waitFor(firstScreenShown, sel);
        if (what === 'plain') await w.waitFor(allImagesLoaded, sel);
        await w.settled();
        const cpu0 = cpuOf(pids);
        const threads0 = opt.threads ? cpuByThread(pids) : null;
        const res = await w.exec(scrollFrames, sel, STEP, FRAMES);
        const cpu = cpuOf(pids) - cpu0;
        if (threads0) {
          const per = [...cpuByThread(pids)].map(([k, v]) => [k, ((v - (threads0.get(k) || 0)) * 1000) / res.deltas.length])
            .filter(([, v]) => v >= 0.5).sort((a, b) => b[1] - a[1]);
          console.log(`  ${what}, ms CPU a frame by thread: ${per.map(([k, v]) => `${k} ${f1(v)}`).join(', ')}`);
        }
        one[what] = { median: median(res.deltas), longest: Math.max(...res.deltas), p95: quantile(res.deltas, 0.95),
                      frames: res.deltas.length,
                      cpuPerFrame: (cpu * 1000) / res.deltas.length, top: res.top };
        if (what !== 'plain') {
          one[what].nodes = await w.exec(() => document.getElementsByTagName('*').length);
          const t0 = Date.now();
          await w.exec(() => { const v = document.getElementById('view-photos'); v.scrollTop = v.scrollHeight; });
          await w.waitFor(firstScreenShown, '#view-photos');
          one[what].jump = Date.now() - t0;
        }
      }
      rounds.push(one);
      const parts = ARMS.map((a) => { const x = one[a]; return `${a} median ${f1(x.median)} ms, longest ${f1(x.longest)} ms, ` +
        `95th percentile ${f1(x.p95)} ms, ${f1(x.cpuPerFrame)} ms CPU a frame (${x.frames} frames to ${x.top} px)`; });
      console.log(`round ${r + 1}: ${parts.join('; ')}; load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    }
    const sum = (key, what) => rounds.map((x) => x[what][key]);
    const ratio = (key, what = 'grid') => rounds.map((x) => x[what][key] / x.plain[key]);
    const line = (xs, unit = ' ms') => `median ${f1(median(xs))}${unit} (${f1(Math.min(...xs))} to ${f1(Math.max(...xs))})`;
    const rline = (xs) => `median ${median(xs).toFixed(2)} (${Math.min(...xs).toFixed(2)} to ${Math.max(...xs).toFixed(2)})`;
    console.log(`${N} photos, ${opt.theme} theme, effects ${opt.fx}, ${STEP} px a frame, ${ROUNDS} rounds:`);
    for (const what of ARMS) {
      console.log(`  ${what}: median frame ${line(sum('median', what))}, longest frame ${line(sum('longest', what))}, ` +
                  `95th percentile ${line(sum('p95', what))}, ` +
                  `CPU a frame ${line(sum('cpuPerFrame', what))}` +
                  (what === 'plain' ? '' : `, elements ${line(sum('nodes', what), '')}, jump to the bottom to thumbnails shown ${line(sum('jump', what))}`));
    }
    for (const what of ARMS.filter((a) => a !== 'plain' && ARMS.includes('plain'))) {
      console.log(`  ${what} / plain: median frame ${rline(ratio('median', what))}, longest frame ${rline(ratio('longest', what))}, ` +
                  `95th percentile ${rline(ratio('p95', what))}, CPU a frame ${rline(ratio('cpuPerFrame', what))}`);
    }
  } finally {
    await w.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
