// The small generated AI models (tests/ai/support/make_models.py) served on
// loopback HTTPS with a certificate made for the run, and the model table
// that the test host's --models option reads: startHost({ models: m.file })
// then downloads, verifies and loads them like the real ones.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { REPO } from './harness.mjs';
import { until } from './wait.mjs';

const run = promisify(execFile);

// Served name -> generated file: a vision model whose embedding is
// [channel means, top-left pixel] and a text model of the same width.
const SERVED = [
  ['vision_model_fp16.onnx', 'vision_f32.onnx'],
  ['text_model_fp16.onnx', 'text_6d.onnx'],
  ['tokenizer.json', 'tokenizer.json'],
];

function rangeOf(header, size) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(header || '');
  if (!m) return null;
  const start = Number(m[1]);
  const end = m[2] ? Math.min(Number(m[2]), size - 1) : size - 1;
  return start <= end ? { start, end } : null;
}

/**
 * Generates the models, starts the server and writes the table. Resolves to
 * `{ file, origin, requests, step(), stop() }`: `file` is the --models
 * argument, `requests` the paths asked for so far. The files named in `hold`
 * are sent in three parts: the first half at once, the next quarter at the
 * first `step()`, the rest at the second, so that a page can watch the
 * download in progress.
 */
export async function serveModels({ hold = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kavo-ui-models-'));
  try {
    await run('/usr/bin/python3', [join(REPO, 'tests/ai/support/make_models.py'), join(dir, 'gen')]);
    const key = join(dir, 'key.pem');
    const cert = join(dir, 'cert.pem');
    await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
      '-keyout', key, '-out', cert]);
    const bodies = new Map(SERVED.map(([name, src]) => [`/m1/repo/${name}`, readFileSync(join(dir, 'gen', src))]));
    const requests = [];
    const gates = [0, 1].map(() => {
      let open;
      const opened = new Promise((r) => { open = r; });
      return { open, opened };
    });
    let steps = 0;
    const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, async (req, res) => {
      requests.push(req.url);
      const body = bodies.get(req.url);
      if (!body) {
        res.writeHead(404).end();
        return;
      }
      const range = rangeOf(req.headers.range, body.length);
      if (range) {
        res.writeHead(206, {
          'Content-Length': range.end - range.start + 1,
          'Content-Range': `bytes ${range.start}-${range.end}/${body.length}`,
        });
        res.end(body.subarray(range.start, range.end + 1));
        return;
      }
      res.writeHead(200, { 'Content-Length': body.length, 'Accept-Ranges': 'bytes' });
      if (!hold.some((name) => req.url.endsWith(`/${name}`))) {
        res.end(body);
        return;
      }
      const half = Math.floor(body.length / 2);
      const more = half + Math.floor((body.length - half) / 2);
      res.write(body.subarray(0, half));
      await gates[0].opened;
      res.write(body.subarray(half, more));
      await gates[1].opened;
      res.end(body.subarray(more));
    });
    await new Promise((ok, fail) => {
      server.once('error', fail);
      server.listen(0, '127.0.0.1', ok);
    });
    const origin = `https://127.0.0.1:${server.address().port}`;
    const base = `${origin}/m1`;
    const files = SERVED.map(([name]) => {
      const body = bodies.get(`/m1/repo/${name}`);
      return { name, url: `${base}/repo/${name}`, sha256: createHash('sha256').update(body).digest('hex'), size: body.length };
    });
    const file = join(dir, 'models.json');
    writeFileSync(file, JSON.stringify({ files, bases: [base], ca_file: cert }));
    let stopped = null;
    const step = () => gates[Math.min(steps++, 1)].open();
    const stop = () => {
      for (const g of gates) g.open();
      stopped ??= new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(() => ok());
      }).then(() => rmSync(dir, { recursive: true, force: true }));
      return stopped;
    };
    return { file, origin, requests, step, stop };
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}

/**
 * Resolves once the host's engine is loaded, or throws after `timeout` ms. The
 * status reads "locked:..." as soon as the models are verified, a moment before
 * the engine is in place, so a semantic search must answer too.
 */
export async function waitForEngine(host, timeout = 60000) {
  let status = '';
  await until('the AI engine loaded', async () => {
    status = await host.invoke('get_ai_status');
    if (typeof status !== 'string' || !status.startsWith('locked')) return false;
    return host.invoke('search', { query: 'a', mode: 'semantic' }).then(() => true, (e) => {
      if (/not ready/.test(e.message)) return false;
      throw e;
    });
  }, timeout);
  return status;
}
