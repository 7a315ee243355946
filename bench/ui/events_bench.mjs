// The page's responsiveness under the back end's progress events, in headless
// Chromium against the test host: "model-download" at the pace of a real
// model download (one event per received chunk) and, at the same time,
// "ai-queue-status" of a 10,000-photo tagging run (one per 300 ms), played
// through POST /debug/emit. Prints the longest task the page ran
// (PerformanceObserver "longtask") and how many events arrived.
//
//   node bench/ui/events_bench.mjs [--mb 785] [--chunk-kb 16] [--mbps 10]
//                                  [--photos 10000] [--tag-ms 300] [--view settings|photos]
//                                  [--unheard]
// --unheard sends the same stream under event names the page does not
// listen to: the cost of the transport alone, for comparison.
// Environment as for tests/ui (KAVO_TEST_HOST, KAVO_UI_DIR, KAVO_NODE_MODULES).
import { Agent, request } from 'node:http';
import { parseArgs } from 'node:util';
import { openPage, startHost } from '../../tests/ui/lib/harness.mjs';

const { values: opt } = parseArgs({
  options: {
    mb: { type: 'string', default: '785' },
    'chunk-kb': { type: 'string', default: '16' },
    mbps: { type: 'string', default: '10' },
    photos: { type: 'string', default: '10000' },
    'tag-ms': { type: 'string', default: '300' },
    view: { type: 'string', default: 'settings' },
    unheard: { type: 'boolean', default: false },
  },
});
const TOTAL_MB = Number(opt.mb);
const CHUNK_KB = Number(opt['chunk-kb']);
const MBPS = Number(opt.mbps);
const PHOTOS = Number(opt.photos);
const TAG_MS = Number(opt['tag-ms']);

const CHUNKS = Math.ceil((TOTAL_MB * 1024) / CHUNK_KB);
const SECONDS = TOTAL_MB / MBPS;
const RATE = CHUNKS / SECONDS; // events per second
const DOWNLOAD_EVENT = opt.unheard ? 'bench-download' : 'model-download';
const QUEUE_EVENT = opt.unheard ? 'bench-queue' : 'ai-queue-status';
// The three model files of the set, by their share of the bytes.
const FILES = [['vision_model_fp16.onnx', 0.55], ['text_model_fp16.onnx', 0.44], ['tokenizer.json', 0.01]];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const host = await startHost();
const agent = new Agent({ keepAlive: true, maxSockets: 16 });
const { port } = new URL(host.base);

function emit(event, payload) {
  const body = JSON.stringify(payload);
  return new Promise((ok, fail) => {
    const req = request({ host: '127.0.0.1', port, path: `/debug/emit/${event}`, method: 'POST', agent,
                          headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
                        (res) => { res.resume(); res.on('end', ok); });
    req.on('error', fail);
    req.end(body);
  });
}

function fileAt(progress) {
  let start = 0;
  for (const [name, share] of FILES) {
    if (progress < start + share) return name;
    start += share;
  }
  return FILES[FILES.length - 1][0];
}

// The download: event i at start + i / RATE, 16 in flight at most (the test host takes about 900 emits a second).
async function download(t0) {
  let next = 0;
  let late = 0;
  async function worker() {
    for (;;) {
      const i = next++;
      if (i >= CHUNKS) return;
      const due = t0 + (i * 1000) / RATE;
      const wait = due - performance.now();
      if (wait > 1) await sleep(wait);
      else if (wait < -100) late++;
      const progress = (i + 1) / CHUNKS;
      await emit(DOWNLOAD_EVENT, { status: 'downloading', file_name: fileAt(progress), progress,
                                     message: '', sha256_mismatch: null, mirror: 'https://127.0.0.1/m1' });
    }
  }
  await Promise.all(Array.from({ length: 16 }, worker));
  await emit(DOWNLOAD_EVENT, { status: 'locked', file_name: '-', progress: 1, message: 'all models verified',
                                 sha256_mismatch: null, mirror: '-' });
  return late;
}

// The tagging run: spread over the same time, one event per TAG_MS.
async function tagging(t0) {
  const steps = Math.max(1, Math.round((SECONDS * 1000) / TAG_MS));
  let sent = 0;
  for (let s = 1; s <= steps; s++) {
    const wait = t0 + s * TAG_MS - performance.now();
    if (wait > 0) await sleep(wait);
    const done = Math.round((PHOTOS * s) / steps);
    await emit(QUEUE_EVENT, { done, remaining: PHOTOS - done, tagging: true });
    sent++;
  }
  return sent;
}

const { page, close } = await openPage(host);
try {
  if (opt.view === 'settings') {
    await page.click('#nav-settings');
    await page.locator('.settings__title').waitFor({ state: 'visible' });
  }
  await sleep(3000); // start-up and the update check settle
  await page.evaluate(([download, queue]) => {
    window.__bench = { tasks: [], download: 0, queue: 0 };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bench.tasks.push(e.duration);
    }).observe({ type: 'longtask', buffered: false });
    window.hostBridge.listen(download, () => { window.__bench.download++; });
    window.hostBridge.listen(queue, () => { window.__bench.queue++; });
  }, [DOWNLOAD_EVENT, QUEUE_EVENT]);

  // Idle baseline over 3 s.
  await sleep(3000);
  const idle = await page.evaluate(() => window.__bench.tasks.splice(0));

  console.log(`download: ${TOTAL_MB} MB in ${CHUNK_KB} KB chunks at ${MBPS} MB/s: ${CHUNKS} events over ${SECONDS.toFixed(1)} s (${RATE.toFixed(0)}/s)`);
  console.log(`tagging: ${PHOTOS} photos, one event per ${TAG_MS} ms over the same time; view: ${opt.view}` +
              (opt.unheard ? '; events the page does not listen to' : ''));
  const t0 = performance.now();
  const [late, tagEvents] = await Promise.all([download(t0), tagging(t0)]);
  const sendSeconds = (performance.now() - t0) / 1000;
  await sleep(1500);
  const r = await page.evaluate(() => ({ ...window.__bench, status: document.getElementById('model-status').textContent,
                                         badge: document.getElementById('tagging-badge').hidden }));
  const tasks = r.tasks;
  const longest = tasks.length ? Math.max(...tasks) : 0;
  const total = tasks.reduce((a, b) => a + b, 0);
  console.log(`sent: ${CHUNKS + 1} model-download and ${tagEvents} ai-queue-status events in ${sendSeconds.toFixed(1)} s ` +
              `(${((CHUNKS + 1) / sendSeconds).toFixed(0)}/s achieved, ${late} sent >100 ms late)`);
  console.log(`received by the page: ${r.download} ${DOWNLOAD_EVENT}, ${r.queue} ${QUEUE_EVENT}`);
  console.log(`idle baseline: ${idle.length} long tasks, longest ${idle.length ? Math.max(...idle).toFixed(0) : 0} ms`);
  console.log(`under events: ${tasks.length} long tasks (>50 ms), longest ${longest.toFixed(0)} ms, ${total.toFixed(0)} ms in long tasks`);
  console.log(`final model line: ${JSON.stringify(r.status)}; badge hidden: ${r.badge}`);
} finally {
  await close();
  agent.destroy();
  await host.stop();
}
