// The Duplicates view: groups of byte-identical thumbnails with their folder
// lines, none for distinct photos, the folder scope, stale analyses, and one
// analysis after a delete.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, startHost, trackInvokes } from './lib/harness.mjs';
import { cardNames, go, shotAllLooks, waitForCards } from './lib/views.mjs';
import { settle, until, waitInPage } from './lib/wait.mjs';

let host;
let dir;
before(async () => {
  host = await startHost();
  dir = join(host.dirs.root, 'dups');
});
// Each test starts from an empty library and these photos, made again (a
// test deletes some).
beforeEach(async () => {
  await host.reset();
  rmSync(dir, { recursive: true, force: true });
  const [same] = await makePhotoFolder(dir, [
    { name: 'same.jpg', color: '#3366cc' },
    { name: 'other.jpg', color: '#cc6633' },
    { name: 'lone.jpg', color: '#33cc66' },
  ]);
  mkdirSync(join(dir, 'copies'));
  copyFileSync(same, join(dir, 'copies', 'same.jpg'));
  copyFileSync(same, join(dir, 'copies', 'same again.jpg'));
  copyFileSync(join(dir, 'other.jpg'), join(dir, 'copies', 'other copy.jpg'));
  await host.invoke('add_folder', { path: dir });
});
after(async () => { await host?.stop(); });

// The page answers a burst of library changes once none has come for a
// while (a timer of a second or more). Counting the changes it received and
// those timers shows when it has got past the point where it would start an
// analysis for them.
function countQuietTimers(page) {
  return page.evaluate(() => {
    const state = window.__quiet = { changes: 0, ran: 0, pending: new Set() };
    window.hostBridge.listen('scan-complete', () => { state.changes += 1; });
    const { setTimeout: set, clearTimeout: clear } = window;
    window.setTimeout = (fn, ms, ...args) => {
      if (!(ms >= 1000)) return set(fn, ms, ...args);
      const id = set(() => { state.pending.delete(id); state.ran += 1; fn(...args); }, ms);
      state.pending.add(id);
      return id;
    };
    window.clearTimeout = (id) => { state.pending.delete(id); clear(id); };
  });
}

/** Resolves once `changes` changes have reached the page and its quiet time after them is over. */
function quietOver(page, changes) {
  return waitInPage(page, `${changes} changes received and their quiet time over`,
    (n) => window.__quiet.changes >= n && window.__quiet.ran > 0 && window.__quiet.pending.size === 0, changes,
    { seen: () => ({ ...window.__quiet, pending: window.__quiet.pending.size }) });
}

/** The groups on screen: for each row, [file name, folder line] of its cards. */
function groups(page) {
  return page.$$eval('#dup-grid .dup-group', (rows) => rows.map((row) =>
    [...row.querySelectorAll('.card--dup')].map((card) => [
      card.querySelector('.card__meta-name').textContent,
      card.querySelector('.card__dup-path').textContent,
    ])));
}

test('groups with folder lines; the folder scope narrows them', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    await go(page, 'duplicates');
    await page.locator('#dup-status', { hasText: '2 duplicate group(s) found' }).waitFor();
    const copies = join(dir, 'copies');
    const got = await groups(page);
    const key = (x) => JSON.stringify(x);
    const sorted = got.map((g) => [...g].sort((a, b) => (key(a) < key(b) ? -1 : 1)));
    sorted.sort((a, b) => a.length - b.length);
    assert.deepEqual(sorted, [
      [['other copy.jpg', copies], ['other.jpg', dir]],
      [['same again.jpg', copies], ['same.jpg', dir], ['same.jpg', copies]],
    ]);
    assert.equal(await page.textContent('#dup-statusbar'), '5 photos');
    // Names and folder lines carry the full path as tooltip.
    const title = await page.locator('.card--dup .card__dup-path').first().getAttribute('title');
    assert.ok(title.startsWith(dir), title);
    await shotAllLooks(page, 'duplicates', async (p) => {
      await go(p, 'duplicates');
      await p.locator('#dup-status', { hasText: /2/ }).waitFor();
    });

    // Scope on the copies folder: only the two copies of "same" group there.
    await page.click('#btn-panel-tree');
    await go(page, 'duplicates');
    await page.locator('#dup-status', { hasText: '2 duplicate group(s) found' }).waitFor();
    const calls = await trackInvokes(page, 'find_duplicates');
    await page.locator('.sidepanel__row', { hasText: 'dups' }).locator('.sidepanel__tri').click();
    await page.locator('.sidepanel__item--tree', { hasText: 'copies' }).click();
    await page.locator('#dup-status', { hasText: '1 duplicate group(s) found' }).waitFor();
    assert.deepEqual(JSON.parse(calls.bodies[0]), { scope: { folder_id: 1, path: copies } });
    assert.deepEqual((await cardNames(page, '#dup-grid')).sort(), ['same again.jpg', 'same.jpg']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('an analysis overtaken by a newer one is dropped', async () => {
  const { page, close } = await openPage(host);
  try {
    // An older analysis that answers last, with a stale answer, once the
    // newer one is shown.
    let first = true;
    let release;
    const held = new Promise((r) => { release = r; });
    let answered;
    const delivered = new Promise((r) => { answered = r; });
    await page.route('**/invoke/find_duplicates', async (route) => {
      if (first) {
        first = false;
        await held;
        await route.fulfill({ contentType: 'application/json', body: '[]' });
        return answered();
      }
      return route.fulfill({ response: await route.fetch() });
    });
    await go(page, 'duplicates');
    await page.click('#nav-photos'); // in the Duplicates view: a new analysis
    await page.locator('#dup-status', { hasText: '2 duplicate group(s) found' }).waitFor();
    release();
    await delivered;
    await settle(page);
    assert.equal(await page.textContent('#dup-status'), '2 duplicate group(s) found');
    assert.equal(await page.locator('#dup-grid .card--dup').count(), 5);
    // Left, the view keeps no cards in the document; back, it shows them again.
    await go(page, 'gallery');
    assert.equal(await page.locator('#dup-grid .card').count(), 0, 'no hidden cards');
    await go(page, 'duplicates');
    await page.locator('#dup-grid .card--dup').nth(4).waitFor();
  } finally {
    await close();
  }
});

test('distinct photos give no groups', async () => {
  for (const folder of await host.invoke('get_folders')) await host.invoke('remove_folder', { id: folder.id });
  const distinct = join(host.dirs.root, 'distinct');
  await makePhotoFolder(distinct, [{ name: 'x.jpg' }, { name: 'y.jpg' }, { name: 'z.jpg' }]);
  await host.invoke('add_folder', { path: distinct });
  const { page, close } = await openPage(host);
  try {
    await go(page, 'duplicates');
    await page.locator('#dup-status', { hasText: 'No duplicate photos' }).waitFor();
    assert.equal(await page.locator('#dup-grid .card').count(), 0);
    assert.equal(await page.textContent('#dup-statusbar'), '0 photos');
  } finally {
    await close();
  }
});

// Copies in three library folders, one deleted from each: every folder's
// watcher rescans and sends its own "scan-complete", yet the groups are
// analysed once.
test('one delete across folders leads to one analysis', async () => {
  for (const folder of await host.invoke('get_folders')) await host.invoke('remove_folder', { id: folder.id });
  const roots = ['f1', 'f2', 'f3'].map((n) => join(host.dirs.root, 'across', n));
  const [k1, m1] = await makePhotoFolder(roots[0], [{ name: 'k1.jpg', color: '#224466' }, { name: 'm1.jpg', color: '#664422' }]);
  const [k2, m2] = await makePhotoFolder(roots[1], [{ name: 'k2.jpg', color: '#224466' }, { name: 'm2.jpg', color: '#664422' }]);
  const [k3] = await makePhotoFolder(roots[2], [{ name: 'k3.jpg', color: '#224466' }]);
  for (const r of roots) await addFolder(host, r);
  const { page, errors, close } = await openPage(host);
  try {
    await go(page, 'duplicates');
    await waitForCards(page, '#dup-grid', ['k1.jpg', 'k2.jpg', 'k3.jpg', 'm1.jpg', 'm2.jpg'], { timeout: 60000 });
    await page.click('#btn-dup-select');
    for (const n of ['k2.jpg', 'k3.jpg', 'm1.jpg']) await page.locator('#dup-grid .card', { hasText: n }).click();
    await page.click('#btn-selection-delete');
    const calls = await trackInvokes(page, 'find_duplicates');
    const scans = () => host.log().split('debounced scan for').length;
    const scansBefore = scans();
    await countQuietTimers(page);
    await page.click('#confirm-ok');
    // The deleted copies leave at once, without an analysis.
    await waitForCards(page, '#dup-grid', []);
    assert.equal(await page.textContent('#dup-status'), 'No duplicate photos');
    assert.deepEqual([k1, k2, k3, m1, m2].map(existsSync), [true, false, false, false, true]);
    // Each folder rescans; then the analyses there are, and no more come.
    await until('the three rescans after the delete', () => scans() >= scansBefore + 3, 30000);
    await until('the analysis after the rescans', () => calls.total > 0 && calls.current === 0, 30000);
    await quietOver(page, 3);
    await until('the analysis answered', () => calls.current === 0);
    assert.equal(calls.total, 1);
    assert.equal(await page.textContent('#dup-status'), 'No duplicate photos');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a library change during an analysis runs one more after it, and only one', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    let release;
    const held = new Promise((r) => { release = r; });
    let calls = 0;
    await page.route('**/invoke/find_duplicates', async (route) => {
      calls += 1;
      if (calls === 1) await held;
      await route.fulfill({ response: await route.fetch() });
    });
    await go(page, 'duplicates');
    await until('the analysis of the view', () => calls === 1);
    await countQuietTimers(page);
    // Two changes while it runs: it may have read the library before them.
    await host.emit('scan-complete', []);
    await host.emit('scan-complete', []);
    await quietOver(page, 2);
    assert.equal(calls, 1);
    release();
    await until('the analysis after the changes', () => calls === 2);
    // A third would start as soon as the second has answered.
    await page.locator('#dup-status', { hasText: /found|No duplicate photos/ }).waitFor();
    await quietOver(page, 2);
    await settle(page);
    assert.equal(calls, 2);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
