// Batch actions of the selection bars and the rate picker, checked against
// the library (get_photos) and the files on disk afterwards.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  addFolder, lockAgainstRemoval, makePhotoFolder, openPage, shot, startHost, stubFolderDialog, trackInvokes,
} from './lib/harness.mjs';
import { until, waitForCards } from './lib/views.mjs';
import { waitInPage } from './lib/wait.mjs';

let host;
let dir;
const REJECTS = ['r1.jpg', 'r2.jpg', 'r3.jpg', 'r4.jpg', 'r5.jpg', 'r6.jpg'];

before(async () => {
  host = await startHost();
  dir = join(host.dirs.root, 'batch');
});
// Each test starts from an empty library and these photos, made again (tests
// delete some).
beforeEach(async () => {
  await host.reset();
  rmSync(dir, { recursive: true, force: true });
  const now = Date.now();
  await makePhotoFolder(dir, [
    { name: 'sub1/same.jpg', color: '#d04040', mtime: now },
    { name: 'sub2/same.jpg', color: '#40d040', mtime: now - 60000 },
    { name: 'x1.jpg', mtime: now - 120000 },
    { name: 'x2.jpg', mtime: now - 180000 },
    ...REJECTS.map((name, i) => ({ name, mtime: now - (10 + i) * 60000 })),
  ]);
  await addFolder(host, dir);
  const rejectIds = (await photos()).filter((p) => REJECTS.includes(p.filename)).map((p) => p.id);
  await host.invoke('toggle_color_tag', { fileIds: rejectIds, color: 'reject' });
});
after(async () => { await host?.stop(); });

async function photos() {
  return host.invoke('get_photos', { folderId: null });
}

async function byPath(path) {
  return (await photos()).find((p) => p.path === path);
}

// A card by the end of its path (names repeat across folders).
const card = (page, grid, tail) => page.locator(`#${grid} .card`, {
  has: page.locator(`.card__meta-name[title$="${tail}"]`),
});

// Records every alert text the page shows.
async function captureAlerts(page) {
  const texts = [];
  await page.route('**/bridge', (route) => {
    let msg = null;
    try { msg = JSON.parse(route.request().postData() || ''); } catch { /* not ours */ }
    if (msg && msg.op === 'dialog.message') texts.push(msg.text);
    return route.fallback();
  });
  return texts;
}

const openGrid = (opts) => openPage(host, { cards: 1, ...opts });

const hint = (page, text) => page.locator('.selection-toast', { hasText: text }).waitFor();

test('colour, rating, tag clearing and export of the selection', async () => {
  const [a, b] = [join(dir, 'sub1/same.jpg'), join(dir, 'sub2/same.jpg')];
  await host.invoke('add_tags_to_files', { fileIds: [(await byPath(a)).id, (await byPath(b)).id], tags: ['pair'] });
  const { page, close } = await openGrid();
  const alerts = await captureAlerts(page);
  try {
    await page.locator('#btn-select-mode').click();
    // Clicked b first: every command gets the ids in selection order.
    await card(page, 'photo-grid', 'sub2/same.jpg').click();
    await card(page, 'photo-grid', 'sub1/same.jpg').click();
    const dots = page.locator('#selection-color-dots .color-dot');
    assert.deepEqual(await dots.evaluateAll((ds) => ds.map((d) => d.title)),
      ['Red', 'Orange', 'Yellow', 'Green', 'Blue', 'Purple', 'Rejected']);

    // Colour: on for both, then off for both; the dot pulses.
    await page.locator('#selection-color-dots .color-dot[title="Red"]').click();
    await page.locator('#selection-color-dots .color-dot--pulse').waitFor();
    await card(page, 'photo-grid', 'sub1/same.jpg').locator('.card__color').waitFor();
    assert.deepEqual([(await byPath(a)).colors, (await byPath(b)).colors], [['red'], ['red']]);

    // Under a red filter, removing red drops both cards; both stay selected.
    await page.locator('#btn-color-filter').click();
    await page.locator('#color-filter-dots .color-dot[title="Red"]').click();
    await page.locator('#photo-status').click();
    assert.equal(await page.locator('#photo-grid > .card').count(), 2);
    await page.locator('#selection-color-dots .color-dot[title="Red"]').click();
    await page.locator('#photo-grid > .empty').waitFor();
    assert.equal(await page.locator('#selection-count').textContent(), '0 selected');
    assert.deepEqual([(await byPath(a)).colors, (await byPath(b)).colors], [undefined, undefined]);
    await page.locator('#btn-color-filter').click();
    await page.locator('#btn-color-filter-clear').click();
    await page.locator('#photo-status').click();
    assert.equal(await page.locator('#selection-count').textContent(), '2 selected');

    // Rate: levels 1 to 5 only, none lit; star 4 rates both.
    await page.locator('#btn-selection-rate').click();
    const stars = page.locator('#rate-picker .rate-picker__star');
    await stars.first().waitFor();
    assert.deepEqual(await stars.evaluateAll((s) => s.map((x) => x.title)),
      [1, 2, 3, 4, 5].map((n) => `Rate ${n} star(s)`));
    await stars.nth(3).click();
    await page.locator('#rate-overlay').waitFor({ state: 'hidden' });
    await hint(page, '2 photos rated');
    await card(page, 'photo-grid', 'sub1/same.jpg').locator('.card__star--on').nth(3).waitFor();
    assert.deepEqual([(await byPath(a)).rating, (await byPath(b)).rating], [4, 4]);

    // Delete tags asks first; Cancel keeps everything.
    await page.locator('#btn-selection-clear-tags').click();
    assert.equal(await page.locator('#confirm-text').textContent(),
      'Remove all text tags from the 2 selected photos? Colour labels stay.');
    await page.locator('#confirm-cancel').click();
    assert.deepEqual((await byPath(a)).tags, ['pair']);
    await page.locator('#btn-selection-clear-tags').click();
    await page.locator('#confirm-ok').click();
    await hint(page, '2 photos cleared');
    await card(page, 'photo-grid', 'sub1/same.jpg').locator('.card__desc').waitFor({ state: 'detached' });
    assert.deepEqual([(await byPath(a)).tags, (await byPath(b)).tags], [[], []]);
    assert.equal((await byPath(a)).rating, 4, 'ratings stay');

    // Export: two files of one name; the first selected keeps it.
    const dest = join(host.dirs.root, 'export');
    mkdirSync(dest);
    await stubFolderDialog(page, dest);
    await page.locator('#btn-selection-export').click();
    await hint(page, '2 photos exported');
    assert.deepEqual(readdirSync(dest).sort(), ['same (1).jpg', 'same.jpg']);
    assert.ok(readFileSync(join(dest, 'same.jpg')).equals(readFileSync(b)));
    assert.ok(readFileSync(join(dest, 'same (1).jpg')).equals(readFileSync(a)));

    // A cancelled chooser exports nothing; a bad folder shows the command's
    // text. The second export's alert comes after whatever the first did.
    const exports = await trackInvokes(page, 'export_files');
    const cancelled = await stubFolderDialog(page, null);
    await page.locator('#btn-selection-export').click();
    await until('the cancelled chooser', () => cancelled.answered === 1);
    const notDir = join(dest, 'same.jpg');
    await stubFolderDialog(page, [notDir]);
    await page.locator('#btn-selection-export').click();
    await until('the alert', () => alerts.length > 0);
    assert.deepEqual(alerts, [`destination is not a folder: ${notDir}`]);
    assert.equal(exports.total, 1, 'the cancelled chooser exported nothing');
    assert.equal(readdirSync(dest).length, 2);
  } finally {
    await close();
  }
});

test('Delete tags under a filter clears only the selected photos still shown', async () => {
  const [x1, x2] = [join(dir, 'x1.jpg'), join(dir, 'x2.jpg')];
  await host.invoke('add_tags_to_files', { fileIds: [(await byPath(x1)).id, (await byPath(x2)).id], tags: ['keep'] });
  await host.invoke('toggle_color_tag', { fileIds: [(await byPath(x1)).id], color: 'purple' });
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-select-mode').click();
    await card(page, 'photo-grid', 'x1.jpg').click();
    await card(page, 'photo-grid', 'x2.jpg').click();
    await page.locator('#btn-color-filter').click();
    await page.locator('#color-filter-dots .color-dot[title="Purple"]').click();
    await page.locator('#photo-status').click();
    assert.equal(await page.locator('#photo-grid > .card').count(), 1);
    await page.locator('#btn-selection-clear-tags').click();
    assert.equal(await page.locator('#confirm-text').textContent(),
      'Remove all text tags from the 1 selected photos? Colour labels stay.');
    await page.locator('#confirm-ok').click();
    await hint(page, '1 photo cleared');
    assert.deepEqual([(await byPath(x1)).tags, (await byPath(x2)).tags], [[], ['keep']]);
    // The colour label is the user's own mark, not a tag: it stays, in the
    // library and on the card the filter still shows.
    assert.deepEqual((await byPath(x1)).colors, ['purple']);
    assert.equal(await page.locator('#photo-grid > .card').count(), 1, 'still under the Purple filter');
  } finally {
    await close();
  }
});

// The ids each batch command was sent, as sets; the commands themselves are
// answered here and never reach the library.
async function stubBatchCommands(page) {
  const sent = {};
  const answers = {
    toggle_color_tag: true, set_rating_files: null, add_tags_to_files: null, clear_tags_from_files: null,
    export_files: { copied: 0, failed: 0, error: null }, delete_files: { deleted: 0, kept: [], error: null },
  };
  for (const [cmd, answer] of Object.entries(answers)) {
    await page.route(`**/invoke/${cmd}`, (route) => {
      sent[cmd] = JSON.parse(route.request().postData()).fileIds.slice().sort((x, y) => x - y);
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
    });
  }
  return sent;
}

test('a filter that hides selected photos: the count, the enabled buttons and every action agree on the photos shown', async () => {
  const names = ['x1.jpg', 'x2.jpg', 'sub1/same.jpg', 'sub2/same.jpg'];
  const id = async (n) => (await byPath(join(dir, n))).id;
  await host.invoke('toggle_color_tag', { fileIds: [await id('x2.jpg'), await id('sub2/same.jpg')], color: 'blue' });
  await host.invoke('toggle_color_tag', { fileIds: [await id('r5.jpg')], color: 'yellow' });
  // A tag of the library for the tag picker to offer.
  await host.invoke('add_tags_to_files', { fileIds: [await id('x1.jpg')], tags: ['keep'] });
  const shown = [await id('x2.jpg'), await id('sub2/same.jpg')].sort((x, y) => x - y);
  const { page, close } = await openGrid();
  const sent = await stubBatchCommands(page);
  const filter = async (button, colour) => {
    await page.locator(button).click();
    await page.locator('#btn-color-filter-clear').click();
    if (colour) await page.locator(`#color-filter-dots .color-dot[title="${colour}"]`).click();
    await page.locator('#selection-count').click();
  };
  const buttons = ['#btn-selection-tag', '#btn-selection-clear-tags', '#btn-selection-rate', '#btn-selection-export'];
  const enabled = () => Promise.all(buttons.map((b) => page.locator(b).isEnabled()));
  try {
    await page.locator('#btn-select-mode').click();
    for (const n of names) await card(page, 'photo-grid', n).click();
    assert.equal(await page.locator('#selection-count').textContent(), '4 selected');
    await filter('#btn-color-filter', 'Blue');
    await card(page, 'photo-grid', 'x1.jpg').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#selection-count').textContent(), '2 selected');

    const actions = [
      ['toggle_color_tag', () => page.locator('#selection-color-dots .color-dot[title="Green"]').click()],
      ['set_rating_files', async () => {
        await page.locator('#btn-selection-rate').click();
        await page.locator('#rate-picker .rate-picker__star').nth(2).click();
      }],
      ['add_tags_to_files', async () => {
        await page.locator('#btn-selection-tag').click();
        await page.locator('.tagpick-item', { hasText: 'keep' }).click();
      }],
      ['export_files', async () => {
        await stubFolderDialog(page, host.dirs.root);
        await page.locator('#btn-selection-export').click();
      }],
      // Last: it takes the labels off, and the filter the cards.
      ['clear_tags_from_files', async () => {
        await page.locator('#btn-selection-clear-tags').click();
        await page.locator('#confirm-ok').click();
      }],
    ];
    for (const [cmd, act] of actions) {
      await act();
      await until(`${cmd} sent`, () => sent[cmd]);
      assert.deepEqual(sent[cmd], shown, `${cmd} acts on the photos shown`);
    }

    // Every selected photo hidden: nothing counted, nothing to press.
    await filter('#btn-color-filter', 'Orange');
    await page.locator('#photo-grid > .empty').waitFor();
    assert.equal(await page.locator('#selection-count').textContent(), '0 selected');
    assert.deepEqual(await enabled(), [false, false, false, false]);
    // Shown again, they are still selected.
    await filter('#btn-color-filter', null);
    assert.equal(await page.locator('#selection-count').textContent(), '4 selected');
    assert.deepEqual(await enabled(), [true, true, true, true]);

    // Delete in the Rejects view: a filter that hides the selected reject
    // disables it; one that shows it deletes that one only.
    await page.locator('#btn-selection-cancel').click();
    await page.locator('#btn-rejects-view').click();
    await page.locator('#btn-select-mode-rejects').click();
    await card(page, 'reject-grid', 'r5.jpg').click();
    await card(page, 'reject-grid', 'r6.jpg').click();
    await filter('#btn-color-filter-rejects', 'Green');
    await page.locator('#reject-grid > .empty').waitFor();
    assert.equal(await page.locator('#selection-count').textContent(), '0 selected');
    assert.equal(await page.locator('#btn-selection-delete').isDisabled(), true);
    await filter('#btn-color-filter-rejects', 'Yellow');
    assert.equal(await page.locator('#selection-count').textContent(), '1 selected');
    await page.locator('#btn-selection-delete').click();
    assert.equal(await page.locator('#confirm-text').textContent(),
      'Permanently delete the 1 selected photos from disk? This cannot be undone.');
    await page.locator('#confirm-ok').click();
    await until('delete_files sent', () => sent.delete_files);
    assert.deepEqual(sent.delete_files, [await id('r5.jpg')]);
  } finally {
    await close();
    await host.invoke('toggle_color_tag', { fileIds: [await id('x2.jpg'), await id('sub2/same.jpg')], color: 'blue' });
    await host.invoke('toggle_color_tag', { fileIds: [await id('r5.jpg')], color: 'yellow' });
  }
});

test('Delete in the Rejects view: confirmed, visible photos only, and a partial failure reloads', async () => {
  const { page, close } = await openGrid();
  const alerts = await captureAlerts(page);
  const path = (n) => join(dir, n);
  const rejectCard = (n) => card(page, 'reject-grid', n);
  try {
    await page.locator('#btn-rejects-view').click();
    await page.locator('#reject-grid > .card').nth(REJECTS.length - 1).waitFor();
    await page.locator('#btn-select-mode-rejects').click();
    assert.equal(await page.locator('#btn-selection-delete').isVisible(), true);
    assert.equal(await page.locator('#btn-selection-delete').isDisabled(), true);
    await rejectCard('r1.jpg').click();
    await rejectCard('r2.jpg').click();

    await page.locator('#btn-selection-delete').click();
    assert.equal(await page.locator('#confirm-text').textContent(),
      'Permanently delete the 2 selected photos from disk? This cannot be undone.');
    assert.equal(await page.locator('#selection-bar').isVisible(), false);
    await page.locator('#confirm-cancel').click();
    assert.ok(existsSync(path('r1.jpg')));
    await page.locator('#btn-selection-delete').click();
    await page.locator('#confirm-ok').click();
    await hint(page, '2 photos deleted');
    await rejectCard('r1.jpg').waitFor({ state: 'detached' });
    assert.equal(await rejectCard('r2.jpg').count(), 0);
    await page.locator('#selection-count', { hasText: '0 selected' }).waitFor();
    assert.equal(await page.locator('#selection-bar').isVisible(), true, 'select mode stays on');
    assert.deepEqual([existsSync(path('r1.jpg')), existsSync(path('r2.jpg'))], [false, false]);
    const names = (await photos()).map((p) => p.filename);
    assert.ok(!names.includes('r1.jpg') && !names.includes('r2.jpg'));
    assert.equal(await card(page, 'photo-grid', 'r1.jpg').count(), 0, 'the Photos grid was reloaded too');

    // r3 and r4 selected, then a filter hides r4: Delete takes r3 alone.
    await host.invoke('toggle_color_tag', { fileIds: [(await byPath(path('r3.jpg'))).id], color: 'green' });
    await page.locator('#btn-selection-cancel').click();
    await page.locator('#btn-gallery-view').click();
    await page.locator('#btn-rejects-view').click();
    await page.locator('#reject-grid > .card').nth(3).waitFor();
    await page.locator('#btn-select-mode-rejects').click();
    await rejectCard('r3.jpg').click();
    await rejectCard('r4.jpg').click();
    await page.locator('#btn-color-filter-rejects').click();
    await page.locator('#color-filter-dots .color-dot[title="Green"]').click();
    await page.locator('#reject-status').click();
    await rejectCard('r4.jpg').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#selection-count').textContent(), '1 selected');
    await page.locator('#btn-selection-delete').click();
    assert.equal(await page.locator('#confirm-text').textContent(),
      'Permanently delete the 1 selected photos from disk? This cannot be undone.');
    await page.locator('#confirm-ok').click();
    await hint(page, '1 photo deleted');
    assert.deepEqual([existsSync(path('r3.jpg')), existsSync(path('r4.jpg'))], [false, true]);
    await page.locator('#selection-count', { hasText: '0 selected' }).waitFor();
    await page.locator('#btn-color-filter-rejects').click();
    await page.locator('#btn-color-filter-clear').click();
    await page.locator('#reject-status').click();
    await rejectCard('r4.jpg').waitFor();
    assert.equal(await page.locator('#selection-count').textContent(), '1 selected', 'r4 is still selected');

    // The back end removes r4 and then fails on r5: the grids reload as
    // after success, the text is shown, r5 stays selected.
    await rejectCard('r5.jpg').click();
    await page.locator('.selection-toast').waitFor({ state: 'detached' });
    await page.route('**/invoke/delete_files', async (route) => {
      const { fileIds } = JSON.parse(route.request().postData());
      await route.fetch({ postData: JSON.stringify({ fileIds: fileIds.slice(0, 1) }) });
      await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'disk I/O error' }) });
    });
    await page.locator('#btn-selection-delete').click();
    await page.locator('#confirm-ok').click();
    await rejectCard('r4.jpg').waitFor({ state: 'detached' });
    await waitInPage(page, 'the selection count to read "1 selected"', () => document.getElementById('selection-count').textContent === '1 selected');
    assert.deepEqual(alerts, ['disk I/O error']);
    assert.deepEqual([existsSync(path('r4.jpg')), existsSync(path('r5.jpg'))], [false, true]);
    assert.equal(await rejectCard('r5.jpg').evaluate((c) => c.classList.contains('card--selected')), true);
    assert.equal(await page.locator('.selection-toast', { hasText: 'deleted' }).count(), 0);
    await page.locator('#btn-gallery-view').click();
    assert.equal(await card(page, 'photo-grid', 'r4.jpg').count(), 0);
  } finally {
    await close();
  }
});

test('Delete in the Duplicates view: the card leaves before any reload answers, and the groups are analysed once after', async () => {
  const dups = join(host.dirs.root, 'dups');
  const [d1, d2] = await makePhotoFolder(dups, [
    { name: 'd1.jpg', color: '#123456' },
    { name: 'd2.jpg', color: '#123456' },
    { name: 'd3.jpg', color: '#654321' },
    { name: 'e1.jpg', color: '#a0a0f0' },
    { name: 'e2.jpg', color: '#a0a0f0' },
  ]);
  await addFolder(host, dups);
  const { page, close } = await openGrid();
  let open = () => {};
  try {
    await page.locator('#btn-dup-view').click();
    await page.locator('#dup-grid .card').nth(3).waitFor({ timeout: 60000 });
    assert.deepEqual((await page.locator('#dup-grid .card .card__meta-name').allTextContents()).sort(),
      ['d1.jpg', 'd2.jpg', 'e1.jpg', 'e2.jpg']);
    await page.locator('#btn-dup-select').click();
    assert.equal(await page.locator('#btn-selection-delete').isVisible(), true);
    await page.keyboard.press('Control+a');
    assert.equal(await page.locator('#selection-count').textContent(), '4 selected');
    for (const n of ['d2.jpg', 'e1.jpg', 'e2.jpg']) await page.locator('#dup-grid .card', { hasText: n }).click();
    await page.locator('#btn-selection-delete').click();
    assert.equal(await page.locator('#confirm-text').textContent(),
      'Permanently delete the 1 selected photos from disk? This cannot be undone.');

    // From the confirmation on, every reload is held and counted.
    const gate = new Promise((r) => { open = r; });
    const calls = { get_photos: 0, search_files: 0, find_duplicates: 0, busy: 0 };
    for (const cmd of ['get_photos', 'search_files', 'find_duplicates']) {
      await page.route(`**/invoke/${cmd}`, async (route) => {
        calls[cmd] += 1;
        calls.busy += 1;
        await gate;
        try {
          await route.fulfill({ response: await route.fetch() });
        } finally {
          calls.busy -= 1;
        }
      });
    }
    const scans = () => host.log().split('debounced scan for').length;
    const scansBefore = scans();
    await page.locator('#confirm-ok').click();
    await hint(page, '1 photo deleted');
    // d1's group is gone (one member is no group); e1 and e2 stay.
    await waitForCards(page, '#dup-grid', ['e1.jpg', 'e2.jpg']);
    await page.locator('#selection-count', { hasText: '0 selected' }).waitFor();
    assert.deepEqual([existsSync(d1), existsSync(d2)], [false, true]);
    // The status still counts the groups left, unless the watcher's rescan
    // (held at the gate) has already asked for the analysis.
    const status = await page.textContent('#dup-status');
    if (status !== '1 duplicate group(s) found') {
      assert.ok(calls.find_duplicates > 0, `status "${status}" while no analysis was asked`);
    }

    // The watcher's rescan reloads the views; the groups are analysed once.
    open();
    await until('the rescan after the delete', () => scans() > scansBefore, 20000);
    await until('the analysis after the rescan', () => calls.find_duplicates > 0 && calls.busy === 0, 20000);
    await waitForCards(page, '#dup-grid', ['e1.jpg', 'e2.jpg']);
    assert.equal(calls.find_duplicates, 1);
    assert.ok(!(await photos()).some((p) => p.path === d1));
    await page.locator('#btn-selection-cancel').click();
    await page.locator('#btn-gallery-view').click();
    await card(page, 'photo-grid', 'd2.jpg').waitFor();
    assert.equal(await card(page, 'photo-grid', 'd1.jpg').count(), 0);
  } finally {
    open();
    await close();
  }
});

test('the rate picker and the confirmation over the bars, in both themes and languages', async () => {
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en-US', 'zh-CN']) {
      const { page, close } = await openGrid({ theme, lang });
      try {
        await page.keyboard.press('Control+a');
        await page.locator('#btn-selection-rate').click();
        await page.locator('#rate-picker .rate-picker__star').nth(2).hover();
        await shot(page, `rate-picker-${theme}-${lang}`);
        await page.locator('#rate-cancel').click();
        await page.locator('#btn-selection-clear-tags').click();
        await shot(page, `confirm-clear-tags-${theme}-${lang}`);
        await page.locator('#confirm-cancel').click();
      } finally {
        await close();
      }
    }
  }
});


test('a delete or an export that does fewer files than asked says how many and why, and keeps the cards left', async () => {
  const stuck = join(host.dirs.root, 'stuck');
  const long = `${'n'.repeat(251)}.jpg`;
  const [t1, t2, t3, lp, kp] = await makePhotoFolder(stuck, [
    { name: 't1.jpg', color: '#2a6b3c' },
    { name: 't2.jpg', color: '#2a6b3c' },
    { name: 't3.jpg', color: '#2a6b3c' },
    { name: long, color: '#7b2a6b' },
    { name: 'k.jpg', color: '#6b6b2a' },
  ]);
  await addFolder(host, stuck);
  const unlock = lockAgainstRemoval(t3);
  const { page, close } = await openGrid();
  try {
    // Duplicates: t2 goes, t3 stays on the disk, in the library and on screen.
    await page.locator('#btn-dup-view').click();
    const dupCard = (n) => page.locator('#dup-grid .card', { hasText: n });
    for (const n of ['t1.jpg', 't2.jpg', 't3.jpg']) await dupCard(n).waitFor({ timeout: 60000 });
    await page.locator('#btn-dup-select').click();
    for (const n of ['t2.jpg', 't3.jpg']) await dupCard(n).click();
    await page.locator('#btn-selection-delete').click();
    await page.locator('#confirm-ok').click();
    await hint(page, `1 of 2 photos deleted; 1 could not be removed: cannot remove ${t3}: `);
    await dupCard('t2.jpg').waitFor({ state: 'detached' });
    assert.equal(await dupCard('t3.jpg').evaluate((c) => c.classList.contains('card--selected')), true);
    assert.equal(await page.locator('#selection-count').textContent(), '1 selected');
    assert.deepEqual([existsSync(t2), existsSync(t3)], [false, true]);
    assert.ok((await photos()).some((p) => p.path === t3), 't3 keeps its row');
    await page.locator('#btn-selection-cancel').click();

    // Export: the long name is free nowhere once " (1)" is added.
    const dest = join(host.dirs.root, 'export-short');
    mkdirSync(dest);
    copyFileSync(lp, join(dest, long));
    await page.locator('#btn-gallery-view').click();
    await page.locator('#btn-select-mode').click();
    await card(page, 'photo-grid', long).click();
    await card(page, 'photo-grid', 'k.jpg').click();
    await stubFolderDialog(page, dest);
    await page.locator('#btn-selection-export').click();
    await hint(page, `1 of 2 photos exported; 1 not copied: cannot copy ${long} into ${dest}: File name too long`);
    assert.deepEqual(readdirSync(dest).sort(), ['k.jpg', long]);
    assert.ok(readFileSync(join(dest, 'k.jpg')).equals(readFileSync(kp)));
    await shot(page, 'export-partial');
  } finally {
    unlock();
    await close();
  }
});
