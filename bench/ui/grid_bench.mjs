// Photo grid figures in headless Chromium against kavo-test-host: a library
// of 2,000 photos. Prints the figures; asserts nothing.
//
//   KAVO_TEST_HOST=build/kavo-test-host node bench/ui/grid_bench.mjs
//
// first paint   from the get_photos answer to the first five rows painted
// scroll        top to bottom at a steady pace: longest main-thread task
//               (long-task observer) and dropped frames
// heap          JavaScript heap after all 2,000 cards are built
// cold thumbs   thumbnail cache cleared: time until the first screenful of
//               thumbnails is visible
import { join } from 'node:path';
import { addFolder, makeManyPhotos, openPage, startHost, waitForFrame } from '../../tests/ui/lib/harness.mjs';

const N = 2000;
const RUNS = Number(process.env.KAVO_BENCH_RUNS || 5);

// Runs in the page before its scripts: timestamps of the get_photos answer
// and of the first frame painted with cards in the Photos grid, and every
// long task.
function instrument() {
  const marks = { longTasks: [] };
  window.__bench = marks;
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

async function main() {
  const host = await startHost();
  try {
    const dir = join(host.dirs.root, 'bench');
    await makeManyPhotos(dir, N);
    await addFolder(host, dir);
    const { page, close } = await openPage(host);
    try {
      await page.addInitScript(instrument);

      // Warm: every thumbnail made once by the back end.
      for (const p of await host.invoke('get_photos', { folderId: null })) {
        await host.invoke('get_thumbnail', { path: p.path });
      }

      const firstPaint = [];
      let cardsFirst = 0;
      for (let i = 0; i < RUNS; i++) {
        const m = await reloadMeasured(page);
        firstPaint.push(m.firstPaint - m.photosAnswer);
        cardsFirst = m.cards;
      }
      console.log(`first paint (warm thumbnails, ${cardsFirst} cards): median ${fmt(median(firstPaint))}, ` +
                  `runs ${firstPaint.map(fmt).join(', ')}`);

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
      console.log(`scroll to the bottom: ${scroll.deltas.length} frames (median ${fmt(frame)}), ` +
                  `${dropped} dropped, slowest frame ${fmt(Math.max(...scroll.deltas))}, ` +
                  `longest task ${longTasks.length ? fmt(Math.max(...longTasks)) : 'none over 50 ms'} ` +
                  `(${longTasks.length} long tasks), ${scroll.cards} cards`);

      const cdp = await page.context().newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = await cdp.send('Runtime.getHeapUsage');
      console.log(`JS heap with ${scroll.cards} cards: ${(heap.usedSize / 1048576).toFixed(1)} MB used ` +
                  `of ${(heap.totalSize / 1048576).toFixed(1)} MB`);

      // Cold: the back end's thumbnail cache cleared, a fresh page.
      const cold = [];
      for (let i = 0; i < Math.min(RUNS, 3); i++) {
        await host.invoke('clear_cache');
        const m = await reloadMeasured(page);
        await page.waitForFunction(visibleThumbsLoaded, null, { timeout: 60000, polling: 'raf' });
        const at = await page.evaluate(() => performance.now());
        cold.push({ fromAnswer: at - m.photosAnswer, fromLoad: at });
      }
      console.log(`cold thumbnail cache, first screenful visible: median ${fmt(median(cold.map((c) => c.fromAnswer)))} ` +
                  `after the get_photos answer, ${fmt(median(cold.map((c) => c.fromLoad)))} after navigation`);
    } finally {
      await close();
    }
  } finally {
    await host.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
