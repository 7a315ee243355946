// A disk back at another mount point, added again: the page says whose
// photos were found there, in the page's language, the path as text.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, startHost } from './lib/harness.mjs';

let host;
before(async () => { host = await startHost(); });
beforeEach(() => host.reset());
after(async () => { await host?.stop(); });

const HOSTILE = '<b>x</b>';

// The first toast's text and whether it holds only text.
async function toastText(page) {
  const shown = await page.waitForFunction(() => {
    const el = document.querySelector('.toast');
    return el ? { text: el.textContent, elements: el.children.length } : null;
  });
  return shown.jsonValue();
}

test('adding a folder where a disk came back names the folder whose photos it found', async () => {
  const cases = [
    { lang: 'en-US', says: (p) => `The photos of ${p} were found here, with their stars, labels, tags and descriptions.` },
    { lang: 'zh-CN', says: (p) => `已在此找到 ${p} 的照片，星级、颜色标签、标签和描述都在。` },
  ];
  for (const c of cases) {
    await host.reset();
    const media = join(host.dirs.root, `media-${c.lang}`);
    const old = join(media, `CARD ${HOSTILE}`);
    await makePhotoFolder(old, [{ name: 'a.jpg' }, { name: 'b.jpg' }]);
    await addFolder(host, old);
    const { page, errors, close } = await openPage(host, { lang: c.lang });
    try {
      // Unmounted and mounted again at the next free name.
      renameSync(old, join(media, 'CARD1'));
      await addFolder(host, join(media, 'CARD1'));
      assert.deepEqual(await toastText(page), { text: c.says(old), elements: 0 }, c.lang);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  }
});
