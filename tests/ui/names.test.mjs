// Names that are not valid UTF-8: through the test host's commands and asset
// route, and on the page, where they read as text.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost } from './lib/harness.mjs';
import { waitForCards } from './lib/views.mjs';
import { waitInPage } from './lib/wait.mjs';

// A path whose last part holds raw bytes: Node takes such paths as Buffers.
const raw = (dir, ...parts) => Buffer.concat([Buffer.from(`${dir}/`), ...parts.map((p) => Buffer.isBuffer(p) ? p : Buffer.from(p))]);
const ETE = Buffer.from([0xe9, 0x74, 0xe9]); // "été" in Latin-1
// How the page is given a byte it cannot read: U+FFFD and its hex digits.
const ETE_TEXT = '\uFFFDE9t\uFFFDE9';
const FILE_NAME = Buffer.concat([Buffer.from('Strand '), ETE, Buffer.from('.jpg')]);

let host;
let root;
const made = [];
before(async () => { host = await startHost(); });
// Each test starts from an empty library and these files, made again (a test
// deletes one).
beforeEach(async () => {
  await host.reset();
  root = join(host.dirs.root, 'lib');
  for (const p of [root, ...made.splice(0)]) rmSync(p, { recursive: true, force: true });
  await makePhotoFolder(root, [{ name: 'plain.jpg' }, { name: 'file.jpg' }, { name: 'sub/inner.jpg' }]);
  made.push(raw(root, FILE_NAME), raw(root, 'Urlaub ', ETE));
  renameSync(join(root, 'file.jpg'), made[0]);
  renameSync(join(root, 'sub'), made[1]);
  await addFolder(host, root);
});
after(async () => {
  for (const p of made) rmSync(p, { recursive: true, force: true });
  await host?.stop();
});

test('a non-UTF-8 file and folder: listed, thumbnailed, served, rated, exported, deleted', async () => {
  const cases = [
    { what: 'file', name: `Strand ${ETE_TEXT}.jpg`, disk: made[0], file: FILE_NAME },
    { what: 'sub-folder', name: 'inner.jpg', disk: Buffer.concat([made[1], Buffer.from('/inner.jpg')]), file: Buffer.from('inner.jpg') },
  ];
  const photos = await host.invoke('get_photos', { folderId: null });
  for (const c of cases) {
    const rec = photos.find((p) => p.filename === c.name);
    assert.ok(rec, `${c.what}: listed as "${c.name}" among ${JSON.stringify(photos.map((p) => p.filename))}`);

    const thumb = await host.invoke('get_thumbnail', { path: rec.path });
    assert.ok(thumb && existsSync(thumb), `${c.what}: thumbnail ${thumb}`);
    const asset = await fetch(`${host.base}/asset/${encodeURIComponent(rec.path)}`);
    assert.equal(asset.status, 200, `${c.what}: the asset route serves ${rec.path}`);
    assert.deepEqual(Buffer.from(await asset.arrayBuffer()), readFileSync(c.disk), `${c.what}: the file's bytes`);

    await host.invoke('set_rating', { fileId: rec.id, rating: 3 });
    await host.invoke('scan_folders');
    const again = (await host.invoke('get_photos', { folderId: null })).filter((p) => p.filename === c.name);
    assert.deepEqual(again.map((p) => [p.id, p.rating]), [[rec.id, 3]], `${c.what}: one row, rated`);

    const dest = join(host.dirs.root, `out-${rec.id}`);
    mkdirSync(dest);
    await host.invoke('export_files', { fileIds: [rec.id], destDir: dest });
    assert.deepEqual(readFileSync(raw(dest, c.file)), readFileSync(c.disk),
      `${c.what}: exported under its own name`);
    rmSync(dest, { recursive: true, force: true });
  }
});

test('the grid and the folder tree show the names as text', async () => {
  const { page, close } = await openPage(host, { cards: 3 });
  try {
    const names = ['plain.jpg', `Strand ${ETE_TEXT}.jpg`, 'inner.jpg'];
    await waitForCards(page, '#photo-grid', names);
    // Every thumbnail arrived, through get_thumbnail and the asset route.
    await waitInPage(page, 'the three thumbnails loaded', () => {
      const imgs = [...document.querySelectorAll('#photo-grid .card img')];
      return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    });
    await shot(page, 'names-grid');
    await page.locator('#btn-panel-tree').click();
    await page.locator('#side-panel .sidepanel__row').first().locator('.sidepanel__tri').click();
    const node = page.locator('#side-panel .sidepanel__item--tree', { hasText: `Urlaub ${ETE_TEXT}` });
    assert.equal(await node.locator('.sidepanel__count').textContent(), '1');
    await node.click();
    await waitForCards(page, '#photo-grid', ['inner.jpg']);
  } finally {
    await close();
  }
});

test('deleting a non-UTF-8 file removes it from disk and library', async () => {
  const rec = (await host.invoke('get_photos', { folderId: null })).find((p) => p.filename === `Strand ${ETE_TEXT}.jpg`);
  assert.equal((await host.invoke('delete_files', { fileIds: [rec.id] })).deleted, 1);
  assert.equal(existsSync(made[0]), false);
  const left = (await host.invoke('get_photos', { folderId: null })).map((p) => p.filename).sort();
  assert.deepEqual(left, ['inner.jpg', 'plain.jpg']);
});
