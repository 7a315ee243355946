// The real page and bridge script in headless Chromium, against the test
// host: the page's own command round trip, a bare rejection text, an event,
// and a refused operation.
//   node browser_test.mjs <kavo-test-host> <node_modules dir>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const [hostBin, nodeModules] = process.argv.slice(2);
const require = createRequire(join(nodeModules, 'noop.js'));
const { chromium } = require('playwright-core');

const tmp = mkdtempSync(join(tmpdir(), 'kavo-browser-'));
const env = {
  ...process.env,
  HOME: join(tmp, 'home'),
  XDG_DATA_HOME: join(tmp, 'data'),
  XDG_CACHE_HOME: join(tmp, 'cache'),
};
const host = spawn(hostBin, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let stderr = '';
host.stderr.on('data', (d) => { stderr += d; });
const base = await new Promise((resolve, reject) => {
  let out = '';
  host.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
    if (m) resolve(m[1]);
  });
  host.on('exit', (code) => reject(new Error(`test host exited with ${code}: ${stderr}`)));
  setTimeout(() => reject(new Error('test host did not start')), 60000);
});

let browser = null;
let failed = false;
try {
  // A fresh profile of its own for every run.
  browser = await chromium.launchPersistentContext(join(tmp, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update',
           '--disable-sync'],
  });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${base}/index.html`);

  // app.js: start-up reports the renderer; get_logs shows that line.
  await page.waitForFunction(async () =>
    (await window.hostBridge.invoke('get_logs', { limit: 50 })).some((l) => l.includes('webview renderer:')),
  null, { timeout: 30000, polling: 250 });
  assert.match(stderr, /kavo: webview renderer: .*HeadlessChrome|kavo: webview renderer: Mozilla/);

  const rejection = await page.evaluate(() =>
    window.hostBridge.invoke('set_rating', { fileId: 1, rating: 9 }).then(() => 'resolved', (e) => e));
  assert.equal(rejection, 'rating must be between 0 and 5');

  const refused = await page.evaluate(async () => JSON.parse(
    await window.webkit.messageHandlers.kavo.postMessage(JSON.stringify({ op: 'window.set_title' }))));
  assert.deepEqual(refused, { ok: false, error: 'window.set_title not allowed' });
  const badUrl = await page.evaluate(() => window.hostBridge.openUrl('file:///etc/passwd').then(() => 'opened', (e) => e));
  assert.equal(typeof badUrl, 'string');
  assert.notEqual(badUrl, 'opened');

  await page.evaluate(() => {
    window.__got = new Promise((resolve) => window.hostBridge.listen('scan-complete', (ev) => resolve(ev.payload)));
  });
  await new Promise((r) => setTimeout(r, 300));  // the stream is open
  await fetch(`${base}/debug/emit/scan-complete`, { method: 'POST', body: '[[1,2,3]]' });
  assert.deepEqual(await page.evaluate(() => window.__got), [[1, 2, 3]]);

  // error.html: the Chinese texts with no stored language.
  await page.goto(`${base}/error.html`);
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('#zh'), true);
  assert.equal(await page.isVisible('#en'), false);
  assert.deepEqual(errors, []);
  console.log('browser test passed');
} catch (e) {
  failed = true;
  console.error(e);
  console.error(stderr);
} finally {
  if (browser) await browser.close();
  await fetch(`${base}/quit`, { method: 'POST' }).catch(() => {});
  host.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
