// The side panel: folder tree scope, the tag, colour and eraser tools, the
// divider, and the panel's renders racing each other.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost, trackInvokes } from './lib/harness.mjs';
import { waitForCards } from './lib/views.mjs';
import { animationsDone, painted, settle, until, waitInPage } from './lib/wait.mjs';

let host;
let ids;
before(async () => {
  host = await startHost();
  await makePhotoFolder(join(host.dirs.root, 'lib'), [
    { name: '2023/a.jpg' },
    { name: '2023/deep/c.jpg' },
    { name: '2023 trip/b.jpg' },
    { name: 'top.jpg' },
  ]);
});
// Each test starts from an empty library and these photos.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, join(host.dirs.root, 'lib'));
  ids = new Map((await host.invoke('get_photos', { folderId: null })).map((p) => [p.filename, p.id]));
});
after(async () => { await host?.stop(); });

const card = (page, n) => page.locator('#photo-grid > .card', { hasText: n });
const panel = (page) => page.locator('#side-panel');

async function shown(page) {
  return (await page.locator('#photo-grid > .card .card__meta-name').allTextContents()).sort();
}

async function expectShown(page, names, what) {
  const want = [...names].sort();
  await waitInPage(page, `the grid to show ${JSON.stringify(want)}`, (w) => JSON.stringify(
    [...document.querySelectorAll('#photo-grid > .card .card__meta-name')].map((e) => e.textContent).sort()) === JSON.stringify(w),
  want, { timeout: 5000 }).catch(() => {});
  assert.deepEqual(await shown(page), want, what);
}

const openGrid = (opts) => openPage(host, { cards: ids.size, ...opts });

async function record(name) {
  return (await host.invoke('get_photos', { folderId: null })).find((p) => p.filename === name);
}

test('folder scope: "2023" holds its subfolders and not "2023 trip"; All lifts it', async () => {
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-panel-tree').click();
    const all = panel(page).getByRole('button', { name: 'All', exact: true });
    await all.waitFor();
    assert.equal(await all.evaluate((b) => b.classList.contains('sidepanel__item--active')), true);
    const rootRow = panel(page).locator('.sidepanel__row').first();
    await rootRow.waitFor();
    // Collapsed at first: the children are hidden.
    const label = (n) => page.locator('.sidepanel__label', { hasText: new RegExp(`^${n}$`) });
    const node = (n) => panel(page).locator('.sidepanel__item--tree', { has: label(n) });
    assert.equal(await node('2023').isVisible(), false);
    assert.equal(await rootRow.locator('.sidepanel__count').textContent(), '4');
    await rootRow.locator('.sidepanel__tri').click();
    await node('2023').waitFor();
    assert.equal(await node('2023 trip').locator('.sidepanel__count').textContent(), '1');

    await node('2023').click();
    await expectShown(page, ['a.jpg', 'c.jpg'], '"2023" and below');
    assert.equal(await node('2023').evaluate((b) => b.classList.contains('sidepanel__item--active')), true);
    assert.equal(await page.locator('#btn-panel-tree.iconbar__btn--scoped').count(), 1);
    // The expansion survives the re-render; the triangle of "2023" opens "deep".
    await panel(page).locator('.sidepanel__row', { has: label('2023') }).locator('.sidepanel__tri').click();
    await node('deep').click();
    await expectShown(page, ['c.jpg'], '"deep"');
    await node('2023 trip').click();
    await expectShown(page, ['b.jpg'], '"2023 trip"');

    // The scope outlives the panel.
    await page.locator('#btn-panel-tree').click();
    assert.equal(await panel(page).evaluate((p) => p.classList.contains('sidepanel--open')), false);
    assert.equal(await page.locator('#btn-panel-tree.iconbar__btn--scoped').count(), 1);
    await page.locator('#btn-panel-tree').click();
    await all.click();
    await expectShown(page, [...ids.keys()], 'All');
    assert.equal(await page.locator('#btn-panel-tree.iconbar__btn--scoped').count(), 0);
  } finally {
    await close();
  }
});

test('a library folder added with a trailing "/" scopes to its photos', async () => {
  await host.reset();
  await addFolder(host, `${join(host.dirs.root, 'lib')}/`);
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-panel-tree').click();
    const rootRow = panel(page).locator('.sidepanel__row').first();
    await rootRow.locator('.sidepanel__item--tree').click();
    await waitInPage(page, 'the folder scope to be on', () => document.querySelector('#btn-panel-tree.iconbar__btn--scoped'));
    await expectShown(page, [...ids.keys()], 'the whole folder');
    await rootRow.locator('.sidepanel__tri').click();
    await panel(page).locator('.sidepanel__item--tree', { hasText: /^2023 trip/ }).click();
    await expectShown(page, ['b.jpg'], '"2023 trip"');
  } finally {
    await close();
  }
});

test('the name search keeps to the folder scope, "2023" without "2023 trip"', async () => {
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-panel-tree').click();
    const label = (n) => page.locator('.sidepanel__label', { hasText: new RegExp(`^${n}$`) });
    const node = (n) => panel(page).locator('.sidepanel__item--tree', { has: label(n) });
    await panel(page).locator('.sidepanel__row').first().locator('.sidepanel__tri').click();
    await panel(page).locator('.sidepanel__row', { has: label('2023') }).locator('.sidepanel__tri').click();
    const search = page.locator('#search-input');
    // [scope, query, the cards shown]: the name search matches paths too, and
    // every query but the last also matches photos outside the scope.
    const CASES = [
      ['2023', '2023', ['a.jpg', 'c.jpg']],
      ['2023', 'b.jpg', []],
      ['deep', '.jpg', ['c.jpg']],
      ['2023 trip', '.jpg', ['b.jpg']],
      ['2023 trip', 'a.jpg', []],
      ['All', '.jpg', [...ids.keys()]],
    ];
    const searches = await trackInvokes(page, 'search_files');
    for (const [scope, query, want] of CASES) {
      await search.fill('');
      if (scope === 'All') await panel(page).getByRole('button', { name: 'All', exact: true }).click();
      else await node(scope).click();
      // The scope's own list may already match: the search's answer is what counts.
      const before = searches.total;
      await search.fill(query);
      await until(`the search for "${query}"`, () => searches.total > before && searches.current === 0);
      await painted(page);
      if (want.length) await waitForCards(page, '#photo-grid', want);
      else await page.locator('#photo-grid > .empty').waitFor();
      assert.equal(await search.inputValue(), query, `${scope}: ${query}`);
      assert.deepEqual(await shown(page), [...want].sort(), `"${query}" in ${scope}`);
    }
  } finally {
    await close();
  }
});

test('the colour tool toggles a label, the eraser strips tags and labels, one card at a time', async () => {
  await host.invoke('add_tags_to_files', { fileIds: [ids.get('top.jpg')], tags: ['sky'] });
  await host.invoke('toggle_color_tag', { fileIds: [ids.get('top.jpg')], color: 'green' });
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-panel-colors').click();
    const items = panel(page).locator('.sidepanel__item');
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), ['Red', 'Orange', 'Yellow', 'Green', 'Blue', 'Purple', 'Rejected']);
    // No colour chosen: a card click previews.
    await card(page, 'a.jpg').click();
    await page.locator('#preview-overlay').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#preview-overlay').waitFor({ state: 'hidden' });

    await items.filter({ hasText: 'Rejected' }).click();
    await card(page, 'a.jpg').click();
    await card(page, 'a.jpg').locator('.card__reject').waitFor();
    assert.deepEqual((await record('a.jpg')).colors, ['reject']);
    await card(page, 'a.jpg').click();
    await card(page, 'a.jpg').locator('.card__reject').waitFor({ state: 'hidden' });
    assert.equal((await record('a.jpg')).colors, undefined);

    // The eraser closes the panel and clears the clicked photo only.
    await page.locator('#btn-panel-eraser').click();
    assert.equal(await panel(page).evaluate((p) => p.classList.contains('sidepanel--open')), false);
    assert.equal(await page.locator('#panel-resizer').isVisible(), false);
    assert.equal(await card(page, 'top.jpg').locator('.card__desc').textContent(), 'sky');
    await card(page, 'top.jpg').click();
    await card(page, 'top.jpg').locator('.card__desc').waitFor({ state: 'detached' });
    assert.equal(await card(page, 'top.jpg').locator('.card__color').count(), 0);
    const top = await record('top.jpg');
    assert.deepEqual([top.tags, top.colors], [[], undefined]);
    assert.equal(await page.locator('#preview-overlay').isVisible(), false);
    // A panel tool turns the eraser off.
    await page.locator('#btn-panel-tag').click();
    assert.equal(await page.locator('#btn-panel-eraser.iconbar__btn--active').count(), 0);
    await page.locator('#btn-panel-tag').click();
  } finally {
    await close();
  }
});

test('the tag tool adds its tag; a tag deleted from the library is dropped, not re-created', async () => {
  await host.invoke('add_tags_to_files', { fileIds: [ids.get('c.jpg')], tags: ['gone'] });
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-panel-tag').click();
    await panel(page).getByRole('button', { name: 'gone' }).click();
    await panel(page).locator('.sidepanel__item--active', { hasText: 'gone' }).waitFor();
    await card(page, 'a.jpg').click();
    await card(page, 'a.jpg').locator('.card__desc', { hasText: 'gone' }).waitFor();
    assert.deepEqual((await record('a.jpg')).tags, ['gone']);

    // Every tag leaves the library while the panel is closed; reopening it,
    // a click made before the fresh list arrives applies nothing.
    await page.locator('#btn-panel-tag').click();
    await host.invoke('clear_all_tags');
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.route('**/invoke/get_all_tags', async (route) => {
      await gate;
      await route.fulfill({ response: await route.fetch() });
    });
    await page.locator('#btn-panel-tag').click();
    const applied = await trackInvokes(page, 'add_tags_to_files');
    await card(page, 'b.jpg').click();
    release();
    await panel(page).getByText('No tags').waitFor();
    // The held click goes on once the list is in: nothing to apply.
    await settle(page);
    assert.equal(applied.total, 0);
    assert.equal(await page.locator('#preview-overlay').isVisible(), false);
    assert.deepEqual((await record('b.jpg')).tags, []);
    assert.deepEqual(await host.invoke('get_all_tags'), []);
    // The choice is gone: a click now previews.
    await card(page, 'b.jpg').click();
    await page.locator('#preview-overlay').waitFor();
  } finally {
    await close();
  }
});

test('a late tag list is not painted over a newer panel', async () => {
  const { page, close } = await openGrid();
  try {
    // Each tag list is answered late, once the next panel is up.
    const gates = [];
    let delivered = 0;
    await page.route('**/invoke/get_all_tags', async (route) => {
      const response = await route.fetch();
      await new Promise((r) => gates.push(r));
      await route.fulfill({ response });
      delivered += 1;
    });
    const deliverLate = async () => {
      await until('the tag list asked', () => gates.length > delivered);
      gates[delivered]();
      const want = delivered + 1;
      await until('the late tag list delivered', () => delivered >= want);
      await settle(page);
    };
    await host.invoke('add_tags_to_files', { fileIds: [ids.get('a.jpg')], tags: ['late'] });
    await page.locator('#btn-panel-tag').click();
    await page.locator('#btn-panel-colors').click();
    await panel(page).locator('.sidepanel__item', { hasText: 'Rejected' }).waitFor();
    await deliverLate();
    const items = await panel(page).locator('.sidepanel__item').allTextContents();
    assert.deepEqual(items, ['Red', 'Orange', 'Yellow', 'Green', 'Blue', 'Purple', 'Rejected']);
    // The same between two renders of the tree and the tags.
    await page.locator('#btn-panel-tag').click();
    await page.locator('#btn-panel-tree').click();
    await panel(page).getByRole('button', { name: 'All', exact: true }).waitFor();
    await deliverLate();
    assert.equal(await panel(page).getByText('late').count(), 0);
    await panel(page).getByRole('button', { name: 'All', exact: true }).waitFor();
  } finally {
    await close();
  }
});

test('the divider: clamped to 120..560 px, kept across a reload', async () => {
  const { page, close } = await openGrid();
  const width = () => panel(page).evaluate((p) => p.getBoundingClientRect().width);
  try {
    // Closed panel: a press on the divider does nothing (it is not shown).
    assert.equal(await page.locator('#panel-resizer').isVisible(), false);
    await page.locator('#btn-panel-colors').click();
    await waitInPage(page, 'the side panel at least 189 px wide', () => document.getElementById('side-panel').getBoundingClientRect().width >= 189);
    await animationsDone(page);
    assert.equal(Math.round(await width()), 190);
    const drag = async (dx) => {
      const r = await page.locator('#panel-resizer').boundingBox();
      await page.mouse.move(r.x + 2, r.y + 100);
      await page.mouse.down();
      await page.mouse.move(r.x + 2 + dx, r.y + 100, { steps: 5 });
      await page.mouse.up();
    };
    await drag(60);
    assert.equal(Math.round(await width()), 250);
    await drag(1000);
    assert.equal(Math.round(await width()), 560);
    assert.equal(await page.evaluate(() => localStorage.getItem('kavo-sidepanel-w')), '560');

    await page.reload();
    await page.locator('#photo-grid > .card').first().waitFor();
    await page.locator('#btn-panel-colors').click();
    await waitInPage(page, 'the side panel at least 559 px wide', () => document.getElementById('side-panel').getBoundingClientRect().width >= 559);
    await animationsDone(page);
    await drag(-1000);
    assert.equal(Math.round(await width()), 120);
    assert.equal(await page.evaluate(() => localStorage.getItem('kavo-sidepanel-w')), '120');

    // A stored width outside the limits is clamped when read.
    await page.evaluate(() => localStorage.setItem('kavo-sidepanel-w', '9000px'));
    await page.reload();
    await page.locator('#photo-grid > .card').first().waitFor();
    await page.locator('#btn-panel-colors').click();
    await waitInPage(page, 'the side panel at least 559 px wide again', () => document.getElementById('side-panel').getBoundingClientRect().width >= 559);
    await animationsDone(page);
    assert.equal(Math.round(await width()), 560);
  } finally {
    await close();
  }
});

test('the side panel tools in both themes and languages', async () => {
  await host.invoke('add_tags_to_files', { fileIds: [ids.get('a.jpg')], tags: ['landscape', '<b>bold</b>'] });
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en-US', 'zh-CN']) {
      const { page, close } = await openGrid({ theme, lang });
      try {
        await page.evaluate(() => document.body.classList.add('fx-anim-off'));
        await page.locator('#btn-panel-tree').click();
        await panel(page).locator('.sidepanel__tri').first().click();
        await panel(page).locator('.sidepanel__label', { hasText: /^2023$/ }).click();
        await page.mouse.move(5, 5);
        await shot(page, `sidepanel-tree-${theme}-${lang}`);
        await page.locator('#btn-panel-tag').click();
        await panel(page).getByText('<b>bold</b>').waitFor();
        assert.equal(await panel(page).locator('b').count(), 0);
        await panel(page).getByText('landscape').click();
        await shot(page, `sidepanel-tags-${theme}-${lang}`);
        await page.locator('#btn-panel-colors').click();
        await panel(page).locator('.sidepanel__item').nth(6).click();
        await shot(page, `sidepanel-colors-${theme}-${lang}`);
      } finally {
        await close();
      }
    }
  }
});
