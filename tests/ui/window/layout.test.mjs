// The progress badges, the update banner and the selection bars in the real
// window (kavo --automation under Xvfb), where the badges sat on the toolbar
// and Delete tags on Rate: every grid view with select mode on, both
// languages, at the window's own size and at the narrowest supported width.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder } from '../lib/harness.mjs';
import { coveredControls, layoutFaults } from '../lib/layout.mjs';
import { startWindow } from '../lib/window.mjs';

const GRIDS = [['gallery', '#btn-gallery-view', '#btn-select-mode'],
               ['rejects', '#btn-rejects-view', '#btn-select-mode-rejects'],
               ['duplicates', '#btn-dup-view', '#btn-dup-select']];

// Runs in the page: the badges as an import shows them, through the page's
// own event handlers; the banner as the update check shows it (the window's
// update host is built in, so its text is set here).
function showNotices() {
  window.__kavoDispatch('ai-queue-status', { done: 40, remaining: 2960, tagging: false });
  window.__kavoDispatch('reject-analysis-progress', { done: 2420, total: 3000 });
  const banner = document.getElementById('update-banner');
  if (banner.hidden) {
    document.getElementById('update-text').textContent = document.documentElement.lang === 'zh-CN'
      ? '发现新版本 9.9.9' : 'New version 9.9.9 available';
    banner.hidden = false;
  }
  return document.getElementById('reject-count').textContent === '2420/3000';
}

// Runs in the page: the view is up and nothing is still sliding in.
function settled(id) {
  const el = document.getElementById(id);
  return !el.classList.contains('view--hidden') &&
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().endTime === Infinity);
}

for (const lang of ['en-US', 'zh-CN']) {
  test(`${lang}: badges, banner and selection bars cover no control in the window`, async () => {
    const w = await startWindow({
      lang,
      setup: async (host) => {
        const dir = join(host.dirs.root, 'library');
        await makePhotoFolder(dir, Array.from({ length: 4 }, (_, i) => ({ name: `IMG_${2910 + i}.jpg` })));
        await addFolder(host, dir);
        // Measured now, so the window's own analysis ends at once and its
        // end cannot hide the badge in the middle of a check.
        await host.invoke('compute_reject_metrics');
      },
    });
    try {
      const sizes = [null, { width: 960, height: 800 }];
      for (const size of sizes) {
        if (size) await w.session.call('POST', '/window/rect', size);
        const width = await w.exec(() => innerWidth);
        if (size) assert.ok(Math.abs(width - size.width) <= 2, `window ${width} px wide`);
        for (const [view, nav, select] of GRIDS) {
          await w.click(nav);
          await w.waitFor(settled, view === 'gallery' ? 'view-photos' : `view-${view}`);
          await w.click(select);
          await w.waitFor(() => !document.getElementById('selection-bar').hidden);
          await w.waitFor(showNotices);
          await w.waitFor(settled, view === 'gallery' ? 'view-photos' : `view-${view}`);
          const where = `${view}, ${lang}, ${width} px`;
          // Shown again in the same task as the checks, so that no late event lands between.
          // The window's own analysis may report late, and a badge shown again
          // slides in from above the window: the layout is checked at rest.
          const [covered, faults] = await w.exec(`(${showNotices})();
            for (const a of document.getAnimations()) if (a.effect.getComputedTiming().endTime !== Infinity) a.finish();
            return [(${coveredControls})(), (${layoutFaults})()];`);
          assert.deepEqual(covered, [], where);
          assert.deepEqual(faults, [], where);
          assert.equal(await w.exec(() => document.getElementById('btn-selection-delete').getClientRects().length > 0),
                       view !== 'gallery', where);
          await w.shot(`layout-${view}-${lang}-${width}`);
          await w.click(select);
          await w.waitFor(() => document.getElementById('selection-bar').hidden);
        }
      }
      assert.deepEqual(w.pageErrors(), []);
    } finally {
      await w.close();
    }
  });
}
