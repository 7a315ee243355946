// A folder the back end cannot watch whole (here the host's watches run out
// after three, as at the user's inotify limit): the page says so once,
// naming the folder, in both languages.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, startHost } from './lib/harness.mjs';
import { shotAllLooks } from './lib/views.mjs';

let host;
before(async () => { host = await startHost({ args: ['--watch-limit', '3'] }); });
// Each test starts from an empty library.
beforeEach(() => host.reset());
after(async () => { await host?.stop(); });

const HOSTILE = '<b>x</b>';

test('a folder with more directories than watches is named once in a banner', async () => {
  const lib = join(host.dirs.root, `Archive ${HOSTILE}`);
  await makePhotoFolder(lib, [{ name: 'a.jpg' }]);
  for (const year of ['2019', '2020', '2021', '2022', '2023']) mkdirSync(join(lib, year));
  const { page, errors, close } = await openPage(host);
  try {
    const banner = page.locator('#watch-banner');
    assert.equal(await banner.isHidden(), true, 'no banner while every folder is watched');

    // Told by the event of the watcher that the add rebuilt.
    await addFolder(host, lib);
    await banner.waitFor();
    const text = await page.textContent('#watch-text');
    assert.ok(text.includes(`Changes under ${lib} are picked up at the next rescan`), text);
    assert.ok(text.includes('fs.inotify.max_user_watches'), text);
    assert.equal(await page.locator('#watch-text b').count(), 0, 'the path is text');

    // Closed, the same folder told again stays unsaid; another one is said alone.
    await page.click('#btn-watch-ok');
    await banner.waitFor({ state: 'hidden' });
    await host.emit('folder-not-watched', lib);
    const other = join(host.dirs.root, 'Other');
    await host.emit('folder-not-watched', other);
    await banner.waitFor();
    assert.equal(await page.textContent('#watch-text'),
      `Changes under ${other} are picked up at the next rescan (every minute), not as they happen: ` +
      'KAVO could not watch every folder in it. On Linux this is usually the limit on watched folders; ' +
      'raise it with: sudo sysctl fs.inotify.max_user_watches=524288');
    // A second one while the banner shows: the sentence speaks of both.
    const third = join(host.dirs.root, 'Third');
    await host.emit('folder-not-watched', third);
    await page.waitForFunction((want) => document.getElementById('watch-text').textContent.startsWith(want),
      `Changes under ${other}, ${third} are picked up`);
    assert.ok((await page.textContent('#watch-text')).includes('every folder in them.'));

    // A page loaded after the watcher started reads what it found, in each look.
    const shots = await shotAllLooks(page, 'watch-banner', async (p) => {
      await p.locator('#watch-banner').waitFor();
      const lang = await p.evaluate(() => document.documentElement.lang);
      const shown = await p.textContent('#watch-text');
      assert.ok(shown.includes(lib), shown);
      if (lang === 'zh-CN') assert.ok(shown.includes('下的更改会在下次重新扫描时'), shown);
      assert.equal(await p.textContent('#btn-watch-ok'), lang === 'zh-CN' ? '知道了' : 'OK');
    });
    assert.equal(shots.length, 4);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
