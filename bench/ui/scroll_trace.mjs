// Where a scroll's time goes in Chromium: the Photos grid and the plain page
// of scroll_page.mjs (same thumbnails, same page), each scrolled as in
// scroll_chromium_bench.mjs under a CDP trace (devtools.timeline
// categories). Prints, per arm, the self time of the busiest trace events
// (time inside an event less the events nested in it), per thread, summed
// over the scroll and divided by its frames, and the count of each.
//
//   KAVO_TEST_HOST=build/kavo-test-host node bench/ui/scroll_trace.mjs [--photos 2000] [--step 120] [--frames 150]
//                                       [--top 25] [--arms grid,plain]
import { parseArgs } from 'node:util';
import { loadavg } from 'node:os';
import { bigLibraryHost } from '../../tests/ui/lib/biglib.mjs';
import { launchPage, waitForFrame } from '../../tests/ui/lib/harness.mjs';
import { openArm, scrollFrames, thumbItems } from './scroll_page.mjs';

const { values: opt } = parseArgs({
  options: {
    photos: { type: 'string', default: '2000' },
    step: { type: 'string', default: '120' },
    frames: { type: 'string', default: '150' },
    top: { type: 'string', default: '25' },
    arms: { type: 'string', default: 'grid,plain' },
  },
});
const N = Number(opt.photos);
const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'gpu',
  'disabled-by-default-devtools.timeline.frame', 'v8.execute', 'blink.user_timing'].join(',');

async function trace(cdp, run) {
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const done = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', { categories: CATEGORIES, transferMode: 'ReportEvents' });
  const result = await run();
  await cdp.send('Tracing.end');
  await done;
  cdp.removeAllListeners('Tracing.dataCollected');
  return { events, result };
}

// Self time (ms) and count by thread and event name, from complete events
// and begin/end pairs.
function selfTimes(events) {
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  }
  const spans = new Map();
  const open = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (!spans.has(key)) spans.set(key, []);
    if (e.ph === 'X' && e.dur !== undefined) spans.get(key).push({ name: e.name, ts: e.ts, end: e.ts + e.dur });
    else if (e.ph === 'B') (open.get(key) || open.set(key, []).get(key)).push(e);
    else if (e.ph === 'E') {
      const b = open.get(key)?.pop();
      if (b) spans.get(key).push({ name: b.name, ts: b.ts, end: e.ts });
    }
  }
  const out = new Map();
  for (const [key, list] of spans) {
    list.sort((a, b) => a.ts - b.ts || b.end - a.end);
    const stack = [];
    const thread = names.get(key) || key;
    const add = (s) => {
      const k = `${thread} | ${s.name}`;
      const v = out.get(k) || { ms: 0, n: 0 };
      v.ms += (s.end - s.ts - s.child) / 1000;
      v.n += 1;
      out.set(k, v);
    };
    for (const s of list) {
      s.child = 0;
      while (stack.length && stack.at(-1).end <= s.ts) add(stack.pop());
      if (stack.length) stack.at(-1).child += Math.min(s.end, stack.at(-1).end) - s.ts;
      stack.push(s);
    }
    while (stack.length) add(stack.pop());
  }
  return out;
}

const { host, cleanup, thumbs } = await bigLibraryHost(N);
const { page, close } = await launchPage(host, { localStorage: { 'kavo-theme': 'dark' } });
try {
  await host.invoke('set_setting', { key: 'onboarding_done', value: '1' });
  const cdp = await page.context().newCDPSession(page);
  await page.reload();
  await waitForFrame(page, 'en-US');
  const items = await page.evaluate(thumbItems, thumbs?.slice(0, 2000));
  for (const what of opt.arms.split(',')) {
    const sel = await openArm(page, what, N, items);
    const { events, result } = await trace(cdp, () =>
      page.evaluate(`(${scrollFrames})(${JSON.stringify(sel)}, ${Number(opt.step)}, ${Number(opt.frames)})`));
    const frames = result.deltas.length;
    const rows = [...selfTimes(events)].sort((a, b) => b[1].ms - a[1].ms).slice(0, Number(opt.top));
    console.log(`${what}, ${N} photos, ${frames} frames, load ${loadavg().map((x) => x.toFixed(1)).join(' ')}:`);
    for (const [k, v] of rows) console.log(`  ${(v.ms / frames).toFixed(2).padStart(7)} ms a frame  ${String(v.n).padStart(6)}x  ${k}`);
  }
} finally {
  await close();
  await host.stop();
  cleanup();
}
