// The real window: an SVG of a library folder opened on its own through the
// asset scheme runs no script, and in the page it still shows as an image.
import { test } from 'node:test';
import assert from 'node:assert/strict';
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

test('an SVG opened through the asset scheme runs no script', async () => {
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

    for (const url of urls) {
      await w.session.call('POST', '/url', { url });
      assert.equal(await w.exec(() => document.documentElement.getAttribute('data-ran')), null, url);
    }
    await w.session.call('POST', '/url', { url: 'kavo://localhost/index.html' });
    await w.waitForFrame('en-US');
    assert.equal(await w.invoke('get_setting', { key: 'probe' }), null);
  } finally {
    await w.close();
  }
});
