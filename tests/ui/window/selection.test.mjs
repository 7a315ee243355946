// Multi-select, the filter panels, the side panel and the dialogs of the
// selection in the real window (kavo --automation under Xvfb): one batch
// rating checked against the library, and every layer on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

const shown = (id) => { const el = document.getElementById(id); return !!el && !el.hidden; };

async function withLibrary(w) {
  const dir = join(w.dirs.root, 'photos');
  await makePhotoFolder(dir, [
    { name: 'a.jpg', lens: 'Lens A', focal: 50 },
    { name: 'b.jpg', lens: 'Lens B', focal: 35 },
    { name: 'c.jpg' },
  ]);
  await w.invoke('add_folder', { path: dir });
  const ids = (await w.invoke('get_photos', { folderId: null })).map((p) => p.id);
  await w.invoke('add_tags_to_files', { fileIds: ids.slice(0, 2), tags: ['harbour', '夜景'] });
  await w.exec(() => { location.reload(); });
  await w.waitFor(() => document.querySelectorAll('#photo-grid > .card').length === 3);
  return ids;
}

for (const [lang, theme] of [['en-US', 'dark'], ['zh-CN', 'light']]) {
  test(`${lang}, ${theme}: selection bars, rate picker, tag picker, tag dialog, filter and side panels`, async () => {
    const w = await startWindow({ lang, theme });
    const tag = `${lang}-${theme}`;
    try {
      const ids = await withLibrary(w);

      await w.click('#btn-select-mode');
      await w.click('#photo-grid > .card:nth-child(1)');
      await w.click('#photo-grid > .card:nth-child(2)');
      await w.waitFor(() => document.querySelectorAll('#photo-grid > .card.card--selected').length === 2);
      await w.shot(`selection-bars-${tag}`);

      await w.click('#btn-selection-rate');
      await w.waitFor(shown, 'rate-overlay');
      assert.equal(await w.exec(shown, 'selection-bar'), false);
      await w.shot(`rate-picker-${tag}`);
      await w.click('#rate-picker .rate-picker__star:nth-child(3)');
      await w.waitFor(async (want) => {
        const list = await window.hostBridge.invoke('get_photos', { folderId: null });
        return list.filter((p) => want.includes(p.id) && p.rating === 3).length === 2;
      }, ids.slice(0, 2));
      assert.equal(await w.exec(shown, 'selection-bar'), true);

      await w.click('#btn-selection-tag');
      await w.waitFor(shown, 'tagpick-overlay');
      await w.shot(`tag-picker-${tag}`);
      await w.click('#tagpick-cancel');
      await w.click('#btn-selection-clear-tags');
      await w.waitFor(shown, 'confirm-overlay');
      await w.shot(`confirm-clear-tags-${tag}`);
      await w.click('#confirm-cancel');
      await w.click('#btn-selection-cancel');

      await w.click('#photo-grid > .card:nth-child(1) .card__edit');
      await w.waitFor(shown, 'edit-overlay');
      await w.shot(`tag-dialog-${tag}`);
      await w.click('#edit-cancel');

      await w.click('#btn-color-filter');
      await w.waitFor(() => document.querySelectorAll('#color-filter-lens .filter-lens__item').length === 2);
      await w.click('#color-filter-lens .filter-lens__item');
      await w.waitFor(() => document.querySelectorAll('#photo-grid > .card').length === 1);
      await w.shot(`filter-panel-${tag}`);
      await w.click('#btn-color-filter-clear');
      await w.click('#btn-color-filter');
      await w.click('#btn-rating-filter');
      await w.waitFor(() => document.querySelectorAll('#rating-panel-items input').length === 6);
      await w.shot(`rating-panel-${tag}`);
      await w.click('#btn-rating-filter');

      await w.click('#btn-panel-tree');
      await w.waitFor(() => document.querySelectorAll('#side-panel .sidepanel__row').length === 1);
      await w.shot(`sidepanel-tree-${tag}`);
      await w.click('#btn-panel-tag');
      await w.waitFor(() => document.querySelectorAll('#side-panel .sidepanel__item').length === 2);
      await w.shot(`sidepanel-tags-${tag}`);
    } finally {
      await w.close();
    }
  });
}
