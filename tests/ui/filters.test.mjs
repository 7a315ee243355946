// The colour, lens, focal-length and rating filters of the Photos view and
// their two dropdown panels, over photos with real EXIF lens and focal data.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost, trackInvokes } from './lib/harness.mjs';
import { until } from './lib/views.mjs';
import { waitInPage } from './lib/wait.mjs';

const HOSTILE_LENS = '<img src=x onerror=alert(1)>';
const PHOTOS = [
  { name: 'a.jpg', lens: 'Lens A', focal: 50, colors: ['red'], rating: 1 },
  { name: 'b.jpg', lens: 'Lens B', focal: 35.5, colors: ['blue'], rating: 3 },
  { name: 'c.jpg', focal: 85, colors: ['red', 'blue'] },
  { name: 'd.jpg', rating: 5 },
  { name: 'e.jpg', lens: HOSTILE_LENS, focal: 24 },
];
const ALL = PHOTOS.map((p) => p.name);

let host;
before(async () => {
  host = await startHost();
  await makePhotoFolder(join(host.dirs.root, 'lenses'), PHOTOS.map(({ name, lens, focal }) => ({ name, lens, focal })));
});
// Each test starts from an empty library and these photos with their marks.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, join(host.dirs.root, 'lenses'));
  const byName = new Map((await host.invoke('get_photos', { folderId: null })).map((p) => [p.filename, p.id]));
  for (const p of PHOTOS) {
    for (const color of p.colors || []) await host.invoke('toggle_color_tag', { fileIds: [byName.get(p.name)], color });
    if (p.rating) await host.invoke('set_rating', { fileId: byName.get(p.name), rating: p.rating });
  }
});
after(async () => { await host?.stop(); });

async function shown(page) {
  return (await page.locator('#photo-grid > .card .card__meta-name').allTextContents()).sort();
}

// Waits until the grid shows exactly `names`.
async function expectShown(page, names, what) {
  const want = [...names].sort();
  await waitInPage(page, `the grid to show ${JSON.stringify(want)}`, (w) => {
    const got = [...document.querySelectorAll('#photo-grid > .card .card__meta-name')].map((e) => e.textContent).sort();
    return JSON.stringify(got) === JSON.stringify(w);
  }, want, { timeout: 5000 }).catch(() => {});
  assert.deepEqual(await shown(page), want, what);
}

const openGrid = (opts) => openPage(host, { cards: PHOTOS.length, ...opts });

const active = (page, id) => page.locator(`#${id}`).evaluate((b) => b.classList.contains('searchbar__filter--active'));

test('colours, lenses and focal bounds narrow the grid together; Clear restores it', async () => {
  const { page, close } = await openGrid();
  try {
    const lensCalls = await trackInvokes(page, 'get_lens_list');
    await page.locator('#btn-color-filter').click();
    const panel = page.locator('#color-filter');
    await panel.waitFor();
    // Measured where it comes to rest, after its entry slide.
    await panel.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));

    // Placed 6 px under its button and at least 8 px inside the window.
    const btn = await page.locator('#btn-color-filter').boundingBox();
    const box = await panel.boundingBox();
    assert.ok(Math.abs(box.y - (btn.y + btn.height + 6)) < 1, 'opens 6 px below the button');
    assert.ok(box.x + box.width <= 1270 - 8 + 0.5, 'ends inside the window');

    const dot = (label) => page.locator(`#color-filter-dots .color-dot[title="${label}"]`);
    assert.equal(await page.locator('#color-filter-dots .color-dot').count(), 7);
    await dot('Red').click();
    await expectShown(page, ['a.jpg', 'c.jpg'], 'red');
    assert.equal(await dot('Red').evaluate((d) => d.classList.contains('color-dot--on')), true);
    await dot('Blue').click();
    await expectShown(page, ['a.jpg', 'b.jpg', 'c.jpg'], 'red or blue');
    assert.equal(await panel.isVisible(), true, 'ticking leaves the panel open');
    assert.equal(await active(page, 'btn-color-filter'), true);

    // The lens list: trimmed names in byte order, shown as text.
    const lenses = page.locator('#color-filter-lens .filter-lens__item');
    await lenses.first().waitFor();
    assert.deepEqual(await lenses.allTextContents(), [HOSTILE_LENS, 'Lens A', 'Lens B']);
    assert.equal(await page.locator('#color-filter-lens img').count(), 0);
    await lenses.filter({ hasText: 'Lens A' }).click();
    await expectShown(page, ['a.jpg'], 'red or blue, and Lens A');
    await lenses.filter({ hasText: 'Lens A' }).click();
    await dot('Red').click();
    await dot('Blue').click();
    await lenses.filter({ hasText: HOSTILE_LENS }).click();
    await expectShown(page, ['e.jpg'], 'the lens of the odd name');
    await lenses.filter({ hasText: HOSTILE_LENS }).click();
    await expectShown(page, ALL, 'nothing ticked');

    // Focal bounds are inclusive; a photo without a focal length never passes.
    const focal = [
      ['50', '50', ['a.jpg']],
      ['-10', '', ['a.jpg', 'b.jpg', 'c.jpg', 'e.jpg']],
      ['30', '60', ['a.jpg', 'b.jpg']],
      ['', '35.5', ['b.jpg', 'e.jpg']],
      ['', '', ALL],
    ];
    for (const [min, max, want] of focal) {
      await page.locator('#filter-focal-min').fill(min);
      await page.locator('#filter-focal-max').fill(max);
      await expectShown(page, want, `focal ${min}..${max}`);
    }
    await page.locator('#filter-focal-max').fill('-1');
    await page.locator('#photo-grid > .empty').waitFor();
    assert.equal(await page.locator('#photo-grid > .empty').textContent(), 'No photos match the filters');

    await dot('Purple').click();
    await page.locator('#btn-color-filter-clear').click();
    await expectShown(page, ALL, 'Clear');
    assert.equal(await page.locator('#filter-focal-max').inputValue(), '');
    assert.equal(await page.locator('#color-filter-dots .color-dot--on').count(), 0);
    assert.equal(await active(page, 'btn-color-filter'), false);
    assert.equal(await panel.isVisible(), true, 'Clear leaves the panel open');

    // A click outside closes the panel; the lens list was asked for once.
    await page.locator('#photo-status').click();
    assert.equal(await panel.isVisible(), false);
    await page.locator('#btn-color-filter').click();
    await lenses.first().waitFor();
    await page.locator('#btn-color-filter').click();
    assert.equal(await panel.isVisible(), false, 'its button closes it again');
    assert.equal(lensCalls.total, 1);
  } finally {
    await close();
  }
});

test('after a rescan, Clear unticks the lens list, and a click ticks the lens again', async () => {
  const { page, close } = await openGrid();
  try {
    const reloads = await trackInvokes(page, 'get_photos');
    await page.locator('#btn-color-filter').click();
    const lensA = page.locator('#color-filter-lens .filter-lens__item', { hasText: 'Lens A' });
    const ticked = page.locator('#color-filter-lens .filter-lens__item--on');
    await lensA.click();
    await expectShown(page, ['a.jpg'], 'Lens A');
    // The scan drops the cached lens names while the panel stays open.
    const before = reloads.total;
    await host.emit('scan-complete', null);
    await until('the reload after the scan', () => reloads.total > before);
    await expectShown(page, ['a.jpg'], 'Lens A after the scan');

    await page.locator('#btn-color-filter-clear').click();
    await expectShown(page, ALL, 'Clear');
    await until('no lens ticked', async () => (await ticked.count()) === 0);
    await lensA.click();
    await expectShown(page, ['a.jpg'], 'Lens A ticked again');
    assert.deepEqual(await ticked.allTextContents(), ['Lens A']);
  } finally {
    await close();
  }
});

test('rating levels narrow the grid; both panels\' Clear untick them', async () => {
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-rating-filter').click();
    const rows = page.locator('#rating-panel-items .rating-panel__item');
    await rows.first().waitFor();
    assert.deepEqual(await rows.allTextContents(), ['No stars', '★', '★★', '★★★', '★★★★', '★★★★★']);
    const tick = (level) => rows.nth(level).locator('input').click();

    await tick(1);
    await tick(3);
    await expectShown(page, ['a.jpg', 'b.jpg'], 'one and three stars');
    assert.equal(await active(page, 'btn-rating-filter'), true);
    assert.equal(await active(page, 'btn-color-filter'), true, 'a rating level lights the Filter button too');
    await tick(0);
    await expectShown(page, ['a.jpg', 'b.jpg', 'c.jpg', 'e.jpg'], 'unrated photos with "No stars"');

    await page.locator('#btn-rating-clear').click();
    await expectShown(page, ALL, 'the rating panel\'s Clear');
    assert.equal(await active(page, 'btn-rating-filter'), false);
    assert.equal(await active(page, 'btn-color-filter'), false);

    // The filter panel's Clear also unticks the levels; the rating panel's
    // Clear leaves the colours alone.
    await tick(5);
    await expectShown(page, ['d.jpg'], 'five stars');
    // One panel at a time here: they open at the same place.
    const toggle = (id) => page.locator(`#${id}`).click();
    await toggle('btn-rating-filter');
    await toggle('btn-color-filter');
    await page.locator('#color-filter-dots .color-dot[title="Red"]').click();
    await expectShown(page, [], 'red and five stars');
    await toggle('btn-color-filter');
    await toggle('btn-rating-filter');
    await page.locator('#btn-rating-clear').click();
    await expectShown(page, ['a.jpg', 'c.jpg'], 'red is kept');
    await tick(1);
    await expectShown(page, ['a.jpg'], 'red and one star');
    await toggle('btn-rating-filter');
    await toggle('btn-color-filter');
    await page.locator('#btn-color-filter-clear').click();
    await expectShown(page, ALL, 'the filter panel\'s Clear');
    assert.equal(await active(page, 'btn-rating-filter'), false);
    await toggle('btn-color-filter');
    await toggle('btn-rating-filter');
    assert.equal(await rows.nth(1).locator('input').isChecked(), false);

    // A star click under a rating filter drops the card that no longer matches.
    await tick(3);
    await expectShown(page, ['b.jpg'], 'three stars');
    await page.locator('#photo-status').click();
    await page.locator('#photo-grid > .card', { hasText: 'b.jpg' }).locator('.card__star[data-n="4"]').click();
    await page.locator('#photo-grid > .empty').waitFor();
  } finally {
    await close();
  }
});

test('the filter panels in both themes and languages', async () => {
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en-US', 'zh-CN']) {
      const { page, close } = await openGrid({ theme, lang });
      try {
        await page.locator('#btn-color-filter').click();
        await page.locator('#color-filter-lens .filter-lens__item').first().waitFor();
        await page.locator('#color-filter-dots .color-dot').first().click();
        await page.locator('#color-filter-lens .filter-lens__item').nth(1).click();
        await page.locator('#filter-focal-min').fill('24');
        await page.mouse.move(5, 5);
        await shot(page, `filter-panel-${theme}-${lang}`);
        await page.locator('#btn-color-filter').click();
        await page.locator('#btn-rating-filter').click();
        await page.locator('#rating-panel-items .rating-panel__item').nth(3).locator('input').click();
        await shot(page, `rating-panel-${theme}-${lang}`);
        const titles = await page.locator('#color-filter-dots .color-dot').evaluateAll((ds) => ds.map((d) => d.title));
        assert.deepEqual(titles, lang === 'en-US'
          ? ['Red', 'Orange', 'Yellow', 'Green', 'Blue', 'Purple', 'Rejected']
          : ['红色', '橙色', '黄色', '绿色', '蓝色', '紫色', '废片']);
      } finally {
        await close();
      }
    }
  }
});
