// The page's start in headless Chromium against the test host, on an empty
// library: the time from navigation to the frame fully labelled in the
// stored language, and the JavaScript heap at rest once the start-up timers
// have run. Prints the figures per language.
//
//   node bench/ui/frame_bench.mjs [--runs 15] [--rest-ms 7000]
// Environment as for tests/ui (KAVO_TEST_HOST, KAVO_UI_DIR, KAVO_NODE_MODULES).
import { parseArgs } from 'node:util';
import { launchPage, startHost } from '../../tests/ui/lib/harness.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '15' },
    'rest-ms': { type: 'string', default: '7000' },
  },
});
const RUNS = Number(opt.runs);
const REST_MS = Number(opt['rest-ms']);

// Notes the page time at which the root's lang first turns to `lang`: the
// re-labelling sets it first and then every text in the same task, so the
// observer's callback runs once the whole frame carries the language.
const MARK = (lang) => `
  new MutationObserver((_, obs) => {
    if (!document.documentElement || document.documentElement.lang !== ${JSON.stringify(lang)}) return;
    window.__labelledAt = performance.now();
    obs.disconnect();
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['lang'] });
`;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
};
const ms = (v) => `${v.toFixed(1)} ms`;

const host = await startHost();
try {
  await host.invoke('set_setting', { key: 'onboarding_done', value: '1' });
  for (const lang of ['en-US', 'zh-CN']) {
    await host.invoke('set_setting', { key: 'language', value: lang });
    const labelled = [];
    const heaps = [];
    for (let i = 0; i < RUNS; i++) {
      const { page, context, close } = await launchPage(host, { path: '/icon.png' });
      try {
        await page.addInitScript(MARK(lang));
        await page.goto(`${host.base}/index.html`);
        await page.waitForFunction(() => window.__labelledAt !== undefined, null, { timeout: 30000 });
        // Navigation start is the page's time origin.
        labelled.push(await page.evaluate(() => window.__labelledAt));
        const ok = await page.evaluate((l) => document.documentElement.lang === l
          && document.querySelector('#nav-settings .sidebar__label').textContent.length > 0, lang);
        if (!ok) throw new Error('frame not labelled');
        if (i < 3) {
          await page.waitForTimeout(REST_MS);
          const cdp = await context.newCDPSession(page);
          await cdp.send('HeapProfiler.collectGarbage');
          await cdp.send('Performance.enable');
          const { metrics } = await cdp.send('Performance.getMetrics');
          heaps.push(metrics.find((m) => m.name === 'JSHeapUsedSize').value);
        }
      } finally {
        await close();
      }
    }
    const l = stats(labelled);
    const h = stats(heaps);
    console.log(`${lang}: navigation to frame labelled, ${RUNS} runs: median ${ms(l.median)}, `
                + `min ${ms(l.min)}, max ${ms(l.max)}`);
    console.log(`${lang}: JS heap used at rest (${REST_MS} ms after load, after GC): `
                + `median ${(h.median / 1024 / 1024).toFixed(2)} MiB, min ${(h.min / 1024 / 1024).toFixed(2)}, `
                + `max ${(h.max / 1024 / 1024).toFixed(2)}`);
  }
} finally {
  await host.stop();
}
