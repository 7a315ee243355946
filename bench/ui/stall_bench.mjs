// The longest the GTK main loop of the real window (kavo --automation under
// Xvfb) is held during long file work: an export of --photos full-size
// photos, a rescan of a library of --files files and the folder tree of
// that library. While each runs, WebDriver asks for the window's rectangle
// again and again: the web view's UI process answers that on the GTK main
// loop without the page, so the longest wait for an answer is the longest
// the loop was held (plus one WebDriver trip); every tenth time a look into
// the page asks whether the work is done, and counts too. The anchor, in the same run:
// the same answer's time with the window at rest. Each operation runs
// --runs times; printed: median and range.
//
//   node bench/ui/stall_bench.mjs [--photos 300] [--mb 10] [--files 100000] [--runs 3] [--before <kavo binary>]
// The export's photos are files of --mb MB (a 24-MP JPEG's size; the copy
// does not read their pictures). --before adds an earlier kavo build.
// Environment as for tests/ui (KAVO_BIN, KAVO_NODE_MODULES).
import { copyFileSync, mkdirSync, rmSync, truncateSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { KAVO_BIN, makeManyPhotos } from '../../tests/ui/lib/harness.mjs';
import { startWindow } from '../../tests/ui/lib/window.mjs';

const { values: opt } = parseArgs({
  options: {
    photos: { type: 'string', default: '300' },
    mb: { type: 'string', default: '10' },
    files: { type: 'string', default: '100000' },
    runs: { type: 'string', default: '3' },
    before: { type: 'string' },
  },
});
const PHOTOS = Number(opt.photos);
const FILES = Number(opt.files);
const RUNS = Number(opt.runs);

const rect = async (w) => {
  const t0 = performance.now();
  await w.session.call('GET', '/window/rect');
  return performance.now() - t0;
};

async function idle(w) {
  const times = [];
  for (let i = 0; i < 50; i++) times.push(await rect(w));
  return Math.max(...times);
}

// Starts `cmd` in the page and asks for the window's rectangle until it has
// answered (looked at in the page every tenth time).
async function probe(w, cmd, args) {
  // Every request counts, this first one too: a loop held by the command
  // itself holds the answer to the request that started it.
  const started = performance.now();
  await w.exec((c, a) => {
    window.__benchDone = null;
    window.hostBridge.invoke(c, a).then(() => { window.__benchDone = 'ok'; }, (e) => { window.__benchDone = String(e); });
  }, cmd, args);
  let longest = performance.now() - started;
  let pings = 0;
  for (;;) {
    longest = Math.max(longest, await rect(w));
    pings += 1;
    if (pings % 10 === 0) {
      // This look goes through the page too, so it counts as well: a loop
      // held from the start would otherwise hold only this one.
      const t0 = performance.now();
      const done = await w.exec(() => window.__benchDone);
      longest = Math.max(longest, performance.now() - t0);
      if (done) return { ok: done === 'ok', error: done, longest, pings, total: performance.now() - started };
    }
  }
}

const stat = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return `${s[Math.floor(s.length / 2)].toFixed(1)} ms (${s[0].toFixed(1)}-${s[s.length - 1].toFixed(1)})`;
};

async function measure(binary) {
  const w = await startWindow({ binary });
  try {
    const big = join(w.dirs.root, 'big');
    const names = await makeManyPhotos(big, PHOTOS, { prefix: 'BIG_' });
    for (const p of names) truncateSync(p, Number(opt.mb) << 20);
    const lib = join(w.dirs.root, 'lib');
    const [seed] = await makeManyPhotos(join(w.dirs.root, 'seed'), 1);
    for (let i = 0; i < FILES; i++) {
      const dir = join(lib, `d${String(Math.floor(i / 1000)).padStart(3, '0')}`);
      if (i % 1000 === 0) mkdirSync(dir, { recursive: true });
      copyFileSync(seed, join(dir, `f${i}.jpg`));
    }
    await w.invoke('add_folder', { path: big });
    await w.invoke('add_folder', { path: lib });
    const ids = (await w.invoke('get_photos', { folderId: null })).filter((p) => p.path.startsWith(big)).map((p) => p.id);
    const out = { idle: [], export: [], scan: [], tree: [] };
    for (let r = 0; r < RUNS; r++) {
      out.idle.push(await idle(w));
      const dest = join(w.dirs.root, `dest${r}`);
      mkdirSync(dest);
      for (const [key, cmd, args] of [['export', 'export_files', { fileIds: ids, destDir: dest }],
        ['scan', 'scan_folders', {}], ['tree', 'get_folder_tree', {}]]) {
        const p = await probe(w, cmd, args);
        if (!p.ok) throw new Error(`${cmd}: ${p.error}`);
        out[key].push(p);
      }
      rmSync(dest, { recursive: true, force: true });
    }
    return out;
  } finally {
    await w.close();
  }
}

for (const [label, binary] of [['after', KAVO_BIN], ...(opt.before ? [['before', opt.before]] : [])]) {
  const m = await measure(binary);
  console.log(`${label} (${binary}): ${PHOTOS} photos of ${opt.mb} MB, ${FILES} files, ${RUNS} runs`);
  console.log(`  anchor, longest of 50 answers at rest: ${stat(m.idle)}`);
  for (const key of ['export', 'scan', 'tree']) {
    console.log(`  ${key}: longest main-loop wait ${stat(m[key].map((p) => p.longest))} during ${stat(m[key].map((p) => p.total))}, ` +
      `answers ${m[key].map((p) => p.pings).join('/')}`);
  }
}
