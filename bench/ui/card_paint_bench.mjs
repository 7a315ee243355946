// What each part of the photo card's look costs to draw while scrolling, in
// the real window (kavo --automation under Xvfb, WebKitWebDriver): the page
// is replaced by a plain scrolling column of boxes shaped like cards (a
// thumbnail, a row of five stars, a name), all built, with the library's own
// thumbnails, and each variant adds one feature of the card's look (or
// another way of drawing it) to that plain box. Each is scrolled by a fixed
// step in every animation frame from a freshly built page whose images are
// all loaded; rounds alternate the order. Printed per variant: the median
// and 95th-percentile frame, the window's CPU time a frame, the share of it
// on the painting threads (Skia's raster workers and the web process's main
// thread), and its ratio to the plain box in the same round.
//
//   node bench/ui/card_paint_bench.mjs [--photos 800] [--rounds 3] [--step 120] [--frames 150]
//                                      [--variants plain,radius,...]
// Environment as for tests/ui (KAVO_BIN, KAVO_TEST_HOST, KAVO_NODE_MODULES).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { parseArgs } from 'node:util';
import { startWindow } from '../../tests/ui/lib/window.mjs';
import {
  addThumbnailedPhotos, allImagesLoaded, median, quantile, scrollFrames, thumbItems, windowPids,
} from './scroll_page.mjs';

// The card's rings of ui/styles.css (dark theme) and the blurred shadow they stand for.
const RINGS = '0 2px 0 1px rgba(0, 0, 0, 0.14), 0 2px 0 2px rgba(0, 0, 0, 0.1), 0 2px 0 4px rgba(0, 0, 0, 0.06), ' +
  '0 2px 0 6px rgba(0, 0, 0, 0.03)';
const VARIANTS = {
  plain: '',
  radius: '.box { border-radius: 10px; overflow: hidden; }',
  border: '.box { border: 1px solid #3a3a3c; }',
  rings: `.box { box-shadow: ${RINGS}; }`,
  'rings-radius': `.box { border-radius: 10px; box-shadow: ${RINGS}; }`,
  blur: '.box { border-radius: 10px; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.35); }',
  stroke: '.stars span { color: transparent; -webkit-text-stroke: 1px #f2f2f7; }',
  contain: '.box { contain: strict; }',
  card: `.box { border: 1px solid #3a3a3c; border-radius: 10px; overflow: hidden; box-shadow: ${RINGS}; contain: strict; }
    .stars span { color: transparent; -webkit-text-stroke: 1px #f2f2f7; }`,
};

const { values: opt } = parseArgs({
  options: {
    photos: { type: 'string', default: '800' },
    rounds: { type: 'string', default: '3' },
    step: { type: 'string', default: '120' },
    frames: { type: 'string', default: '150' },
    variants: { type: 'string', default: Object.keys(VARIANTS).join(',') },
  },
});
const N = Number(opt.photos);
const ROUNDS = Number(opt.rounds);
const NAMES = opt.variants.split(',');
for (const n of NAMES) if (!(n in VARIANTS)) throw new Error(`no variant ${n}`);

// Runs in the page: the document becomes a column of card-shaped boxes
// with `extra` styles on top of the plain ones.
function cardPage(items, extra) {
  for (const s of document.querySelectorAll('link[rel="stylesheet"], style')) s.remove();
  const style = document.createElement('style');
  style.textContent = `html, body { height: 100%; margin: 0; overflow: hidden; background: #1c1c1e; color: #f2f2f7;
      font: 14px sans-serif; }
    #plain-view { position: absolute; inset: 0; overflow-y: auto; }
    #plain { display: flex; flex-wrap: wrap; gap: 12px; padding: 72px 16px 16px; }
    .box { box-sizing: border-box; width: 180px; height: 184px; background: #2c2c2e; display: flex; flex-direction: column; }
    .thumb { flex: 1 1 auto; min-height: 0; background: #3a3a3c; overflow: hidden; }
    .thumb img { width: 100%; height: 100%; object-fit: cover; display: block; }
    .stars { flex: 0 0 18px; display: flex; justify-content: center; align-items: center; gap: 3px; }
    .stars span { font-size: 15px; line-height: 1; color: #8e8e93; }
    .name { flex: 0 0 34px; padding: 2px 8px; font-size: 12px; color: #8e8e93; overflow: hidden; white-space: nowrap;
      text-overflow: ellipsis; }
    ${extra}`;
  document.head.append(style);
  const view = document.createElement('div');
  view.id = 'plain-view';
  const grid = document.createElement('div');
  grid.id = 'plain';
  for (const { url, name } of items) {
    const box = document.createElement('div');
    box.className = 'box';
    const thumb = document.createElement('div');
    thumb.className = 'thumb';
    const img = document.createElement('img');
    if (url) img.src = url;
    thumb.append(img);
    const stars = document.createElement('div');
    stars.className = 'stars';
    for (let i = 0; i < 5; i++) {
      const s = document.createElement('span');
      s.textContent = '★';
      stars.append(s);
    }
    const label = document.createElement('div');
    label.className = 'name';
    label.textContent = name;
    box.append(thumb, stars, label);
    grid.append(box);
  }
  view.append(grid);
  document.body.replaceChildren(view);
}

// CPU seconds so far: in all, and on the painting threads.
function cpu(pids) {
  const tick = Number(execFileSync('getconf', ['CLK_TCK']).toString());
  let all = 0;
  let paint = 0;
  for (const pid of pids) {
    let tids = [];
    try { tids = readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const f = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
        const s = (Number(f[11]) + Number(f[12])) / tick;
        all += s;
        if (/^(SkiaCPUWorker|WebKitWebProces)/.test(name)) paint += s;
      } catch { /* gone */ }
    }
  }
  return { all, paint };
}

const f1 = (x) => x.toFixed(1);
const range = (xs, f = f1) => `median ${f(median(xs))} (${f(Math.min(...xs))} to ${f(Math.max(...xs))})`;

const w = await startWindow({
  setup: (host) => addThumbnailedPhotos(host, N),
});
try {
  await w.session.call('POST', '/timeouts', { script: 900000 });
  const pids = windowPids(w.dirs.data);
  const items = await w.exec(thumbItems, null, N);
  const rows = Object.fromEntries(NAMES.map((n) => [n, []]));
  for (let r = 0; r < ROUNDS; r++) {
    for (const name of r % 2 === 0 ? NAMES : [...NAMES].reverse()) {
      await w.exec(cardPage, items, VARIANTS[name]);
      await w.waitFor(allImagesLoaded, '#plain-view');
      await w.settled();
      const c0 = cpu(pids);
      const res = await w.exec(scrollFrames, '#plain-view', Number(opt.step), Number(opt.frames));
      const c1 = cpu(pids);
      const n = res.deltas.length;
      rows[name].push({ median: median(res.deltas), p95: quantile(res.deltas, 0.95),
                        all: ((c1.all - c0.all) * 1000) / n, paint: ((c1.paint - c0.paint) * 1000) / n });
    }
    console.log(`round ${r + 1}: ${NAMES.map((n) => `${n} ${f1(rows[n].at(-1).all)} ms CPU (paint ${f1(rows[n].at(-1).paint)})`).join(', ')}; ` +
                `load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  }
  console.log(`${N} boxes, ${opt.step} px a frame, ${ROUNDS} rounds:`);
  for (const n of NAMES) {
    const ratio = (k) => rows[n].map((x, i) => x[k] / rows.plain[i][k]);
    console.log(`  ${n}: median frame ${range(rows[n].map((x) => x.median))} ms, p95 ${range(rows[n].map((x) => x.p95))} ms, ` +
                `CPU a frame ${range(rows[n].map((x) => x.all))} ms, painting threads ${range(rows[n].map((x) => x.paint))} ms` +
                (rows.plain && n !== 'plain' ? `; / plain: CPU ${range(ratio('all'), (x) => x.toFixed(2))}, ` +
                  `painting ${range(ratio('paint'), (x) => x.toFixed(2))}` : ''));
  }
} finally {
  await w.close();
}
