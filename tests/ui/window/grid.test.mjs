// The photo grid in the real window (kavo --automation under Xvfb): a real
// folder with its thumbnails, a preview, one rating, screenshots of the grid,
// the preview and the confirmation dialog in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

const COLOURS = ['#3a7bd5', '#e0a030', '#40a060', '#a04060', '#8060c0', '#30a0b0', '#c05030', '#707070'];

for (const [lang, theme] of [['en-US', 'dark'], ['zh-CN', 'light']]) {
  test(`a real folder in the window (${lang}, ${theme}): thumbnails, preview, one rating`, async () => {
    const w = await startWindow({ lang, theme });
    try {
      const dir = join(w.dirs.root, 'photos');
      const paths = await makePhotoFolder(dir, COLOURS.map((color, i) => ({
        name: `photo ${i + 1}.jpg`, width: 640, height: 480, color,
        lens: i === 0 ? 'KV 35mm F1.4' : undefined, focal: i === 0 ? 35 : undefined,
        mtime: Date.UTC(2030, 0, 20 - i),
      })));
      await w.invoke('add_folder', { path: dir });
      await w.click('#nav-photos');
      await w.waitFor((n) => {
        const imgs = [...document.querySelectorAll('#photo-grid > .card .card__thumb img')];
        return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
      }, paths.length);
      assert.equal((await w.text('#photo-status')).trim(), lang === 'en-US' ? '8 photos' : '8 张照片');
      await w.shot(`grid-${theme}-${lang}`);

      // Preview: the full file and its lines.
      await w.click('#photo-grid > .card:first-child .card__thumb');
      await w.waitFor(() => !!document.querySelector('#preview-meta .preview__res'));
      const lines = await w.exec(() => [...document.querySelectorAll('#preview-meta > *')].map((e) => e.textContent));
      assert.equal(lines.length, 4);
      assert.match(lines[3], /640×480 px/);
      assert.equal(await w.exec(() => document.getElementById('preview-img').naturalWidth), 640);
      await w.shot(`preview-${theme}-${lang}`);
      await w.click('#preview-close');
      await w.waitFor(() => document.getElementById('preview-overlay').hidden);

      // One rating through the star row, read back from the library.
      await w.click('#photo-grid > .card:first-child .card__star[data-n="4"]');
      await w.waitFor(() => document.querySelectorAll('#photo-grid > .card:first-child .card__star--on').length === 4);
      const photos = await w.invoke('get_photos', { folderId: null });
      assert.equal(photos.find((p) => p.path === paths[0]).rating, 4);
      assert.equal(await w.exec(() => document.getElementById('preview-overlay').hidden), true);

      // The confirmation dialog (clearing all tags), cancelled.
      await w.click('#nav-tags');
      await w.click('#btn-clear-tags');
      await w.waitFor(() => !document.getElementById('confirm-overlay').hidden);
      await w.shot(`confirm-${theme}-${lang}`);
      await w.click('#confirm-cancel');
      await w.waitFor(() => document.getElementById('confirm-overlay').hidden);
    } finally {
      await w.close();
    }
  });
}
