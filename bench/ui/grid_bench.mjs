// Photo grid figures in headless Chromium against kavo-test-host, at
// libraries of 2,000, 20,000 and 100,000 photos in one run (2,000 is the
// anchor). Prints the figures; asserts nothing.
//
//   KAVO_TEST_HOST=build/kavo-test-host node bench/ui/grid_bench.mjs [--sizes 2000,20000,100000]
//   ... grid_bench.mjs --pages old-ui-dir,ui [--rounds 4]
//
// With --pages only the first paint at 2,000, for each page directory in
// turn (served by a host of its own over one shared library), the
// directories alternating for --rounds rounds of KAVO_BENCH_RUNS reloads.
//
// first paint   from the first get_photos request (and from its answer) to
//               the first five rows painted
// heap          JavaScript heap once the whole list is in (first screens of
//               cards built), and at 2,000 after all 2,000 cards are built
// scroll        (2,000) top to bottom at a steady pace: longest main-thread
//               task (long-task observer) and dropped frames
// cold thumbs   (2,000) thumbnail cache cleared: time until the first
//               screenful of thumbnails is visible
//
// The 2,000 library is 2,000 real files added through add_folder. The larger
// ones are made in the library database before the host starts: eight real
// photos are added, the host is stopped, and sqlite3 copies their rows into
// N rows of a folder id that no folder has (so the start-up rescan leaves
// them), each with a key of its own and a real photo as its path, with the
// reject metrics filled in (so the analysis has nothing to do).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bigLibraryHost } from '../../tests/ui/lib/biglib.mjs';
import { addFolder, makeManyPhotos, openPage, startHost, waitForFrame } from '../../tests/ui/lib/harness.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const SIZES = option('sizes', '2000,20000,100000').split(',').map(Number);
const RUNS = Number(process.env.KAVO_BENCH_RUNS || 5);

// Runs in the page before its scripts: timestamps of the first get_photos
// request and answer, of the first frame painted with cards in the Photos
// grid, and every long task.
function instrument() {
  const marks = { longTasks: [] };
  window.__bench = marks;
  const fetch = window.fetch;
  window.fetch = function (url, ...rest) {
    if (String(url).includes('/invoke/get_photos') && marks.photosAsked === undefined) marks.photosAsked = performance.now();
    return fetch.call(this, url, ...rest);
  };
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    const isPhotos = this.url.includes('/invoke/get_photos');
    return json.call(this).then((v) => {
      if (isPhotos && marks.photosAnswer === undefined) marks.photosAnswer = performance.now();
      return v;
    });
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) marks.longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
  new MutationObserver((_, obs) => {
    const grid = document.getElementById('photo-grid');
    if (!grid || !grid.querySelector(':scope > .card')) return;
    obs.disconnect();
    marks.cards = grid.children.length;
    // After the frame that shows them: the next task after rAF follows the paint.
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { marks.firstPaint = performance.now(); };
      ch.port2.postMessage(0);
    });
  }).observe(document, { childList: true, subtree: true });
}

// A host over a library of n photos (see the header).
const libraryHost = bigLibraryHost;

function visibleThumbsLoaded() {
  const view = document.getElementById('view-photos');
  const vr = view.getBoundingClientRect();
  const imgs = [...document.querySelectorAll('#photo-grid > .card')].filter((c) => {
    const r = c.getBoundingClientRect();
    return r.bottom > vr.top && r.top < vr.bottom;
  }).map((c) => c.querySelector('.card__thumb img'));
  return imgs.length > 0 && imgs.every((i) => i && i.complete && i.naturalWidth > 0);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

async function reloadMeasured(page) {
  await page.reload();
  await waitForFrame(page, 'en-US');
  await page.waitForFunction(() => window.__bench && window.__bench.firstPaint !== undefined, null, { timeout: 60000 });
  return page.evaluate(() => window.__bench);
}

async function heapMB(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return heap.usedSize / 1048576;
}

const range = (xs, f) => `median ${f(median(xs))} (${f(Math.min(...xs))} to ${f(Math.max(...xs))})`;

// The whole list is in: the status line counts every photo.
const wholeList = (total) => new RegExp(`(^| )${total} photos$`).test(document.getElementById('photo-status').textContent);
// An older back end answered at most 2,000 (KAVO_BENCH_CAP=2000 to measure one).
const WHOLE_CAP = Number(process.env.KAVO_BENCH_CAP || Infinity);

async function measureSize(n) {
  const { host, cleanup } = await libraryHost(n);
  try {
    const { page, close } = await openPage(host);
    try {
      await page.addInitScript(instrument);
      // Warm: the thumbnails of the first screens made once by the back end.
      for (const p of (await host.invoke('get_photos', { folderId: null })).slice(0, 200)) {
        await host.invoke('get_thumbnail', { path: p.path });
      }
      const fromAsk = [];
      const fromAnswer = [];
      const heaps = [];
      let cards = 0;
      for (let i = 0; i < RUNS; i++) {
        const m = await reloadMeasured(page);
        fromAsk.push(m.firstPaint - m.photosAsked);
        fromAnswer.push(m.firstPaint - m.photosAnswer);
        cards = m.cards;
        await page.waitForFunction(wholeList, Math.min(n, WHOLE_CAP), { timeout: 120000 });
        heaps.push(await heapMB(page));
      }
      const ms = (x) => `${x.toFixed(1)} ms`;
      const mb = (x) => `${x.toFixed(1)} MB`;
      const listed = await page.evaluate(() => document.getElementById('photo-status').textContent);
      console.log(`${n} photos: first paint (${cards} cards) ${range(fromAsk, ms)} after the get_photos request, ` +
                  `${range(fromAnswer, ms)} after its first answer; JS heap with the whole list ${range(heaps, mb)}; ` +
                  `status "${listed}"`);
      if (n === 2000) await scrollAndCold(host, page);
    } finally {
      await close();
    }
  } finally {
    await host.stop();
    cleanup();
  }
}

async function scrollAndCold(host, page) {
  for (const p of await host.invoke('get_photos', { folderId: null })) {
    await host.invoke('get_thumbnail', { path: p.path });
  }
  // Steady scroll to the bottom, 40 px a frame.
  await reloadMeasured(page);
  await page.waitForFunction(visibleThumbsLoaded, null, { timeout: 60000 });
  await page.evaluate(() => { window.__bench.longTasks = []; });
  const scroll = await page.evaluate(() => new Promise((done) => {
    const view = document.getElementById('view-photos');
    const deltas = [];
    let last = performance.now();
    const step = (now) => {
      deltas.push(now - last);
      last = now;
      const end = view.scrollTop + view.clientHeight >= view.scrollHeight - 1
        && document.querySelectorAll('#photo-grid > .card').length >= 2000;
      if (end) {
        done({ deltas, cards: document.querySelectorAll('#photo-grid > .card').length });
        return;
      }
      view.scrollTop += 40;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  await page.waitForTimeout(200);
  const longTasks = await page.evaluate(() => window.__bench.longTasks);
  const frame = median(scroll.deltas);
  const dropped = scroll.deltas.reduce((n, d) => n + Math.max(0, Math.round(d / frame) - 1), 0);
  console.log(`  scroll to the bottom: ${scroll.deltas.length} frames (median ${fmt(frame)}), ` +
              `${dropped} dropped, slowest frame ${fmt(Math.max(...scroll.deltas))}, ` +
              `longest task ${longTasks.length ? fmt(Math.max(...longTasks)) : 'none over 50 ms'} ` +
              `(${longTasks.length} long tasks), ${scroll.cards} cards`);
  console.log(`  JS heap with ${scroll.cards} cards: ${(await heapMB(page)).toFixed(1)} MB used`);

  // Cold: the back end's thumbnail cache cleared, a fresh page.
  const cold = [];
  for (let i = 0; i < Math.min(RUNS, 3); i++) {
    await host.invoke('clear_cache');
    const m = await reloadMeasured(page);
    await page.waitForFunction(visibleThumbsLoaded, null, { timeout: 60000, polling: 'raf' });
    const at = await page.evaluate(() => performance.now());
    cold.push({ fromAnswer: at - m.photosAnswer, fromLoad: at });
  }
  console.log(`  cold thumbnail cache, first screenful visible: median ${fmt(median(cold.map((c) => c.fromAnswer)))} ` +
              `after the get_photos answer, ${fmt(median(cold.map((c) => c.fromLoad)))} after navigation`);
}

async function comparePages(pageDirs, rounds) {
  const root = mkdtempSync(join(tmpdir(), 'kavo-grid-bench-'));
  const dirs = { root, home: join(root, 'home'), data: join(root, 'data'), cache: join(root, 'cache') };
  try {
    let host = await startHost({ dirs });
    const dir = join(root, 'bench');
    await makeManyPhotos(dir, 2000);
    await addFolder(host, dir);
    for (const p of (await host.invoke('get_photos', { folderId: null })).slice(0, 200)) {
      await host.invoke('get_thumbnail', { path: p.path });
    }
    await host.stop();
    const times = new Map(pageDirs.map((d) => [d, []]));
    for (let r = 0; r < rounds; r++) {
      for (const ui of r % 2 ? [...pageDirs].reverse() : pageDirs) {
        host = await startHost({ dirs, args: ['--ui-dir', ui] });
        try {
          const { page, close } = await openPage(host);
          try {
            await page.addInitScript(instrument);
            for (let i = 0; i < RUNS; i++) {
              const m = await reloadMeasured(page);
              times.get(ui).push(m.firstPaint - m.photosAnswer);
            }
          } finally {
            await close();
          }
        } finally {
          await host.stop();
        }
      }
    }
    for (const [ui, xs] of times) {
      console.log(`${ui}: first five rows painted ${range(xs, (x) => `${x.toFixed(1)} ms`)} after the get_photos answer ` +
                  `(${xs.length} loads)`);
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

async function main() {
  const pages = option('pages', '');
  if (pages) {
    await comparePages(pages.split(','), Number(option('rounds', '4')));
    return;
  }
  for (const n of SIZES) await measureSize(n);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
