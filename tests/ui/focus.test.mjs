// The keyboard focus in a card of the windowed Photos grid outlives the
// card: its row recycled far away, or the grid painted again, the same
// photo's pencil keeps the focus, and Enter still opens that photo's tags.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makeManyPhotos, openPage, startHost } from './lib/harness.mjs';
import { shown, until, waitInPage } from './lib/wait.mjs';

const N = 2000;
let host;
let dir;
before(async () => {
  host = await startHost();
  dir = join(host.dirs.root, 'many');
  await makeManyPhotos(dir, N);
  await addFolder(host, dir);
});
after(async () => { await host?.stop(); });

// Runs in the page: where the focus is, as the photo of its card.
function focused() {
  const el = document.activeElement;
  const card = el && el.closest('.card');
  return {
    pencil: !!el && el.classList.contains('card__edit'),
    name: card ? card.querySelector('.card__meta-name').textContent : null,
    inGrid: !!card && card.parentElement === document.getElementById('photo-grid'),
  };
}

const inGrid = (page, name) => page.evaluate((n) => [...document.querySelectorAll('#photo-grid > .card .card__meta-name')]
  .some((e) => e.textContent === n), name);

// Tab, as a keyboard user does, until the focus is on a card's pencil.
async function tabToPencil(page) {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const f = await page.evaluate(focused);
    if (f.pencil) return f.name;
  }
  throw new Error('Tab never reached a card\'s pencil');
}

// Each way a card leaves the document while it holds the focus.
const AWAY = [
  ['the wheel', async (page) => {
    const box = await page.locator('#view-photos').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 3000);
  }],
  // As a drag of the scroll bar sets it (headless Chromium hides the bar).
  ['a jump', (page) => page.locator('#view-photos').evaluate((v) => { v.scrollTop = v.scrollHeight / 2; })],
];

test('the focused pencil keeps the focus while its row is recycled and when the grid is painted again', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    await until('the whole list counted', () => page.evaluate((n) =>
      document.getElementById('photo-status').textContent === `${n} photos`, N), { timeout: 60000 });
    for (const [how, scrollAway] of AWAY) {
      const name = await tabToPencil(page);
      const tag = `focus-${how.replace(' ', '-')}`;
      const photo = (await host.invoke('get_photos', { folderId: null })).find((p) => p.filename === name);
      await host.invoke('update_tags', { fileId: photo.id, tags: [tag] });
      const away = async () => {
        await scrollAway(page);
        await until(`the card of ${name} recycled after ${how}`, async () => !(await inGrid(page, name)));
        assert.deepEqual(await page.evaluate(focused), { pencil: true, name, inGrid: false }, `the focus after ${how}`);
      };
      await away();
      // Back at the top, the photo's own card holds the focus again.
      await page.locator('#view-photos').evaluate((v) => { v.scrollTop = 0; });
      await waitInPage(page, `the focus back on the card of ${name}`, (n) => {
        const card = document.activeElement && document.activeElement.closest('#photo-grid > .card');
        return !!card && card.querySelector('.card__meta-name').textContent === n;
      }, name);
      // Away again, Enter acts on the photo focused, out of sight as it is.
      await away();
      await page.keyboard.press('Enter');
      await shown(page.locator('#edit-chips', { hasText: tag }), `the tags of ${name}`);
      await page.keyboard.press('Escape');
      await shown(page.locator('#edit-overlay'), 'the dialog closed', { state: 'hidden' });
      await page.locator('#view-photos').evaluate((v) => { v.scrollTop = 0; });
    }

    // A new photo arrives while a pencil is focused: the grid is painted again.
    const name = await tabToPencil(page);
    copyFileSync(join(dir, 'IMG_00001.jpg'), join(dir, 'arrived.jpg'));
    await shown(page.locator('#photo-grid > .card', { hasText: 'arrived.jpg' }), 'the new photo');
    assert.deepEqual(await page.evaluate(focused), { pencil: true, name, inGrid: true }, 'the focus after the repaint');
  } finally {
    await close();
  }
});

// Tab after a scroll that took the focused card away goes on from the rows
// on screen: the view stays where the user scrolled to.
test('Tab after a scroll goes on from the rows on screen without moving the view', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    // The test before adds a photo.
    await until('the whole list counted', () => page.evaluate((n) =>
      Number.parseInt(document.getElementById('photo-status').textContent, 10) >= n, N), { timeout: 60000 });
    for (const key of ['Tab', 'Shift+Tab']) {
      // From the search box: Tab reaches a pencil of the first rows.
      await page.locator('#view-photos').evaluate((v) => { v.scrollTop = 0; });
      await page.locator('#search-input').focus();
      const name = await tabToPencil(page);
      await page.locator('#view-photos').evaluate((v) => { v.scrollTop = v.scrollHeight / 2; });
      await until(`the card of ${name} recycled`, async () => !(await inGrid(page, name)));
      const at = await page.locator('#view-photos').evaluate((v) => v.scrollTop);
      await page.keyboard.press(key);
      const after = await page.evaluate(() => {
        const v = document.getElementById('view-photos');
        const el = document.activeElement;
        const r = el.getBoundingClientRect();
        const box = v.getBoundingClientRect();
        return { top: v.scrollTop, pencil: el.classList.contains('card__edit'), onScreen: r.top >= box.top && r.bottom <= box.bottom };
      });
      assert.ok(Math.abs(after.top - at) < 196, `${key}: the view stays (${at} -> ${after.top})`);
      assert.ok(after.pencil && after.onScreen, `${key}: a pencil on screen has the focus: ${JSON.stringify(after)}`);
    }
  } finally {
    await close();
  }
});
