// Resident memory of the back end (kavo-test-host: the same back end as the
// window, without the web view), read from /proc/PID/status (VmRSS, Threads)
// and /proc/PID/stat (CPU time).
//
//   import: add a folder of photos, ask for the thumbnails of the first
//           --cards photos with 8 clients (as the page's cards do), wait until
//           the host is quiet, idle --idle seconds, read the resident set.
//           Anchor: the same host restarted on that library, its cards'
//           thumbnails asked for again, quiet, --idle seconds.
//   load:   --clients clients make random and hostile calls for --seconds
//           while the folder is imported, the files of a second folder
//           change (the watcher) and photos are queued for the AI; then
//           --idle seconds idle. Anchor: the quiet host, the same host
//           restarted on that library, taking the same calls.
//   hostile: on an imported library, --clients clients make --calls hostile
//           calls (wrong types, huge arrays, wide and deep JSON, long strings,
//           invalid UTF-8), then the host is quiet and idles --idle seconds;
//           twice on the same host (the second round must not step up).
//           Anchor: the same host restarted on that library, quiet, idle.
//
//   node bench/memory_bench.mjs import|load|hostile --photos DIR [--rounds 3] [--idle 60]
//        [--cards 2000] [--clients 8] [--seconds 120] [--calls 200000] [--against OTHER_HOST]
//        [--host-as BYTES]
// hostile runs the host under prlimit --as=BYTES (default 4000000000); run
// the bench itself under taskset only (node reserves more address space).
//   node bench/memory_bench.mjs make --photos DIR [--count 3000]
// `make` fills DIR with --count photos of 3000 x 2000 in folders of 100: ten
// distinct JPEGs, and per folder three PNGs and two WebPs, copied under their
// own names and modification times (ImageMagick). --against runs a second
// host binary in the same rounds, side by side (an earlier build, say); each
// round runs the hosts at the same time, so they see the same machine load.
// Environment as for tests/ui (KAVO_TEST_HOST).
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync,
         utimesSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnHost } from './spawn_host.mjs';

const TEST_HOST = process.env.KAVO_TEST_HOST ||
  resolve(dirname(fileURLToPath(import.meta.url)), '../build/kavo-test-host');

const { values: opt, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    photos: { type: 'string' },
    count: { type: 'string', default: '3000' },
    rounds: { type: 'string', default: '3' },
    idle: { type: 'string', default: '60' },
    cards: { type: 'string', default: '2000' },
    clients: { type: 'string', default: '8' },
    seconds: { type: 'string', default: '120' },
    calls: { type: 'string', default: '200000' },
    against: { type: 'string' },
    'host-as': { type: 'string', default: '4000000000' },
  },
});
const mode = positionals[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = (kib) => kib / 1024;

function usage(text) {
  console.error(`memory_bench: ${text}`);
  process.exit(2);
}
if (!opt.photos) usage('--photos DIR is needed');

// ---- the photo library ----

function make(dir, count) {
  const src = `${dir}.sources`;
  mkdirSync(src, { recursive: true });
  const im = (args) => {
    const r = spawnSync('convert', args, { stdio: 'inherit' });
    if (r.status !== 0) throw new Error(`convert ${args.join(' ')} failed`);
  };
  for (let i = 0; i < 10; i++) {
    const f = join(src, `p${i}.jpg`);
    if (!existsSync(f)) im(['-seed', String(i), '-size', '3000x2000', 'plasma:fractal', '-attenuate', '0.3',
                            '+noise', 'Gaussian', '-quality', '85', f]);
  }
  if (!existsSync(join(src, 'q.png'))) im([join(src, 'p0.jpg'), join(src, 'q.png')]);
  if (!existsSync(join(src, 'w.webp'))) im([join(src, 'p1.jpg'), '-quality', '80', join(src, 'w.webp')]);
  for (let n = 0; n < count; n++) {
    const d = join(dir, `d${String(Math.floor(n / 100)).padStart(3, '0')}`);
    mkdirSync(d, { recursive: true });
    const k = n % 100;
    const [from, ext] = k < 3 ? ['q.png', 'png'] : k < 5 ? ['w.webp', 'webp'] : [`p${k % 10}.jpg`, 'jpg'];
    const f = join(d, `img_${String(k).padStart(2, '0')}.${ext}`);
    copyFileSync(join(src, from), f);
    const t = 1600000000 + n;
    utimesSync(f, t, t);
  }
}

// ---- the host's figures ----

function figures(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(s.match(new RegExp(`${k}:\\s+(\\d+)`))[1]);
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  // VmRSS is RssAnon (the process's own memory) plus RssFile (pages of the
  // program and its libraries, clean and shared, which the kernel drops
  // at will) plus RssShmem.
  return { rss: MiB(field('VmRSS')), anon: MiB(field('RssAnon')), file: MiB(field('RssFile')), threads: field('Threads'), cpu: (Number(stat[11]) + Number(stat[12])) / 100 };
}

function threadNames(pid) {
  const names = {};
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const n = readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
      names[n] = (names[n] || 0) + 1;
    } catch { /* ended meanwhile */ }
  }
  return names;
}

// Samples every second until stopped: peak resident set and thread count.
function monitor(pid) {
  const samples = [];
  let most = { threads: 0, names: {} };
  const timer = setInterval(() => {
    try {
      const f = figures(pid);
      samples.push(f);
      if (f.threads > most.threads) most = { threads: f.threads, names: threadNames(pid) };
    } catch { /* gone */ }
  }, 1000);
  return {
    samples,
    // Thread names at the most threads seen, by count.
    threadsAtPeak: () => most.names,
    stop() { clearInterval(timer); },
    peak: (k) => Math.max(0, ...samples.map((s) => s[k])),
  };
}

// Waits until the host spent under 2 % of a core for 3 s in a row.
async function quiet(pid, limitMs = 30 * 60000) {
  let last = figures(pid).cpu;
  for (let calm = 0, end = Date.now() + limitMs; calm < 3 && Date.now() < end;) {
    await sleep(1000);
    const c = figures(pid).cpu;
    calm = c - last < 0.02 ? calm + 1 : 0;
    last = c;
  }
}

// A host on its own XDG tree (`dirs`, kept) or a fresh one (removed at stop).
async function start(bin, dirs) {
  const root = dirs ? dirs.root : mkdtempSync(join(tmpdir(), 'kavo-mem-'));
  const d = dirs || { root, data: join(root, 'data'), cache: join(root, 'cache'), home: join(root, 'home') };
  for (const x of [d.data, d.cache, d.home]) mkdirSync(x, { recursive: true });
  // A hostile host runs under an address-space limit of its own (prlimit
  // execs it: the pid is the host's), so a blow-up cannot take the machine.
  const [cmd, args] = mode === 'hostile' ? ['prlimit', [`--as=${opt['host-as']}`, bin, '--port', '0']]
                                         : [bin, ['--port', '0']];
  const { child, base } = await spawnHost(cmd, args, d, bin);
  const invoke = async (cmd, args = {}) => {
    const res = await fetch(`${base}/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return body;
  };
  const stop = async () => {
    const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    await fetch(`${base}/quit`, { method: 'POST' }).catch(() => {});
    await exited;
    if (!dirs) rmSync(root, { recursive: true, force: true });
  };
  return { base, invoke, stop, pid: child.pid };
}

async function thumbnails(host, photos, clients) {
  let next = 0;
  const one = async () => {
    while (next < photos.length) {
      const p = photos[next++];
      await host.invoke('get_thumbnail', { path: p.path }).catch(() => {});
    }
  };
  await Promise.all(Array.from({ length: clients }, one));
}

// ---- import ----

async function importRun(bin, lib) {
  const root = mkdtempSync(join(tmpdir(), 'kavo-mem-'));
  const dirs = { root, data: join(root, 'data'), cache: join(root, 'cache'), home: join(root, 'home') };
  const cards = Number(opt.cards);
  const clients = Number(opt.clients);
  const idle = Number(opt.idle) * 1000;
  try {
    let host = await start(bin, dirs);
    let pid = host.pid;
    let mon = monitor(pid);
    const t0 = Date.now();
    await host.invoke('add_folder', { path: lib });
    const photos = (await host.invoke('get_photos', {})).slice(0, cards);
    await thumbnails(host, photos, clients);
    await quiet(pid);
    const seconds = (Date.now() - t0) / 1000;
    await sleep(idle);
    const after = figures(pid);
    mon.stop();
    const run = { rss: after.rss, threads: after.threads, peakRss: mon.peak('rss'), peakThreads: mon.peak('threads'),
                  cpu: after.cpu, seconds, threadsAtPeak: mon.threadsAtPeak() };
    await host.stop();

    host = await start(bin, dirs);
    pid = host.pid;
    const again = (await host.invoke('get_photos', {})).slice(0, cards);
    await thumbnails(host, again, clients);
    await quiet(pid);
    await sleep(idle);
    run.restartRss = figures(pid).rss;
    await host.stop();
    return run;
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// ---- load ----

// Random and hostile calls: the page's own commands with fitting, wrong,
// huge and odd arguments, and names no command has. Nothing that deletes,
// moves or opens files, or restarts the host.
function randomCall(paths, root, rnd) {
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const path = () => pick(paths);
  const ids = (n) => Array.from({ length: n }, () => 1 + Math.floor(rnd() * paths.length * 1.2));
  const odd = () => pick([null, -1, 2 ** 53, 'x'.repeat(10000), [], {}, [[[[1]]]], '\u0000', '../../etc', true]);
  const calls = [
    () => ['get_photos', {}],
    () => ['get_photos', { folderId: pick([1, 2, -1, odd()]) }],
    () => ['get_thumbnail', { path: path() }],
    () => ['get_thumbnail', { path: odd() }],
    () => ['search_files', { query: pick(['img', 'd01', 'É', '%', '_', 'x'.repeat(500), odd()]) }],
    () => ['search', { query: pick(['a dog', 'sunset', '']), mode: pick(['semantic', 'tag', 'name', 'x']) }],
    () => ['set_rating', { fileId: ids(1)[0], rating: Math.floor(rnd() * 7) - 1 }],
    () => ['set_rating_files', { fileIds: ids(1 + Math.floor(rnd() * 200)), rating: Math.floor(rnd() * 6) }],
    () => ['toggle_color_tag', { fileIds: ids(1 + Math.floor(rnd() * 50)), color: pick(['red', 'green', 'blue', odd()]) }],
    () => ['add_tags_to_files', { fileIds: ids(1 + Math.floor(rnd() * 50)), tags: [pick(['a', 'b', 'sky', 'ÉTÉ'])] }],
    () => ['get_file_tags', { fileId: ids(1)[0] }],
    () => ['update_tags', { fileId: ids(1)[0], tags: ['x', 'y'] }],
    () => ['get_all_tags', {}],
    () => ['get_folders', {}],
    () => ['get_folder_tree', {}],
    () => ['get_lens_list', {}],
    () => ['get_logs', { limit: pick([10, 1000, odd()]) }],
    () => ['get_ai_status', {}],
    () => ['get_setting', { key: pick(['language', 'debug', odd()]) }],
    () => ['search_description', { query: 'x' }],
    () => ['update_description', { id: ids(1)[0], description: 'd'.repeat(Math.floor(rnd() * 2000)) }],
    () => ['process_file', { fileId: ids(1)[0] }],
    () => ['scan_folders', {}],
    () => ['add_folder', { path: pick([root, join(root, 'd001'), '/nonexistent', odd()]) }],
    () => ['find_duplicates', { scope: pick([undefined, 'all', odd()]) }],
    () => ['compute_reject_metrics', {}],
    () => ['report_js_event', { kind: 'error', message: 'm'.repeat(Math.floor(rnd() * 5000)) }],
    () => [pick(['no_such_command', '', 'get_photos/../x', 'x'.repeat(300)]), {}],
    () => [pick(['set_rating', 'get_thumbnail', 'toggle_color_tag']), odd()],
  ];
  return pick(calls)();
}

function seeded(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

// Calls from `clients` clients for `ms`; resolves with how many were made.
async function hammer(host, paths, root, clients, ms) {
  const end = Date.now() + ms;
  let calls = 0;
  const client = async (k) => {
    const rnd = seeded(1000 + k);
    while (Date.now() < end) {
      const [cmd, args] = randomCall(paths, root, rnd);
      await fetch(`${host.base}/invoke/${encodeURIComponent(cmd)}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: args === undefined ? '' : JSON.stringify(args), signal: AbortSignal.timeout(60000),
      }).then((r) => r.arrayBuffer()).catch(() => {});
      calls++;
    }
  };
  await Promise.all(Array.from({ length: clients }, (_, k) => client(k)));
  return calls;
}

// The median resident set of the last third of the samples.
function plateau(samples) {
  const tail = samples.slice(Math.floor(samples.length * 2 / 3)).map((x) => x.rss).sort((a, b) => a - b);
  return tail[Math.floor(tail.length / 2)] || 0;
}

// Loaded: the calls while the folder is imported, files of a second folder
// change (the watcher) and photos are queued for the AI. Quiet: the same host
// restarted on that library, the same calls and nothing else.
async function loadRun(bin, lib) {
  const root = mkdtempSync(join(tmpdir(), 'kavo-mem-'));
  const dirs = { root, data: join(root, 'data'), cache: join(root, 'cache'), home: join(root, 'home') };
  const ms = Number(opt.seconds) * 1000;
  const clients = Number(opt.clients);
  const idle = Number(opt.idle) * 1000;
  const paths = readdirSync(lib).filter((d) => d.startsWith('d'))
    .flatMap((d) => readdirSync(join(lib, d)).map((f) => join(lib, d, f)));
  try {
    const churnDir = join(root, 'changing');
    mkdirSync(churnDir);
    for (let i = 0; i < 20; i++) copyFileSync(join(lib, 'd000', 'img_05.jpg'), join(churnDir, `c${i}.jpg`));
    let host = await start(bin, dirs);
    let mon = monitor(host.pid);
    await host.invoke('add_folder', { path: churnDir });
    const adding = host.invoke('add_folder', { path: lib }).catch(() => {});
    let churning = true;
    const churn = (async () => {
      const spare = join(churnDir, 'new.jpg');
      while (churning) {
        copyFileSync(join(churnDir, 'c0.jpg'), `${spare}.tmp`);
        renameSync(`${spare}.tmp`, spare);
        await sleep(500);
        rmSync(spare, { force: true });
        await sleep(500);
      }
    })();
    const loadedCalls = await hammer(host, paths, lib, clients, ms);
    churning = false;
    await Promise.all([churn, adding]);
    const loaded = { plateau: plateau(mon.samples), peakRss: mon.peak('rss'), peakThreads: mon.peak('threads'),
                     threadsAtPeak: mon.threadsAtPeak(), calls: loadedCalls };
    await sleep(idle);
    Object.assign(loaded, { idleRss: figures(host.pid).rss, idleThreads: figures(host.pid).threads });
    mon.stop();
    await host.stop();

    host = await start(bin, dirs);
    await quiet(host.pid, 120000);  // a prewarm left over may run on
    mon = monitor(host.pid);
    const quietCalls = await hammer(host, paths, lib, clients, ms);
    const calm = { plateau: plateau(mon.samples), peakRss: mon.peak('rss'), peakThreads: mon.peak('threads'),
                   calls: quietCalls };
    await sleep(idle);
    Object.assign(calm, { idleRss: figures(host.pid).rss, idleThreads: figures(host.pid).threads });
    mon.stop();
    await host.stop();
    return { loaded, quiet: calm };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// ---- hostile ----

// One hostile request body: text, since invalid UTF-8 and bodies no JSON
// encoder makes are part of it.
function hostileCall(paths, rnd) {
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const n = (k) => Math.floor(rnd() * k);
  const wide = (k) => `{${Array.from({ length: k }, (_, i) => `"k${i}":${i}`).join(',')}}`;
  const deep = (k) => '['.repeat(k) + ']'.repeat(k);
  const ints = (k) => `[${Array.from({ length: k }, () => n(1e6)).join(',')}]`;
  const long = (k) => JSON.stringify('é'.repeat(k));
  const badUtf8 = Buffer.from([0x22, 0xff, 0xfe, 0xc3, 0x28, 0xe2, 0x82, 0x22]);  // "\xff\xfe\xc3(\xe2\x82"
  const values = [
    () => 'null', () => 'true', () => '-1', () => '1e400', () => '"x"', () => '[]', () => '{}',
    () => ints(1 + n(200000)), () => wide(1 + n(20000)), () => deep(1 + n(127)), () => deep(129 + n(1000)),
    () => long(1 + n(1 << 20)), () => JSON.stringify(pick(paths)),
  ];
  const commands = ['get_photos', 'get_thumbnail', 'search_files', 'search', 'set_rating', 'set_rating_files',
    'toggle_color_tag', 'add_tags_to_files', 'get_file_tags', 'update_tags', 'get_setting', 'search_description',
    'update_description', 'process_file', 'find_duplicates', 'get_logs', 'report_js_event', 'no_such_command'];
  const keys = ['path', 'fileId', 'fileIds', 'rating', 'tags', 'query', 'mode', 'key', 'id', 'description',
    'color', 'limit', 'kind', 'message', 'scope', 'folderId'];
  const cmd = pick(commands);
  const kind = n(10);
  let body;
  if (kind === 0) body = pick(values)();  // not an object at all
  else if (kind === 1) body = Buffer.concat([Buffer.from(`{"${pick(keys)}":`), badUtf8, Buffer.from('}')]);
  else if (kind === 2) body = `{"${pick(keys)}":` + '"unterminated';
  else {
    const fields = Array.from({ length: 1 + n(3) }, () => `"${pick(keys)}":${pick(values)()}`);
    body = `{${fields.join(',')}}`;
  }
  return [cmd, body];
}

// `total` calls from `clients` clients; resolves with how many timed out.
async function hostileCalls(host, paths, clients, total) {
  let left = total;
  let timeouts = 0;
  const client = async (k) => {
    const rnd = seeded(7000 + k);
    while (left-- > 0) {
      const [cmd, body] = hostileCall(paths, rnd);
      await fetch(`${host.base}/invoke/${encodeURIComponent(cmd)}`, {
        method: 'POST', body, headers: { 'Content-Type': 'application/json' }, signal: AbortSignal.timeout(60000),
      }).then((r) => r.arrayBuffer()).catch((e) => { if (e.name === 'TimeoutError') timeouts++; });
    }
  };
  await Promise.all(Array.from({ length: clients }, (_, k) => client(k)));
  return timeouts;
}

async function hostileRun(bin, lib) {
  const root = mkdtempSync(join(tmpdir(), 'kavo-mem-'));
  const dirs = { root, data: join(root, 'data'), cache: join(root, 'cache'), home: join(root, 'home') };
  const clients = Number(opt.clients);
  const total = Number(opt.calls);
  const idle = Number(opt.idle) * 1000;
  try {
    let host = await start(bin, dirs);
    await host.invoke('add_folder', { path: lib });
    await quiet(host.pid);
    const paths = (await host.invoke('get_photos', {})).map((p) => p.path);
    const run = { before: figures(host.pid).rss, rounds: [] };
    for (let r = 0; r < 2; r++) {
      const t0 = Date.now();
      const timeouts = await hostileCalls(host, paths, clients, total);
      const seconds = (Date.now() - t0) / 1000;
      await quiet(host.pid);
      await sleep(idle);
      const f = figures(host.pid);
      run.rounds.push({ idleRss: f.rss, idleAnon: f.anon, idleFile: f.file, threads: f.threads, cpu: f.cpu, seconds,
                        timeouts });
    }
    await host.stop();
    host = await start(bin, dirs);
    await quiet(host.pid);
    await sleep(idle);
    const again = figures(host.pid);
    Object.assign(run, { restartRss: again.rss, restartAnon: again.anon, restartFile: again.file });
    await host.stop();
    return run;
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// ---- report ----

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const med = v[Math.floor(v.length / 2)];
  return `${med.toFixed(0)} (${v[0].toFixed(0)}-${v[v.length - 1].toFixed(0)})`;
}

async function main() {
  if (mode === 'make') return make(opt.photos, Number(opt.count));
  if (!['import', 'load', 'hostile'].includes(mode)) usage('mode is make, import, load or hostile');
  const bins = [TEST_HOST, ...(opt.against ? [opt.against] : [])];
  const rounds = Number(opt.rounds);
  const results = new Map(bins.map((b) => [b, []]));
  for (let r = 1; r <= rounds; r++) {
    const runs = await Promise.all(bins.map(async (b) => {
      if (mode === 'hostile') return hostileRun(b, opt.photos);
      return mode === 'import' ? importRun(b, opt.photos) : loadRun(b, opt.photos);
    }));
    bins.forEach((b, i) => {
      results.get(b).push(runs[i]);
      console.log(`round ${r} ${b}: ${JSON.stringify(runs[i])}`);
    });
  }
  console.log(`\nmedian (range) over ${rounds} rounds, MiB resident unless said`);
  for (const b of bins) {
    const rs = results.get(b);
    const col = (f) => summary(rs.map(f));
    if (mode === 'import') {
      console.log(`${b}\n  after import + ${opt.idle} s idle ${col((x) => x.rss)}   restarted ${col((x) => x.restartRss)}` +
                  `   ratio ${rs.map((x) => (x.rss / x.restartRss).toFixed(2)).join(' ')}` +
                  `\n  peak ${col((x) => x.peakRss)}   peak threads ${col((x) => x.peakThreads)}` +
                  `   import CPU s ${col((x) => x.cpu)}   import wall s ${col((x) => x.seconds)}`);
    } else if (mode === 'hostile') {
      console.log(`${b}\n  idle after ${opt.calls} calls: round 1 ${col((x) => x.rounds[0].idleRss)}` +
                  `  round 2 ${col((x) => x.rounds[1].idleRss)}  restarted ${col((x) => x.restartRss)}` +
                  `  before the calls ${col((x) => x.before)}` +
                  `\n  round 1 / restarted ${rs.map((x) => (x.rounds[0].idleRss / x.restartRss).toFixed(2)).join(' ')}` +
                  `  round 2 / round 1 ${rs.map((x) => (x.rounds[1].idleRss / x.rounds[0].idleRss).toFixed(2)).join(' ')}` +
                  `\n  of which anonymous: round 1 ${col((x) => x.rounds[0].idleAnon)}  round 2 ${col((x) => x.rounds[1].idleAnon)}` +
                  `  restarted ${col((x) => x.restartAnon)}` +
                  `  round 1 / restarted ${rs.map((x) => (x.rounds[0].idleAnon / x.restartAnon).toFixed(2)).join(' ')}` +
                  `  round 2 / round 1 ${rs.map((x) => (x.rounds[1].idleAnon / x.rounds[0].idleAnon).toFixed(2)).join(' ')}` +
                  `\n  wall s: round 1 ${col((x) => x.rounds[0].seconds)}  round 2 ${col((x) => x.rounds[1].seconds)}` +
                  `  round 2 / round 1 ${rs.map((x) => (x.rounds[1].seconds / x.rounds[0].seconds).toFixed(2)).join(' ')}` +
                  `\n  threads idle ${col((x) => x.rounds[1].threads)}  CPU s ${col((x) => x.rounds[1].cpu)}` +
                  `  timeouts ${col((x) => x.rounds[0].timeouts + x.rounds[1].timeouts)}`);
    } else {
      console.log(`${b}\n  loaded: plateau ${col((x) => x.loaded.plateau)}  peak ${col((x) => x.loaded.peakRss)}` +
                  `  after ${opt.idle} s idle ${col((x) => x.loaded.idleRss)}  peak threads ${col((x) => x.loaded.peakThreads)}` +
                  `  calls ${col((x) => x.loaded.calls)}` +
                  `\n  quiet:  plateau ${col((x) => x.quiet.plateau)}  peak ${col((x) => x.quiet.peakRss)}` +
                  `  after ${opt.idle} s idle ${col((x) => x.quiet.idleRss)}  peak threads ${col((x) => x.quiet.peakThreads)}` +
                  `  calls ${col((x) => x.quiet.calls)}` +
                  `\n  loaded/quiet plateau ${rs.map((x) => (x.loaded.plateau / x.quiet.plateau).toFixed(2)).join(' ')}`);
    }
  }
}

await main();
process.exit(0);
