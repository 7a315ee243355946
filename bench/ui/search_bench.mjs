// Semantic search in the page over 10,000 embedded photos: from the last
// keystroke in the search box to the first painted card, in headless
// Chromium against kavo-test-host with the real back end.
//
// The library: N small JPEG files (48 x 36 px) added through add_folder. The
// AI models are the small generated ones (tests/ai/support/make_models.py),
// downloaded over loopback HTTPS like the real ones. Embedding every photo
// through the engine runs at about ten photos a second here, so only the
// first SEED photos are embedded for real; the host is then stopped and the
// other rows get copies of those real embeddings (sqlite3), and the host is
// started again on the same library. The search then ranks N stored
// embeddings exactly as it would after a full run, so the figures measure
// the page, the bridge, the ranking and the grid, not the vision model.
//
//   node bench/ui/search_bench.mjs [--photos N] [--seed N] [--runs N]
// (environment as for tests/ui: KAVO_TEST_HOST, KAVO_NODE_MODULES, KAVO_UI_DIR)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeManyPhotos, openPage, startHost } from '../../tests/ui/lib/harness.mjs';
import { serveModels, waitForEngine } from '../../tests/ui/lib/models.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const PHOTOS = option('photos', 10000);
const SEED = option('seed', 300);
const RUNS = option('runs', 15);

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;

function findDb(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && /\.(db|sqlite3?)$/.test(e.name)) return join(e.path ?? e.parentPath, e.name);
  }
  throw new Error(`no library database under ${dir}`);
}

const sql = (db, text) => execFileSync('sqlite3', [db, text], { encoding: 'utf8' }).trim();

const models = await serveModels();
// A library tree of our own, so that the second host opens the same library.
const root = mkdtempSync(join(tmpdir(), 'kavo-search-bench-'));
const dirs = { root, home: join(root, 'home'), data: join(root, 'data'), cache: join(root, 'cache') };
try {
  let host = await startHost({ models: models.file, dirs });
  await waitForEngine(host);
  const dir = join(root, 'many');
  let t0 = performance.now();
  await makeManyPhotos(dir, PHOTOS, { distinct: true });
  console.log(`made ${PHOTOS} photos in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
  t0 = performance.now();
  await host.invoke('add_folder', { path: dir });
  console.log(`add_folder (scan and queueing) ${((performance.now() - t0) / 1000).toFixed(1)} s`);
  const db = findDb(join(root, 'data'));
  t0 = performance.now();
  let embedded = 0;
  while (embedded < SEED) {
    await new Promise((r) => setTimeout(r, 500));
    embedded = Number(sql(db, 'SELECT count(*) FROM files WHERE ai_processed >= 2 AND embedding IS NOT NULL'));
  }
  const rate = embedded / ((performance.now() - t0) / 1000);
  await host.stop();
  console.log(`${embedded} photos embedded for real (${rate.toFixed(1)} photos/s); copying their embeddings to the other rows`);
  sql(db, `CREATE TEMP TABLE seeds AS SELECT row_number() OVER (ORDER BY id) - 1 AS n, embedding, ai_processed
             FROM files WHERE ai_processed >= 2 AND embedding IS NOT NULL;
           UPDATE files SET embedding = (SELECT embedding FROM seeds WHERE n = files.id % ${embedded}),
                            ai_processed = (SELECT ai_processed FROM seeds WHERE n = files.id % ${embedded})
             WHERE embedding IS NULL;`);
  console.log(`rows with an embedding: ${sql(db, 'SELECT count(*) FROM files WHERE embedding IS NOT NULL')}`);

  host = await startHost({ models: models.file, dirs });
  try {
    await waitForEngine(host);
    // The reject analysis (closed eyes runs the engine over every photo)
    // would otherwise start 5 s after the page and compete with the searches.
    t0 = performance.now();
    await host.invoke('compute_reject_metrics');
    console.log(`reject analysis beforehand ${((performance.now() - t0) / 1000).toFixed(1)} s`);
    const { page, close } = await openPage(host);
    try {
      await page.locator('#photo-grid .card').first().waitFor();
      await page.evaluate(() => {
        performance.setResourceTimingBufferSize(100000);
        // Time of the last keystroke, and of the first frame painted after
        // the first card of a new result entered the grid.
        window.__bench = { key: 0, painted: 0, seen: null };
        document.querySelector('#semantic-search-input').addEventListener('keydown', () => {
          window.__bench.key = performance.now();
          window.__bench.painted = 0;
        }, true);
        const grid = document.querySelector('#photo-grid');
        new MutationObserver(() => {
          const b = window.__bench;
          if (!b.key || b.painted) return;
          const first = grid.querySelector('.card');
          if (!first || first === b.seen) return;
          b.seen = first;
          requestAnimationFrame(() => setTimeout(() => { b.painted = performance.now(); }, 0));
        }).observe(grid, { childList: true });
      });
      const words = ['a', 'b', 'ab', 'ba', 'aa', 'bb'];
      const total = [];
      const call = [];
      for (let r = 0; r < RUNS; r++) {
        const query = `${words[r % words.length]}${'c'.repeat(Math.floor(r / words.length))}`;
        await page.evaluate(() => performance.clearResourceTimings());
        await page.fill('#semantic-search-input', '');
        await page.focus('#semantic-search-input');
        await page.keyboard.type(query);
        await page.waitForFunction(() => window.__bench.painted > 0, null, { timeout: 30000 });
        const m = await page.evaluate(() => {
          const entry = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/invoke/search')).pop();
          return { total: window.__bench.painted - window.__bench.key, call: entry ? entry.duration : NaN };
        });
        total.push(m.total);
        call.push(m.call);
      }
      const cards = await page.locator('#photo-grid .card').count();
      console.log(`semantic search over ${PHOTOS} embedded photos, ${RUNS} runs, ${cards} cards in the first paint:`);
      console.log(`  keystroke to first painted card: ${fmt(total)} (includes the 500 ms debounce)`);
      console.log(`  after the debounce:              ${fmt(total.map((x) => x - 500))}`);
      console.log(`  search command round trip:       ${fmt(call)}`);
    } finally {
      await close();
    }
  } finally {
    await host.stop();
  }
} finally {
  rmSync(root, { recursive: true, force: true });
  await models.stop();
}
