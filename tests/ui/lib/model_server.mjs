// Generated models on a loopback HTTPS server, for the host's --models option.
// `hold` names files whose body is sent in three parts: the first half at
// once, the next quarter at the first `step()`, the rest at the second, so a
// page loaded meanwhile sees the download in progress.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { REPO } from './harness.mjs';

const run = promisify(execFile);

// The served name and the generated model behind it.
const SERVED = [
  ['vision_model_fp16.onnx', 'vision_f32.onnx'],
  ['text_model_fp16.onnx', 'text_6d.onnx'],
  ['tokenizer.json', 'tokenizer.json'],
];

export async function serveModels({ hold = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kavo-models-'));
  await run('/usr/bin/python3', [join(REPO, 'tests/ai/support/make_models.py'), join(dir, 'gen')]);
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
                        '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert]);
  const bodies = new Map(SERVED.map(([name, src]) => [name, readFileSync(join(dir, 'gen', src))]));

  // Two gates, opened one after the other by step().
  const gates = [0, 1].map(() => {
    let open;
    const opened = new Promise((r) => { open = r; });
    return { open, opened };
  });
  let steps = 0;
  const requests = [];
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, async (req, res) => {
    const name = req.url.split('/').pop();
    requests.push(name);
    const body = bodies.get(name);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    if (!hold.includes(name)) {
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
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `https://127.0.0.1:${server.address().port}/m1`;
  const files = SERVED.map(([name]) => ({
    name,
    url: `${base}/repo/${name}`,
    sha256: createHash('sha256').update(bodies.get(name)).digest('hex'),
    size: bodies.get(name).length,
  }));
  const modelsFile = join(dir, 'models.json');
  writeFileSync(modelsFile, JSON.stringify({ bases: [base], files, ca_file: cert }));

  return {
    modelsFile,
    requests,
    step: () => gates[Math.min(steps++, 1)].open(),
    close: async () => {
      for (const g of gates) g.open();
      server.closeAllConnections();
      await new Promise((ok) => server.close(ok));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
