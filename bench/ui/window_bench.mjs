// Start-up of the frame in the real window (kavo --automation under Xvfb,
// WebKitWebDriver): the time from a navigation to the frame shown labelled
// in the stored language (document language and theme set, sidebar shown), read
// from the page's own clock (performance.now() counts from the navigation)
// at the first poll that sees it; and, once, from the session request (the
// process start) to the same state. With --chromium the same in headless
// Chromium against the test host, and there also the page's JavaScript heap
// at rest (WebKit offers no heap figure to WebDriver). Prints the median and
// range.
//
//   node bench/ui/window_bench.mjs [--runs 10] [--lang en-US] [--chromium]
// Environment as for tests/ui (KAVO_BIN, KAVO_TEST_HOST, KAVO_NODE_MODULES).
import { parseArgs } from 'node:util';
import { openPage, startHost } from '../../tests/ui/lib/harness.mjs';
import { startWindow } from '../../tests/ui/lib/window.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '10' },
    lang: { type: 'string', default: 'en-US' },
    chromium: { type: 'boolean', default: false },
  },
});
const RUNS = Number(opt.runs);
const LANG = opt.lang;

// Runs in the page: the page clock when the frame is labelled, else null.
function labelledAt(lang) {
  if (window.__benchOld) return null;
  const bar = document.getElementById('sidebar');
  const ok = document.documentElement.lang === lang && document.documentElement.hasAttribute('data-theme') && !!bar && bar.getClientRects().length > 0 &&
    getComputedStyle(bar).visibility !== 'hidden';
  return ok ? performance.now() : null;
}

async function firstLabelled(w) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const at = await w.exec(labelledAt, LANG).catch(() => null);
    if (at !== null) return at;
    if (Date.now() > deadline) throw new Error('the frame was not labelled within 60 s');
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
        const at = await page.waitForFunction(labelledAt, LANG, { polling: 'raf', timeout: 60000 });
        times.push(await at.jsonValue());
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

const { times, coldMs, where } = opt.chromium ? await chromiumRuns() : await windowRuns();
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`${where}: frame labelled (${LANG}) after navigation: median ${median.toFixed(0)} ms, ` +
            `min ${times[0].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms over ${times.length} runs`);
console.log(`first start to labelled (${opt.chromium ? 'browser launch' : 'process start'} included): ${coldMs} ms`);
