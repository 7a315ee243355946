// The real window: a folder opened from its row in the Folders view stays
// shown when the watcher's rescan of a change on disk reloads the grid.
import { test } from 'node:test';
import { join } from 'node:path';
import { makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

// Waits until the Photos grid's cards are exactly `names`.
const cardsAre = (w, names) => w.waitFor((want) => [...document.querySelectorAll('#photo-grid .card .card__meta-name')]
  .map((e) => e.textContent).sort().join(',') === want, names.join(','));

test('a folder opened from its row stays through the watcher\'s rescan', async () => {
  const w = await startWindow({ lang: 'en-US', theme: 'light' });
  try {
    const alpha = join(w.dirs.root, 'alpha');
    const beta = join(w.dirs.root, 'beta');
    await makePhotoFolder(alpha, [{ name: 'a1.jpg', color: '#2060c0' }, { name: 'a2.jpg', color: '#40a040' }]);
    await makePhotoFolder(beta, [{ name: 'b1.jpg', color: '#c08040' }]);
    await w.invoke('add_folder', { path: alpha });
    await w.invoke('add_folder', { path: beta });

    await w.click('#nav-folders');
    await w.click('#btn-refresh');
    await w.waitFor(() => document.querySelectorAll('.folder-item').length === 2);
    await w.click('.folder-item', { within: '.folder-item__path', text: alpha });
    await cardsAre(w, ['a1.jpg', 'a2.jpg']);

    // New files in both folders: the rescan's reload adds the opened
    // folder's own and none of the other's.
    await makePhotoFolder(beta, [{ name: 'b2.jpg', color: '#a0c040' }]);
    await makePhotoFolder(alpha, [{ name: 'a3.jpg', color: '#c04060' }]);
    await cardsAre(w, ['a1.jpg', 'a2.jpg', 'a3.jpg']);
    await w.shot('folder-row-after-rescan');
  } finally {
    await w.close();
  }
});
