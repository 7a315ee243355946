// What the Photos grid shows: a folder opened from its row in the Folders
// view stays through the reloads after library changes, and a clicked row
// replaces a folder scope chosen in the tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, startHost, trackInvokes } from './lib/harness.mjs';
import { cardNames, go, until, waitForCards } from './lib/views.mjs';
import { settle } from './lib/wait.mjs';

let host;
before(async () => {
  host = await startHost();
  for (const [dir, names] of [['alpha', ['a1.jpg', 'a2.jpg']], ['beta', ['b1.jpg']]]) {
    const path = join(host.dirs.root, dir);
    await makePhotoFolder(path, names.map((name) => ({ name })));
    await addFolder(host, path);
  }
});
after(async () => { await host?.stop(); });

const ALL = ['a1.jpg', 'a2.jpg', 'b1.jpg'];
const folderRow = (page, dir) => page.locator('.folder-item', { hasText: dir });

// Waits until the reload that `cause` starts has had its answer painted,
// then compares the grid with `names`.
async function afterReload(page, cause, names, what) {
  const calls = await trackInvokes(page, 'get_photos');
  try {
    await cause();
    await until(`the reload after ${what}`, () => calls.total > 0 && calls.current === 0);
    await settle(page);
    assert.deepEqual((await cardNames(page, '#photo-grid')).sort(), names, `the grid after ${what}`);
  } finally {
    await calls.stop();
  }
}

const LIBRARY_CHANGES = [
  { what: '"scan-complete"', cause: () => host.emit('scan-complete', []) },
  { what: 'the AI queue running dry', cause: () => host.emit('ai-queue-status', { done: 3, remaining: 0, tagging: true }) },
];

test('a folder opened from its row stays through the reloads after library changes', async () => {
  const { page, errors, close } = await openPage(host, { cards: ALL.length });
  try {
    await go(page, 'folders');
    await folderRow(page, 'alpha').click();
    await waitForCards(page, '#photo-grid', ['a1.jpg', 'a2.jpg']);
    for (const { what, cause } of LIBRARY_CHANGES) {
      await afterReload(page, cause, ['a1.jpg', 'a2.jpg'], what);
    }
    // The sidebar's Photos entry shows the library again.
    await go(page, 'folders');
    await page.click('#nav-photos');
    await waitForCards(page, '#photo-grid', ALL);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a folder row clicked under a tree scope shows that folder, and the scope is lifted', async () => {
  const { page, errors, close } = await openPage(host, { cards: ALL.length });
  try {
    await page.locator('#btn-panel-tree').click();
    await page.locator('#side-panel .sidepanel__item--tree', { hasText: 'alpha' }).click();
    await waitForCards(page, '#photo-grid', ['a1.jpg', 'a2.jpg']);
    assert.equal(await page.locator('#btn-panel-tree.iconbar__btn--scoped').count(), 1);

    await go(page, 'folders');
    await folderRow(page, 'beta').click();
    await waitForCards(page, '#photo-grid', ['b1.jpg']);
    assert.equal(await page.locator('#btn-panel-tree.iconbar__btn--scoped').count(), 0, 'the tree shows no scope');
    // The next library change keeps the clicked folder, not the old scope.
    await afterReload(page, LIBRARY_CHANGES[0].cause, ['b1.jpg'], LIBRARY_CHANGES[0].what);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
