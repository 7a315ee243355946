// Calls per second through the test host's POST /invoke on one keep-alive
// connection (the way the page's bridge emulation calls it), a cheap
// synchronous command so that the transport is what is measured. With
// --anchor FILE a second host binary is measured in the same run, rounds
// alternating, and the ratio is printed beside the figures. The client is
// node's http module, or with --chromium the page's own fetch in headless
// Chromium (which sends a POST's headers and body as two segments).
//
//   node bench/ui/invoke_bench.mjs [--host build/kavo-test-host] [--anchor FILE]
//                                  [--calls 200] [--rounds 7] [--command get_setting]
//                                  [--chromium]
// Prints, per host: calls/s median [min-max] and the host's CPU seconds per
// 1,000 calls (from /proc) median [min-max].
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { playwright } from '../../tests/ui/lib/harness.mjs';
import { spawnHost } from '../spawn_host.mjs';

const { values: opt } = parseArgs({
  options: {
    host: { type: 'string', default: process.env.KAVO_TEST_HOST || 'build/kavo-test-host' },
    anchor: { type: 'string' },
    calls: { type: 'string', default: '200' },
    rounds: { type: 'string', default: '7' },
    command: { type: 'string', default: 'get_setting' },
    chromium: { type: 'boolean', default: false },
  },
});
const CALLS = Number(opt.calls);
const ROUNDS = Number(opt.rounds);
const BODY = opt.command === 'get_setting' ? JSON.stringify({ key: 'theme' }) : '{}';

async function startHost(bin) {
  const root = mkdtempSync(join(tmpdir(), 'kavo-bench-'));
  const dirs = { home: join(root, 'home'), data: join(root, 'data'), cache: join(root, 'cache') };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const { child, base } = await spawnHost(bin, ['--port', '0'], dirs);
  return { child, port: Number(new URL(base).port), root };
}

function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in ticks of 1/100 s
}

function call(agent, port) {
  return new Promise((ok, fail) => {
    const req = request({ host: '127.0.0.1', port, method: 'POST', path: `/invoke/${opt.command}`, agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(BODY) } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? ok() : fail(new Error(`status ${res.statusCode}`))));
    });
    req.on('error', fail);
    req.end(BODY);
  });
}

// The calls of one round from inside a page of the host: fetch, as the
// page's bridge emulation does.
async function pageRound(h) {
  const cpu0 = cpuSeconds(h.child.pid);
  const seconds = await h.page.evaluate(async ({ cmd, body, n }) => {
    const one = async () => {
      const r = await fetch('/invoke/' + cmd, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      if (!r.ok) throw new Error('status ' + r.status);
      await r.text();
    };
    await one();
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await one();
    return (performance.now() - t0) / 1000;
  }, { cmd: opt.command, body: BODY, n: CALLS });
  const cpu = cpuSeconds(h.child.pid) - cpu0;
  return { rate: CALLS / seconds, cpuPerK: (cpu * 1000) / CALLS };
}

async function round(h) {
  if (h.page) return pageRound(h);
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  await call(agent, h.port); // opens the connection
  const cpu0 = cpuSeconds(h.child.pid);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < CALLS; i++) await call(agent, h.port);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(h.child.pid) - cpu0;
  agent.destroy();
  return { rate: CALLS / seconds, cpuPerK: (cpu * 1000) / CALLS };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const range = (xs) => `[${Math.min(...xs).toFixed(1)}-${Math.max(...xs).toFixed(1)}]`;

const bins = [opt.host, ...(opt.anchor ? [opt.anchor] : [])];
const hosts = [];
for (const bin of bins) hosts.push({ bin, ...(await startHost(bin)), results: [] });
const browser = opt.chromium ? await playwright().chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'],
}) : null;
try {
  for (const h of hosts) {
    if (!browser) continue;
    h.page = await browser.newPage();
    await h.page.goto(`http://127.0.0.1:${h.port}/styles.css`); // a page of the host's origin that runs nothing
  }
  for (let r = 0; r < ROUNDS; r++) for (const h of hosts) h.results.push(await round(h));
  for (const h of hosts) {
    const rates = h.results.map((x) => x.rate);
    const cpus = h.results.map((x) => x.cpuPerK);
    console.log(`${h.bin}: ${median(rates).toFixed(1)} calls/s ${range(rates)}, ` +
      `host CPU ${median(cpus).toFixed(2)} s per 1,000 calls ${range(cpus)} (${ROUNDS} rounds of ${CALLS} calls)`);
  }
  if (hosts.length === 2) {
    const ratios = hosts[0].results.map((x, i) => x.rate / hosts[1].results[i].rate);
    console.log(`ratio host/anchor: ${median(ratios).toFixed(1)} ${range(ratios)}`);
  }
} finally {
  await browser?.close();
  for (const h of hosts) {
    h.child.kill('SIGTERM');
    rmSync(h.root, { recursive: true, force: true });
  }
}
