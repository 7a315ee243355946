// Every view of the real window in both themes and both languages, over a
// small library with awkward file names: screenshots under
// build/ui-screenshots/window/, each view shown by its own control.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

const NAMES = ['sunset at sea.jpg', '東京の夜.jpg', 'hash#1 50%.png', '<img src=x onerror=alert(1)>.jpg',
               'IMG_0001.jpg', 'IMG_0002.jpg'];

// Runs in the page: the icon bar has finished opening (it slides in from
// zero width, and its buttons cannot be clicked before).
function iconBarOpen() {
  return document.getElementById('iconbar').getBoundingClientRect().width >= 29;
}

// The control that shows each view.
const VIEWS = [
  ['photos', '#btn-gallery-view'], ['rejects', '#btn-rejects-view'], ['duplicates', '#btn-dup-view'],
  ['folders', '#nav-folders'], ['tags', '#nav-tags'], ['settings', '#nav-settings'],
];

// Runs in the page: whether the element is displayed.
function shown(id) {
  const el = document.getElementById(id);
  return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

test('every view in both themes and both languages', async () => {
  const w = await startWindow({
    lang: 'en-US',
    setup: async (host) => {
      const dir = join(host.dirs.root, 'library');
      await makePhotoFolder(dir, NAMES.map((name, i) => ({
        name, width: 320, height: 240, lens: i % 2 ? 'KV 50mm F1.8' : undefined, focal: i % 2 ? 50 : undefined,
      })));
      await addFolder(host, dir);
    },
  });
  try {
    for (const lang of ['en-US', 'zh-CN']) {
      for (const theme of ['dark', 'light']) {
        await w.invoke('set_setting', { key: 'language', value: lang });
        await w.reload(lang, (t) => localStorage.setItem('kavo-theme', t), theme);
        assert.equal(await w.exec(() => document.documentElement.getAttribute('data-theme')), theme);
        for (const [view, control] of VIEWS) {
          // Rejects and Duplicates are reached from the grid family's icon bar.
          if (view === 'rejects' || view === 'duplicates') {
            await w.click('#nav-photos');
            await w.waitFor(iconBarOpen);
          }
          await w.click(control);
          await w.waitFor(shown, `view-${view}`);
          await w.shot(`${view}-${theme}-${lang}`);
        }
      }
    }
    // The hostile name is text on the page, never markup.
    await w.click('#nav-photos');
    await w.waitFor(iconBarOpen);
    await w.click('#btn-gallery-view');
    assert.equal(await w.exec(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.deepEqual(w.pageErrors(), []);
  } finally {
    await w.close();
  }
});
