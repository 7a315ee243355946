// The real window: a library folder with another nested in it, added child
// first, counts both right; a sub-folder renamed on disk keeps its photos'
// stars and labels through the watcher's rescan.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renameSync } from 'node:fs';
import { join } from 'node:path';
import { makePhotoFolder } from '../lib/harness.mjs';
import { until } from '../lib/wait.mjs';
import { startWindow } from '../lib/window.mjs';

test('nested folders and a renamed folder in the window', async () => {
  const w = await startWindow({ lang: 'en-US', theme: 'dark' });
  try {
    const lib = join(w.dirs.root, 'Pictures');
    await makePhotoFolder(join(lib, '2023'), [
      { name: 'coast.jpg', color: '#2060c0' },
      { name: 'hills.jpg', color: '#40a040' },
      { name: 'town.jpg', color: '#c08040' },
    ]);
    await makePhotoFolder(join(lib, 'Family'), [
      { name: 'garden.jpg', color: '#a0c040' },
      { name: 'kitchen.jpg', color: '#c04060' },
    ]);
    await w.invoke('add_folder', { path: join(lib, 'Family') });
    await w.invoke('add_folder', { path: lib });
    const rated = (await w.invoke('get_photos', {})).filter((p) => p.path.includes('/2023/'));
    assert.equal(rated.length, 3);
    for (const [i, p] of rated.entries()) {
      await w.invoke('set_rating', { fileId: p.id, rating: 3 + i });
      await w.invoke('toggle_color_tag', { fileIds: [p.id], color: 'red' });
    }

    await w.click('#nav-folders');
    await w.click('#btn-refresh');
    const counts = () => w.exec(() => [...document.querySelectorAll('.folder-item')].map((e) =>
      `${e.querySelector('.folder-item__path').textContent}=${e.querySelector('.folder-item__count').textContent}`)
      .sort().join('|'));
    await w.waitFor(() => document.querySelectorAll('.folder-item').length === 2);
    assert.equal(await counts(), `${lib}/Family=2 photos|${lib}=5 photos`);
    await w.shot('folders-nested');

    // Renamed on disk while the window is open: the watcher's rescan moves
    // the rows, and the page reloads.
    renameSync(join(lib, '2023'), join(lib, '2023 Italy'));
    await w.waitFor(() => document.querySelectorAll('.folder-item').length === 2);
    const italy = await until('the renamed folder\'s photos in the library', async () => {
      const found = (await w.invoke('get_photos', {})).filter((p) => p.path.includes('/2023 Italy/'));
      return found.length === 3 && found;
    }, 30000);
    await w.click('#nav-photos');
    await w.waitFor(() => document.querySelectorAll('#photo-grid .card .card__colors .card__color').length === 3);
    assert.deepEqual(italy.map((p) => p.id).sort(), rated.map((p) => p.id).sort());
    for (const p of italy) {
      assert.deepEqual(p.colors, ['red']);
      assert.equal(p.rating, 3 + rated.findIndex((r) => r.id === p.id));
    }
    await w.shot('renamed-folder-photos');
  } finally {
    await w.close();
  }
});
