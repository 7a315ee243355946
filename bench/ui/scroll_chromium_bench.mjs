// The Chromium counterpart of scroll_bench.mjs: headless Chromium against
// kavo-test-host, the Photos grid beside a plain page of the same number of
// boxes in the same page (styles and body replaced), at each library size
// of --sizes (made fast, tests/ui/lib/biglib.mjs). The plain page shows
// the first 2,000 photos' own thumbnails, as the grid does (boxes past them
// have none: scroll_page.mjs's thumbItems), and is scrolled once they are
// loaded. Per size it prints the median and 95th-percentile frame and the
// renderer main thread's CPU time a frame (and its tasks' wall time,
// "busy") of each arm and their ratio, then, for the grid: the document's
// element count and the JS heap after the scroll, the first five rows after
// the get_photos answer, and a jump to the bottom until the thumbnails
// there are shown.
//
//   KAVO_TEST_HOST=build/kavo-test-host node bench/ui/scroll_chromium_bench.mjs [--sizes 2000,100000] [--rounds 3]
//                                       [--step 120] [--frames 150]
// KAVO_UI_DIR serves another page (an earlier ui/, to measure before and after).
import { parseArgs } from 'node:util';
import { loadavg } from 'node:os';
import { bigLibraryHost } from '../../tests/ui/lib/biglib.mjs';
import { launchPage, waitForFrame } from '../../tests/ui/lib/harness.mjs';
import { until } from '../../tests/ui/lib/wait.mjs';
import { firstScreenShown, median, openArm, quantile, scrollFrames, thumbItems } from './scroll_page.mjs';

const { values: opt } = parseArgs({
  options: {
    sizes: { type: 'string', default: '2000,100000' },
    rounds: { type: 'string', default: '3' },
    step: { type: 'string', default: '120' },
    frames: { type: 'string', default: '150' },
  },
});
const SIZES = opt.sizes.split(',').map(Number);
const ROUNDS = Number(opt.rounds);
const f1 = (x) => x.toFixed(1);
const range = (xs, f = f1) => `median ${f(median(xs))} (${f(Math.min(...xs))} to ${f(Math.max(...xs))})`;

// Runs in the page before its scripts: when the first get_photos answer
// came, and when the first frame with cards in the grid followed it.
function instrument() {
  const marks = {};
  window.__bench = marks;
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    const isPhotos = this.url.includes('/invoke/get_photos');
    return json.call(this).then((v) => {
      if (isPhotos && marks.answer === undefined) marks.answer = performance.now();
      return v;
    });
  };
  new MutationObserver((_, obs) => {
    const grid = document.getElementById('photo-grid');
    if (!grid || !grid.querySelector(':scope > .card')) return;
    obs.disconnect();
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { marks.firstRows = performance.now(); };
      ch.port2.postMessage(0);
    });
  }).observe(document, { childList: true, subtree: true });
}

// The renderer main thread so far: its tasks' wall time (TaskDuration,
// stretched when the machine is busy) and its CPU time (ThreadTime), in ms.
async function mainThreadMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { busy: (m.TaskDuration || 0) * 1000, cpu: (m.ThreadTime || 0) * 1000 };
}

async function sizeRun(n) {
  const { host, cleanup, thumbs } = await bigLibraryHost(n);
  const { page, close } = await launchPage(host, { localStorage: { 'kavo-theme': 'dark' } });
  try {
    await host.invoke('set_setting', { key: 'onboarding_done', value: '1' });
    await page.addInitScript(instrument);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const rows = { grid: [], plain: [] };
    const extra = { nodes: [], heap: [], first: [], jump: [] };
    // Every thumbnail made before the first round, so no round pays for one.
    await page.reload();
    await waitForFrame(page, 'en-US');
    const items = await page.evaluate(thumbItems, thumbs?.slice(0, 2000));
    for (let r = 0; r < ROUNDS; r++) {
      for (const what of r % 2 === 0 ? ['grid', 'plain'] : ['plain', 'grid']) {
        const sel = await openArm(page, what, n, items);
        if (what === 'grid') {
          const m = await page.evaluate(() => window.__bench);
          if (m.firstRows !== undefined) extra.first.push(m.firstRows - m.answer);
        }
        const t0 = await mainThreadMs(cdp);
        const res = await page.evaluate(`(${scrollFrames})(${JSON.stringify(sel)}, ${Number(opt.step)}, ${Number(opt.frames)})`);
        const t1 = await mainThreadMs(cdp);
        const frames = res.deltas.length;
        rows[what].push({ median: median(res.deltas), p95: quantile(res.deltas, 0.95),
                          cpu: (t1.cpu - t0.cpu) / frames, busy: (t1.busy - t0.busy) / frames });
        if (what === 'grid') {
          extra.nodes.push(await page.evaluate(() => document.getElementsByTagName('*').length));
          await cdp.send('HeapProfiler.collectGarbage');
          extra.heap.push((await cdp.send('Runtime.getHeapUsage')).usedSize / 1048576);
          const t0 = Date.now();
          await page.evaluate(() => { const v = document.getElementById('view-photos'); v.scrollTop = v.scrollHeight; });
          // The chunked grid of earlier builds may not get there at all.
          const shown = await until('thumbnails at the bottom', () => page.evaluate(firstScreenShown, '#view-photos'), 120000)
            .catch(() => false);
          extra.jump.push(shown ? Date.now() - t0 : Infinity);
        }
      }
      const last = (w) => rows[w].at(-1);
      console.log(`${n} photos, round ${r + 1}: grid median ${f1(last('grid').median)} ms, p95 ${f1(last('grid').p95)} ms, ` +
        `CPU ${f1(last('grid').cpu)} ms (busy ${f1(last('grid').busy)} ms) a frame; plain median ${f1(last('plain').median)} ms, ` +
        `p95 ${f1(last('plain').p95)} ms, CPU ${f1(last('plain').cpu)} ms (busy ${f1(last('plain').busy)} ms) a frame; load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    }
    const col = (w, k) => rows[w].map((x) => x[k]);
    const ratio = (k) => rows.grid.map((x, i) => x[k] / rows.plain[i][k]);
    const r2 = (x) => x.toFixed(2);
    console.log(`${n} photos, ${ROUNDS} rounds:`);
    for (const w of ['grid', 'plain']) {
      console.log(`  ${w}: median frame ${range(col(w, 'median'))} ms, p95 ${range(col(w, 'p95'))} ms, CPU a frame ${range(col(w, 'cpu'))} ms, busy a frame ${range(col(w, 'busy'))} ms`);
    }
    console.log(`  grid / plain: median frame ${range(ratio('median'), r2)}, p95 ${range(ratio('p95'), r2)}, CPU a frame ${range(ratio('cpu'), r2)}, busy a frame ${range(ratio('busy'), r2)}`);
    console.log(`  grid: elements ${range(extra.nodes, String)}, JS heap ${range(extra.heap)} MB, ` +
      `first five rows after the answer ${extra.first.length ? range(extra.first) : 'n/a'} ms, ` +
      `jump to the bottom to thumbnails shown ${range(extra.jump, String)} ms`);
  } finally {
    await close();
    await host.stop();
    cleanup();
  }
}

for (const n of SIZES) await sizeRun(n);
