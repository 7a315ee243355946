// The Folders view: import through the folder dialog, the watcher's rescan,
// Refresh, removal, and what the other views do after each.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { makePhotoFolder, openPage, startHost, stubFolderDialog, trackInvokes } from './lib/harness.mjs';
import { alerts, failCommand, go, shotAllLooks, until, waitForAlert, waitForCards } from './lib/views.mjs';
import { waitInPage } from './lib/wait.mjs';

let host;
before(async () => { host = await startHost(); });
// Each test starts from an empty library, so a failed one leaves nothing to the next.
beforeEach(() => host.reset());
after(async () => { await host?.stop(); });

const HOSTILE = '<img src=x onerror=alert(1)>';

test('import, rescan after changes on disk, Refresh and removal', async () => {
  const dir = join(host.dirs.root, `lib ${HOSTILE}`);
  await makePhotoFolder(dir, [{ name: 'one.jpg' }, { name: 'two.jpg' }]);
  const { page, errors, close } = await openPage(host);
  try {
    await go(page, 'folders');
    await page.getByText('No folders added yet').waitFor();
    assert.equal(await page.textContent('#folder-status'), '0 folders');

    // Cancelled dialog: nothing happens (told once the next add's alert is up).
    const calls = await trackInvokes(page, 'add_folder');
    const cancelled = await stubFolderDialog(page, null);
    await page.click('#btn-add-folder');
    await until('the cancelled dialog', () => cancelled.answered === 1);
    await page.unroute('**/bridge');

    // A directory that is gone: its text in the message box, nothing reloaded.
    const gone = join(host.dirs.root, 'gone');
    await stubFolderDialog(page, gone);
    await page.click('#btn-add-folder');
    await waitForAlert(host, 'Path does not exist or not a directory');
    assert.deepEqual(calls.bodies.map((b) => JSON.parse(b).path), [gone], 'the cancelled dialog added nothing');
    await page.unroute('**/bridge');

    await stubFolderDialog(page, dir);
    await page.click('#btn-add-folder');
    // The path shows literally; the grid of the (hidden) Photos view follows.
    await page.locator('.folder-item__path', { hasText: HOSTILE }).waitFor();
    assert.equal(await page.textContent('.folder-item__count'), '2 photos');
    assert.equal(await page.textContent('#folder-status'), '1 folder');
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await go(page, 'photos');
    await waitForCards(page, '#photo-grid', ['one.jpg', 'two.jpg']);

    // A file added and one removed on disk: the watcher's rescan (about 3 s
    // after the change) sends "scan-complete" and every view follows.
    await makePhotoFolder(dir, [{ name: 'three.jpg' }]);
    rmSync(join(dir, 'one.jpg'));
    await waitForCards(page, '#photo-grid', ['three.jpg', 'two.jpg'], { timeout: 20000 });
    await go(page, 'folders');
    await page.locator('.folder-item__count', { hasText: '2 photos' }).waitFor();

    // Refresh: disabled while the rescan runs, the list and grid follow it.
    await makePhotoFolder(dir, [{ name: 'four.jpg' }]);
    const scans = await trackInvokes(page, 'scan_folders', { delay: 400 });
    await page.click('#btn-refresh');
    assert.equal(await page.isDisabled('#btn-refresh'), true);
    await page.locator('.folder-item__count', { hasText: '3 photos' }).waitFor();
    await waitInPage(page, 'Refresh to be enabled again', () => !document.querySelector('#btn-refresh').disabled);
    assert.equal(scans.total, 1);
    await scans.stop();

    await shotAllLooks(page, 'folders', (p) => go(p, 'folders').then(() => p.locator('.folder-item').waitFor()));

    // A rejected removal is shown in the message box and removes nothing.
    await go(page, 'folders');
    const seen = alerts(host).length;
    await failCommand(page, 'remove_folder', 'database is locked', { times: 1 });
    await page.click('.folder-item__remove');
    await waitForAlert(host, 'database is locked', { after: seen });
    assert.equal(await page.locator('.folder-item').count(), 1);
    // The remove button never opens the folder.
    assert.equal(await page.isHidden('#view-photos'), true);

    await page.click('.folder-item__remove');
    await page.getByText('No folders added yet').waitFor();
    assert.equal(await page.textContent('#folder-status'), '0 folders');
    await go(page, 'photos');
    await page.locator('#photo-grid').getByText('No photos — add a folder or try searching').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a folder row opens that folder in the Photos view', async () => {
  const a = join(host.dirs.root, 'rows-a');
  const b = join(host.dirs.root, 'rows-b');
  await makePhotoFolder(a, [{ name: 'a1.jpg' }, { name: 'a2.jpg' }]);
  await makePhotoFolder(b, [{ name: 'b1.jpg' }]);
  await host.invoke('add_folder', { path: a });
  await host.invoke('add_folder', { path: b });
  const { page, close } = await openPage(host);
  try {
    await waitForCards(page, '#photo-grid', ['a1.jpg', 'a2.jpg', 'b1.jpg']);
    await go(page, 'folders');
    await page.locator('.folder-item', { hasText: 'rows-a' }).click();
    await waitForCards(page, '#photo-grid', ['a1.jpg', 'a2.jpg']);
    assert.equal(await page.isVisible('#view-photos'), true);
  } finally {
    await close();
    for (const folder of await host.invoke('get_folders')) await host.invoke('remove_folder', { id: folder.id });
  }
});

test('removing the folder the folder scope points into clears the scope and the tagging badge', async () => {
  const a = join(host.dirs.root, 'scoped-a');
  const b = join(host.dirs.root, 'scoped-b');
  await makePhotoFolder(a, [{ name: 'sa1.jpg' }, { name: 'sub/sa2.jpg' }]);
  await makePhotoFolder(b, [{ name: 'sb1.jpg' }]);
  await host.invoke('add_folder', { path: a });
  await host.invoke('add_folder', { path: b });
  const { page, close } = await openPage(host);
  try {
    await waitForCards(page, '#photo-grid', ['sa1.jpg', 'sa2.jpg', 'sb1.jpg']);
    await page.click('#btn-panel-tree');
    await page.locator('.sidepanel__item--tree', { hasText: 'scoped-a' }).click();
    await waitForCards(page, '#photo-grid', ['sa1.jpg', 'sa2.jpg']);

    // Queued AI work of the removed folder is dropped without an event.
    await host.emit('ai-queue-status', { done: 1, remaining: 5, tagging: true });
    await page.locator('#tagging-badge').waitFor();

    await go(page, 'folders');
    await page.locator('.folder-item', { hasText: 'scoped-a' }).locator('.folder-item__remove').click();
    await page.locator('.folder-item', { hasText: 'scoped-a' }).waitFor({ state: 'detached' });
    await page.locator('#tagging-badge').waitFor({ state: 'hidden' });
    await go(page, 'photos');
    await waitForCards(page, '#photo-grid', ['sb1.jpg']);
    assert.equal(await page.locator('#btn-panel-tree.iconbar__btn--scoped').count(), 0);
    // The next queue report shows the badge again.
    await host.emit('ai-queue-status', { done: 2, remaining: 3, tagging: false });
    await page.locator('#tagging-badge').waitFor();
  } finally {
    await close();
    for (const folder of await host.invoke('get_folders')) await host.invoke('remove_folder', { id: folder.id });
  }
});

// The back end's refusals of a folder are said in the page's language and
// name the folder they meet: a link to a nested library folder is that
// folder, not one inside its parent.
test('a refused folder is told in the page\'s language, naming the right folder', async () => {
  const a = join(host.dirs.root, 'A');
  await makePhotoFolder(a, [{ name: 'sub/one.jpg' }, { name: 'two.jpg' }]);
  const { symlinkSync } = await import('node:fs');
  symlinkSync(a, join(host.dirs.root, 'linkA'));
  symlinkSync(join(a, 'sub'), join(host.dirs.root, 'linkSub'));
  await host.invoke('add_folder', { path: a });
  const cases = [
    { path: join(host.dirs.root, 'linkA'), zh: `此文件夹已在图库中，路径为 ${a}` },
    { path: join(host.dirs.root, 'linkSub'), zh: `此文件夹已在图库中，位于 ${a} 之内` },
    { path: join(host.dirs.root, 'gone'), zh: '路径不存在或不是文件夹' },
  ];
  const { page, close } = await openPage(host, { lang: 'zh-CN' });
  try {
    await go(page, 'folders');
    for (const c of cases) {
      const seen = alerts(host).length;
      await stubFolderDialog(page, c.path);
      await page.click('#btn-add-folder');
      await waitForAlert(host, c.zh, { after: seen });
      await page.unroute('**/bridge');
    }
    // The nested folder added, a link to it is that folder.
    await host.invoke('add_folder', { path: join(a, 'sub') });
    const seen = alerts(host).length;
    await stubFolderDialog(page, join(host.dirs.root, 'linkSub'));
    await page.click('#btn-add-folder');
    await waitForAlert(host, `此文件夹已在图库中，路径为 ${join(a, 'sub')}`, { after: seen });
  } finally {
    await close();
  }
});
