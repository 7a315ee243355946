// The real window with the home folder added whole and too few inotify
// watches (a user namespace of its own with a lowered limit): the trash, the
// Mac's companion files and KAVO's own data are no photos, and the banner
// says the folder is not followed live.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { KAVO_BIN, makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

// The per-namespace limit (/proc/sys/user) leaves the system's own alone.
function namespaceWithFewWatches() {
  try {
    execFileSync('unshare', ['-Ur', 'sh', '-c', 'echo 8 > /proc/sys/user/max_inotify_watches'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test('home folder with a trash and the data directory, too few watches', async (t) => {
  if (!namespaceWithFewWatches()) {
    t.skip('no user namespace with its own inotify limit here');
    return;
  }
  const bin = mkdtempSync(join(tmpdir(), 'kavo-watch-bin-'));
  const wrapper = join(bin, 'kavo');
  writeFileSync(wrapper, '#!/bin/sh\nexec unshare -Ur sh -c \'echo 8 > /proc/sys/user/max_inotify_watches && ' +
    `exec "$0" "$@"' ${JSON.stringify(KAVO_BIN)} "$@"\n`);
  chmodSync(wrapper, 0o755);
  let w;
  try {
    w = await startWindow({ binary: wrapper });
    // The window's data home (with KAVO's data directory and the trash) lies
    // under the folder added, beside the home directory.
    const top = w.dirs.root;
    await makePhotoFolder(join(top, 'home', 'Pictures'), [{ name: 'kept.jpg', color: '#3080ff' }]);
    await makePhotoFolder(join(top, 'home', 'Pictures'), [{ name: '._kept.jpg' }]);
    await makePhotoFolder(join(top, 'home', '.Trash-1000', 'files'), [{ name: 'deleted.jpg' }]);
    await makePhotoFolder(join(top, 'data', 'Trash', 'files'), [{ name: 'binned.jpg' }]);
    for (const y of ['2019', '2020', '2021', '2022', '2023', '2024', '2025', '2026', '2027'])
      await makePhotoFolder(join(top, 'home', 'Pictures', y), [{ name: `${y}.jpg` }]);
    await w.invoke('add_folder', { path: top });

    await w.waitFor(() => !document.querySelector('#watch-banner').hidden);
    assert.match(await w.text('#watch-text'), new RegExp(`^Changes under ${top} are picked up at the next rescan`));
    await w.exec(() => document.querySelector('#btn-refresh').click());
    await w.click('#nav-photos');
    await w.waitFor(() => document.querySelectorAll('#photo-grid .card').length === 10);
    const names = await w.exec(() =>
      [...document.querySelectorAll('#photo-grid .card .card__meta-name')].map((e) => e.textContent).sort());
    assert.deepEqual(names, ['2019.jpg', '2020.jpg', '2021.jpg', '2022.jpg', '2023.jpg', '2024.jpg', '2025.jpg',
      '2026.jpg', '2027.jpg', 'kept.jpg']);
    // Thumbnails were written into the data directory meanwhile: still ten.
    await w.waitFor(() => [...document.querySelectorAll('#photo-grid .card img')].every((i) => i.complete));
    assert.equal((await w.invoke('get_photos', { folderId: null })).length, 10);
    await w.shot('watch-banner-home');
  } finally {
    await w?.close();
    rmSync(bin, { recursive: true, force: true });
  }
});
