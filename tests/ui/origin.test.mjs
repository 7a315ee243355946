// What a hostile file or page may do to the host in Chromium: an SVG of a
// library folder opened on its own runs no script (and still shows as an
// image), and a page of another origin cannot run a command.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, launchPage, startHost } from './lib/harness.mjs';
import { waitInPage } from './lib/wait.mjs';

let host;
let photos;
before(async () => {
  host = await startHost();
  photos = join(host.dirs.root, 'photos');
  mkdirSync(photos, { recursive: true });
  const mark = `document.documentElement.setAttribute('data-ran', '1');
    fetch('/invoke/set_setting', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: 'language', value: 'pwned' }) });`;
  const svgs = {
    'script.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="red"/><script>${mark}</script></svg>`,
    'onload.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30" onload="${mark.replace(/"/g, '&quot;')}"><rect width="40" height="30"/></svg>`,
    'foreign.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><foreignObject width="40" height="30"><body xmlns="http://www.w3.org/1999/xhtml"><script>${mark}</script></body></foreignObject></svg>`,
  };
  for (const [name, text] of Object.entries(svgs)) writeFileSync(join(photos, name), text);
});
// Each test starts from an empty library and these files.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, photos);
});
after(async () => { await host?.stop(); });

const assetUrl = (name) => `${host.base}/asset/${encodeURIComponent(join(photos, name))}`;

test('an SVG of a library folder opened on its own runs no script', async () => {
  const { page, close } = await launchPage(host);
  try {
    for (const name of ['script.svg', 'onload.svg', 'foreign.svg']) {
      const res = await page.goto(assetUrl(name), { waitUntil: 'load' });
      assert.equal(res.headers()['content-security-policy'], 'sandbox', name);
      assert.equal(res.headers()['x-content-type-options'], 'nosniff', name);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-ran')), null, name);
    }
    // Shown in the page, it is still an image.
    await page.goto(host.base + '/index.html');
    const width = await page.evaluate((src) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done(img.naturalWidth);
      img.onerror = () => done(-1);
      img.src = src;
    }), assetUrl('script.svg'));
    assert.equal(width, 40);
    assert.notEqual(await host.invoke('get_setting', { key: 'language' }), 'pwned');
  } finally {
    await close();
  }
});

test('a page of another origin cannot run a command', async () => {
  const hostile = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((done) => hostile.listen(0, '127.0.0.1', done));
  const elsewhere = `http://127.0.0.1:${hostile.address().port}/`;
  const { page, close } = await launchPage(host);
  try {
    await page.goto(elsewhere);
    const args = (value) => JSON.stringify({ key: 'probe', value });
    const cases = [
      { what: 'a no-cors POST of text', route: '/invoke/set_setting', init: { mode: 'no-cors', body: args('a') } },
      { what: 'a no-cors POST with a form type', route: '/invoke/set_setting',
        init: { mode: 'no-cors', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: args('b') } },
      { what: 'a CORS POST of JSON', route: '/invoke/set_setting',
        init: { headers: { 'Content-Type': 'application/json' }, body: args('c') } },
      { what: 'a no-cors bridge message', route: '/bridge',
        init: { mode: 'no-cors', body: JSON.stringify({ op: 'shell.open', url: 'https://example.org/elsewhere' }) } },
    ];
    for (const c of cases) {
      // Settles once the host has answered (or the browser refused to send).
      const outcome = await page.evaluate(async ({ url, init }) => {
        try {
          const r = await fetch(url, { method: 'POST', ...init });
          return r.type;
        } catch (e) {
          return 'refused by the browser';
        }
      }, { url: host.base + c.route, init: c.init });
      assert.ok(outcome, c.what);
      assert.equal(await host.invoke('get_setting', { key: 'probe' }), null, `${c.what} (${outcome})`);
    }
    assert.ok(!host.log().includes('open url: https://example.org/elsewhere'), 'the bridge message ran');
    // The host's own page still runs commands.
    await page.goto(host.base + '/index.html');
    await waitInPage(page, 'the bridge', () => !!window.hostBridge);
    await page.evaluate(() => window.hostBridge.invoke('set_setting', { key: 'probe', value: 'own' }));
    assert.equal(await host.invoke('get_setting', { key: 'probe' }), 'own');
  } finally {
    await close();
    hostile.close();
  }
});
