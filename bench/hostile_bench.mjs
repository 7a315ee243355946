// A hostile run against the test host with the AI models missing: clients
// calling random commands with random, outside and malformed arguments
// while photos arrive and go in the library folder. Every call must be
// answered (a value, or an error with its text); a probe's get_folders
// waits are printed beside its idle anchor.
//
//   node bench/hostile_bench.mjs [--host build/kavo-test-host] [--calls 100000]
//                                [--clients 8] [--timeout 60] [--seed N]
// Prints the calls answered out of those made, the unanswered ones by
// command, the slowest answer per command, and get_folders' longest wait
// against its idle median.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, unlinkSync, existsSync, readdirSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { spawnHost } from './spawn_host.mjs';

const { values: opt } = parseArgs({
  options: {
    host: { type: 'string', default: process.env.KAVO_TEST_HOST || 'build/kavo-test-host' },
    calls: { type: 'string', default: '100000' },
    clients: { type: 'string', default: '8' },
    timeout: { type: 'string', default: '60' },
    seed: { type: 'string', default: String(Date.now() % 100000) },
  },
});
const CALLS = Number(opt.calls);
const CLIENTS = Number(opt.clients);
const TIMEOUT_MS = Number(opt.timeout) * 1000;

// A small seeded generator: a run can be repeated.
let seed = Number(opt.seed) >>> 0 || 1;
function rand() {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
}
const pick = (list) => list[Math.floor(rand() * list.length)];
const int = (n) => Math.floor(rand() * n);

const root = mkdtempSync(join(tmpdir(), 'kavo-hostile-'));
const dirs = { home: join(root, 'home'), data: join(root, 'data'), cache: join(root, 'cache') };
for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
const photos = join(dirs.home, 'photos');
const exports = join(dirs.home, 'exports');
mkdirSync(photos, { recursive: true });
mkdirSync(exports, { recursive: true });
// A photo to copy: libvips' command line makes it (the build's own dependency).
const seedPhoto = join(root, 'seed.jpg');
execFileSync('vips', ['gaussnoise', seedPhoto, '320', '240']);
const photo = (i) => join(photos, `p${i}.jpg`);
for (let i = 0; i < 200; ++i) execFileSync('cp', [seedPhoto, photo(i)]);

const { child, base } = await spawnHost(opt.host, ['--port', '0'], dirs, 'the host');
const port = Number(new URL(base).port);
let hostExit = null;
child.once('exit', (code, signal) => { hostExit = signal || code; });

const agent = new Agent({ keepAlive: true, maxSockets: CLIENTS + 2 });
// [status, body] of one call; status 0: no answer within the time.
function invoke(cmd, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((ok) => {
    const req = request({ host: '127.0.0.1', port, method: 'POST', path: `/invoke/${cmd}`, agent,
                          headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) } },
                        (res) => {
                          let data = '';
                          res.setEncoding('utf8');
                          res.on('data', (d) => { data += d; });
                          res.on('end', () => ok([res.statusCode, data]));
                        });
    req.setTimeout(TIMEOUT_MS, () => { req.destroy(); ok([0, 'timeout']); });
    req.on('error', (e) => ok([0, e.message]));
    req.end(text);
  });
}

// An answer a user can read: a value, or an error object with a text.
function answered([status, data]) {
  if (status === 200) return true;
  if (status !== 400) return false;
  try {
    const j = JSON.parse(data);
    return typeof j.error === 'string' && j.error.length > 0;
  } catch {
    return false;
  }
}

const [addStatus] = await invoke('add_folder', { path: photos });
if (addStatus !== 200) throw new Error(`add_folder: ${addStatus}`);

let ids = [1, 2, 3];
const outside = ['/', '/proc/self/root/etc/passwd', '/etc/passwd', '../../etc', '', 'relative.jpg', '/dev/zero',
                 '/sys/kernel', '\u0000', 'a'.repeat(5000), join(dirs.data, 'app.kavo.photos'), photos];
const texts = ['', ' ', 'cat', 'Cat', 'unknown', '☃', '<script>', 'a'.repeat(3000), '%', '_', "'; DROP TABLE files;--"];
const someIds = () => (rand() < 0.1 ? [] : Array.from({ length: 1 + int(rand() < 0.1 ? 3000 : 20) },
                                                    () => (rand() < 0.8 ? pick(ids) : int(1e9) - 5e8)));
const anyPath = () => (rand() < 0.5 ? photo(int(240)) : pick(outside));
const anyNames = () => Array.from({ length: int(rand() < 0.05 ? 300 : 5) }, () => pick(texts) + int(50));
const junk = () => pick([null, 1, -1, 1e300, 'x', [], {}, true, [[[]]]]);

// command -> arguments; a few in five get junk for one argument.
const table = {
  get_logs: () => ({ limit: int(2000) }),
  get_photos: () => (rand() < 0.5 ? {} : { folderId: int(5), offset: int(300), limit: int(300) }),
  get_folders: () => ({}),
  get_file_tags: () => ({ fileId: pick(ids) }),
  update_tags: () => ({ fileId: pick(ids), tags: anyNames() }),
  get_all_tags: () => ({}),
  add_tags_to_files: () => ({ fileIds: someIds(), tags: anyNames() }),
  clear_tags_from_files: () => ({ fileIds: someIds(), keepColors: rand() < 0.5 }),
  toggle_color_tag: () => ({ fileIds: someIds(), color: pick(['red', 'green', 'blue', 'purple', 'x']) }),
  set_rating: () => ({ fileId: pick(ids), rating: int(8) - 1 }),
  set_rating_files: () => ({ fileIds: someIds(), rating: int(7) }),
  get_lens_list: () => ({}),
  get_custom_tags: () => ({}),
  get_setting: () => ({ key: pick(['language', 'theme', 'x', '']) }),
  set_setting: () => ({ key: pick(['probe', 'x']), value: pick(texts) }),
  set_debug_mode: () => ({ enabled: rand() < 0.5 }),
  report_js_event: () => ({ kind: pick(texts), message: pick(texts) }),
  report_renderer: () => ({ renderer: pick(texts) }),
  search_description: () => ({ query: pick(texts) }),
  update_description: () => ({ id: pick(ids), description: pick(texts) }),
  export_files: () => ({ fileIds: someIds().slice(0, 5), destDir: rand() < 0.7 ? exports : pick(outside) }),
  delete_files: () => ({ fileIds: someIds().slice(0, 3) }),
  reveal_in_folder: () => ({ path: anyPath() }),
  set_wallpaper: () => ({ path: anyPath() }),
  scan_folders: () => ({}),
  remove_folder: () => ({ id: int(4) }),
  process_file: () => ({ fileId: pick(ids) }),
  add_folder: () => ({ path: rand() < 0.5 ? photos : pick(outside) }),
  get_folder_tree: () => ({}),
  get_unwatched_folders: () => ({}),
  compute_reject_metrics: () => ({}),
  get_thumbnail: () => ({ path: anyPath() }),
  clear_cache: () => ({}),
  find_duplicates: () => (rand() < 0.5 ? {} : { scope: { folder_id: int(3), path: anyPath() } }),
  get_ai_status: () => ({}),
  set_ai_provider: () => ({ provider: pick(['auto', 'cpu', 'gpu', 'coreml', 'x']) }),
  add_custom_tag: () => ({ name: pick(texts), threshold: pick([0.06, 0.2, 0, 0.7, -1]) }),
  delete_custom_tag: () => ({ id: int(20) }),
  clear_all_tags: () => ({}),
  run_ai_tagging: () => (rand() < 0.5 ? {} : { tagIds: [int(10), int(10)] }),
  search: () => ({ query: pick(texts), mode: pick(['semantic', 'tag', 'x']) }),
  search_files: () => ({ query: pick(texts) }),
};
// Left out: restart_app and /quit end the run; check_update and retry_models
// ask hosts on the network.
const names = Object.keys(table);

function argsFor(cmd) {
  const a = table[cmd]();
  if (rand() < 0.2) {
    const keys = Object.keys(a);
    if (keys.length) a[pick(keys)] = junk();
  }
  return rand() < 0.02 ? pick(['', '{', 'null', '[]', '{"a":' + '['.repeat(200)]) : a;
}

// Photos arrive and go while the calls run (the watcher and the scans see them).
let churning = true;
const churn = (async () => {
  let next = 200;
  while (churning) {
    if (rand() < 0.5) {
      execFileSync('cp', [seedPhoto, photo(next % 240)]);
      ++next;
    } else {
      const p = photo(int(240));
      if (existsSync(p)) try { unlinkSync(p); } catch {}
    }
    await new Promise((r) => setTimeout(r, 20));
  }
})();

// The library's ids, refreshed now and then.
async function refreshIds() {
  const [s, data] = await invoke('get_photos', {});
  if (s === 200) {
    const got = JSON.parse(data).map((p) => p.id);
    if (got.length) ids = got;
  }
}
await refreshIds();

// get_folders' idle anchor, then its waits during the run.
const idle = [];
for (let i = 0; i < 20; ++i) {
  const t0 = performance.now();
  await invoke('get_folders', {});
  idle.push(performance.now() - t0);
}
idle.sort((a, b) => a - b);

let made = 0;
let ok = 0;
const missed = {};
const slowest = {};
let probeWorst = 0;
const started = performance.now();
async function client() {
  while (made < CALLS) {
    ++made;
    const cmd = pick(names);
    const t0 = performance.now();
    const r = await invoke(cmd, argsFor(cmd));
    const took = performance.now() - t0;
    slowest[cmd] = Math.max(slowest[cmd] || 0, took);
    if (answered(r)) ++ok;
    else missed[cmd] = (missed[cmd] || 0) + 1;
    if (made % 2000 === 0) await refreshIds();
  }
}
let probing = true;
const probe = (async () => {
  while (probing) {
    const t0 = performance.now();
    await invoke('get_folders', {});
    probeWorst = Math.max(probeWorst, performance.now() - t0);
    await new Promise((r) => setTimeout(r, 50));
  }
})();
await Promise.all(Array.from({ length: CLIENTS }, client));
probing = false;
churning = false;
await Promise.all([probe, churn]);
const seconds = (performance.now() - started) / 1000;

console.log(`seed ${opt.seed}: ${ok} of ${made} calls answered in ${seconds.toFixed(0)} s ` +
            `(${(made / seconds).toFixed(0)} calls/s, ${CLIENTS} clients)`);
console.log(`unanswered: ${JSON.stringify(missed)}`);
console.log(`host: ${hostExit === null ? 'still running' : `ended (${hostExit})`}`);
console.log(`get_folders: idle median ${idle[10].toFixed(1)} ms, longest during the run ${probeWorst.toFixed(0)} ms`);
const top = Object.entries(slowest).sort((a, b) => b[1] - a[1]).slice(0, 8);
console.log(`slowest answers: ${top.map(([c, t]) => `${c} ${t.toFixed(0)} ms`).join(', ')}`);
child.kill('SIGTERM');
await new Promise((r) => child.once('exit', r));
rmSync(root, { recursive: true, force: true });
process.exit(ok === made && hostExit === null ? 0 : 1);
