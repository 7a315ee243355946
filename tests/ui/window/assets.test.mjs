// The real window: an SVG of a library folder opened on its own through the
// asset scheme runs no script (in the page it still shows as an image), and
// a page of another origin in the web view cannot run a command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startWindow } from '../lib/window.mjs';

const MARK = "document.documentElement.setAttribute('data-ran', '1');"
  + "window.webkit.messageHandlers.kavo.postMessage(JSON.stringify({ op: 'invoke', cmd: 'set_setting',"
  + " args: { key: 'probe', value: 'ran' } }));";
const SVGS = {
  'script.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="red"/><script>${MARK}</script></svg>`,
  'onload.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30" onload="${MARK.replace(/"/g, '&quot;')}"><rect width="40" height="30"/></svg>`,
};

test('assets run no script and other pages run no command in the window', async () => {
  const elsewhere = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((done) => elsewhere.listen(0, '127.0.0.1', done));
  const foreign = `http://127.0.0.1:${elsewhere.address().port}/`;
  const w = await startWindow({ lang: 'en-US', theme: 'dark' });
  try {
    const dir = join(w.dirs.root, 'photos');
    mkdirSync(dir, { recursive: true });
    for (const [name, text] of Object.entries(SVGS)) writeFileSync(join(dir, name), text);
    await w.invoke('add_folder', { path: dir });
    const urls = await w.exec((d, names) => names.map((n) => window.hostBridge.assetUrl(`${d}/${n}`)), dir, Object.keys(SVGS));

    // Shown in the page, it is an image.
    const width = await w.exec((src) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done(img.naturalWidth);
      img.onerror = () => done(-1);
      img.src = src;
    }), urls[0]);
    assert.equal(width, 40);

    // The first page not the app's own is replaced by the error page, once
    // per window; later ones stay, so what they may do can be seen.
    await w.session.call('POST', '/url', { url: foreign });
    await w.waitFor(() => location.href === 'kavo://localhost/error.html');
    await w.session.call('POST', '/url', { url: foreign });
    assert.equal(await w.exec(() => location.href), foreign);
    const reply = await w.exec(() => window.webkit.messageHandlers.kavo.postMessage(JSON.stringify(
      { op: 'invoke', cmd: 'set_setting', args: { key: 'probe', value: 'elsewhere' } }))
      .then((t) => `answered ${t}`, (e) => `refused: ${e?.message ?? e}`));
    assert.match(reply, /"ok":false,"error":"host bridge not allowed on this page"|^refused: .*host bridge not allowed/);

    for (const url of urls) {
      await w.session.call('POST', '/url', { url });
      const seen = await w.exec(() => ({ href: location.href, ran: document.documentElement.getAttribute('data-ran') }));
      assert.deepEqual(seen, { href: url, ran: null });
    }
    await w.session.call('POST', '/url', { url: 'kavo://localhost/index.html' });
    await w.waitForFrame('en-US');
    assert.equal(await w.invoke('get_setting', { key: 'probe' }), null);
  } finally {
    await w.close();
    elsewhere.close();
  }
});
