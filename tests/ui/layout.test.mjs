// What floats over the page during an import: both progress badges and the
// update banner, with select mode on, in every view, both languages, at the
// narrowest supported width and wider. Nothing may sit on a control the user
// must click, the selection bars may not meet, and the search bars wrap
// before a search box gets too narrow to type in.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost } from './lib/harness.mjs';
import { coveredControls, layoutFaults } from './lib/layout.mjs';
import { go } from './lib/views.mjs';
import { waitInPage } from './lib/wait.mjs';

const VERSION = '9.9.9';
const server = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({
    version: VERSION,
    platforms: { linux: { sha256: 'ab'.repeat(32), url: 'https://downloads.example.com/kavo.tar.gz' } },
  }));
});

let host;
before(async () => {
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  host = await startHost({ updateBase: `http://127.0.0.1:${server.address().port}` });
  await makePhotoFolder(join(host.dirs.root, 'photos'), Array.from({ length: 6 }, (_, i) => ({ name: `IMG_${2910 + i}.jpg` })));
});
// Each test starts from an empty library and these photos.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, join(host.dirs.root, 'photos'));
});
after(async () => {
  await host?.stop();
  server.closeAllConnections();
  await new Promise((ok) => server.close(ok));
});

const VIEWS = ['gallery', 'rejects', 'duplicates', 'folders', 'tags', 'settings'];
const GRIDS = { gallery: '#btn-select-mode', rejects: '#btn-select-mode-rejects', duplicates: '#btn-dup-select' };

// The figures of a long import: four-digit counts in both badges.
async function showBadges(page) {
  await host.emit('ai-queue-status', { done: 40, remaining: 2960, tagging: false });
  await host.emit('reject-analysis-progress', { done: 2420, total: 3000 });
  await waitInPage(page, 'the tagging and reject badges to show their counts', () => document.getElementById('tagging-count').textContent.includes('2960') &&
    document.getElementById('reject-count').textContent === '2420/3000');
  // Measured where they come to rest, after their entry slide.
  await waitInPage(page, 'the badges\' entry animations to end', () => document.getAnimations().every((a) => a.playState !== 'running'));
}

// Every width from the narrowest on, both languages, at the narrowest also
// with the folder tree open; both themes where the screenshots are taken.
const CASES = [
  { lang: 'en-US', width: 960, panel: true }, { lang: 'zh-CN', width: 960, panel: true },
  { lang: 'en-US', width: 960 }, { lang: 'zh-CN', width: 1000, panel: true },
  { lang: 'en-US', width: 1024 }, { lang: 'zh-CN', width: 1024 }, { lang: 'zh-CN', width: 1110 },
  { lang: 'en-US', width: 1200 },
  { lang: 'en-US', width: 1270, shots: true }, { lang: 'zh-CN', width: 1270, shots: true },
  { lang: 'en-US', width: 1270, theme: 'light', shots: true }, { lang: 'zh-CN', width: 1270, theme: 'light', shots: true },
  { lang: 'en-US', width: 1340 }, { lang: 'en-US', width: 1600 }, { lang: 'zh-CN', width: 1600 },
];

for (const { lang, width, theme = 'dark', shots, panel } of CASES) {
  test(`${lang} at ${width} px${panel ? ', folder tree open' : ''}${shots ? `, ${theme}` : ''}: badges, banner and selection bars cover no control`, async () => {
    const { page, errors, close } = await openPage(host, { lang, theme, viewport: { width, height: 800 }, cards: 6 });
    try {
      // The analysis is not started here: its real end would hide the badge.
      await page.route('**/invoke/compute_reject_metrics', (r) => r.fulfill({ contentType: 'application/json', body: 'null' }));
      await page.locator('#update-banner').waitFor({ state: 'visible', timeout: 20000 });
      if (panel) {
        // The folder tree beside the grids leaves them the least room.
        await page.click('#btn-panel-tree');
        await waitInPage(page, 'the folder tree panel open', () => document.getElementById('side-panel').getBoundingClientRect().width >= 190);
      }
      for (const view of VIEWS) {
        await go(page, view);
        const select = GRIDS[view];
        if (select) {
          await page.click(select);
          await page.keyboard.press('Control+a');
          await page.locator('#selection-bar').waitFor();
        }
        await showBadges(page);
        const where = `${view}, ${lang}, ${width} px`;
        assert.deepEqual(await page.evaluate(coveredControls), [], where);
        assert.deepEqual(await page.evaluate(layoutFaults), [], where);
        if (select) {
          assert.equal(await page.locator('#btn-selection-delete').isVisible(), view !== 'gallery', where);
        }

        // The search boxes keep room to type in; the Duplicates actions end the bar.
        const box = (sel) => page.locator(sel).boundingBox();
        if (view === 'gallery') {
          assert.ok((await box('#semantic-search-input')).width >= 160, where);
          assert.ok((await box('#search-input')).width >= 160, where);
        } else if (view === 'rejects') {
          assert.ok((await box('#reject-search-input')).width >= 160, where);
        } else if (view === 'duplicates') {
          const bar = await box('#view-duplicates .searchbar');
          const actions = await box('#view-duplicates .searchbar__bubble--actions');
          assert.ok(Math.abs(bar.x + bar.width - 12 - (actions.x + actions.width)) <= 1, where);
        }
        if (shots) await shot(page, `layout-${view}-${lang}-${theme}`);
        if (select) {
          await page.click(select);
          await page.locator('#selection-bar').waitFor({ state: 'hidden' });
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}
