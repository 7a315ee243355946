// Modal layers hold the page: behind the preview or a dialog no menu, key,
// panel or context menu acts. The context menu closes on any press, and the
// focus stays where the user works (tag dialog, reject conditions).
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost } from './lib/harness.mjs';
import { go, waitForCards } from './lib/views.mjs';

const NAMES = ['m0.jpg', 'm1.jpg', 'm2.jpg', 'm3.jpg', 'm4.jpg', 'm5.jpg'];

let host;
let dir;
before(async () => {
  host = await startHost();
  dir = join(host.dirs.root, 'modal');
  const now = Date.now();
  // Newest first: m0 leads the grid.
  await makePhotoFolder(dir, NAMES.map((name, i) => ({ name, mtime: now - i * 60000 })));
});
// Each test starts from an empty library and these photos with their marks.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, dir);
  const all = await host.invoke('get_photos', { folderId: null });
  const id = (name) => all.find((p) => p.filename === name).id;
  // Marked as rejects, so the Rejects view lists every photo, whatever the analysis finds.
  await host.invoke('toggle_color_tag', { fileIds: all.map((p) => p.id), color: 'reject' });
  await host.invoke('update_tags', { fileId: id('m0.jpg'), tags: ['sky'] });
  await host.invoke('update_tags', { fileId: id('m1.jpg'), tags: ['sea'] });
});
after(async () => { await host?.stop(); });

const card = (page, grid, name) => page.locator(`#${grid} .card`, { hasText: name });
const ctxMenu = (page) => page.locator('.ctx-menu');

async function centre(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// The id of what takes a press at the centre of `selector` (the nearest element with an id).
async function hitAt(page, selector) {
  const { x, y } = await centre(page, selector);
  return page.evaluate(([px, py]) => {
    const el = document.elementFromPoint(px, py);
    const owner = el && el.closest('[id]');
    return owner ? owner.id : null;
  }, [x, y]);
}

// The pencil of a card that the panel leaves uncovered.
async function pencilClearOf(page, grid, panel) {
  const p = await page.locator(panel).boundingBox();
  const pencils = page.locator(`#${grid} .card .card__edit`);
  for (let i = 0; i < await pencils.count(); i++) {
    const b = await pencils.nth(i).boundingBox();
    if (b.x > p.x + p.width || b.x + b.width < p.x || b.y > p.y + p.height || b.y + b.height < p.y) return pencils.nth(i);
  }
  throw new Error(`every pencil lies under ${panel}`);
}

async function rightClick(page, grid, name) {
  await card(page, grid, name).click({ button: 'right' });
  await ctxMenu(page).waitFor();
}

// Each layer opened as a user opens it, with a context menu open.
const LAYERS = [
  {
    name: 'preview', overlay: '#preview-overlay', grid: 'photo-grid',
    open: (page) => card(page, 'photo-grid', 'm1.jpg').click(),
  },
  {
    name: 'tag dialog', overlay: '#edit-overlay', grid: 'photo-grid',
    open: (page) => card(page, 'photo-grid', 'm1.jpg').locator('.card__edit').click(),
  },
  {
    name: 'rate picker', overlay: '#rate-overlay', grid: 'photo-grid', select: '#btn-select-mode',
    open: (page) => page.click('#btn-selection-rate'),
  },
  {
    name: 'tag picker', overlay: '#tagpick-overlay', grid: 'photo-grid', select: '#btn-select-mode',
    open: (page) => page.click('#btn-selection-tag'),
  },
  {
    name: 'Delete confirmation', overlay: '#confirm-overlay', grid: 'reject-grid', view: 'rejects',
    select: '#btn-select-mode-rejects', open: (page) => page.click('#btn-selection-delete'),
  },
];

test('an open layer holds the page: no menu, no Ctrl+A, no context menu behind it; window buttons stay live', async () => {
  const { page, errors, close } = await openPage(host, { cards: NAMES.length });
  try {
    for (const layer of LAYERS) {
      const what = layer.name;
      if (layer.view) {
        await go(page, layer.view);
        await waitForCards(page, `#${layer.grid}`, NAMES);
      }
      const first = layer.grid === 'photo-grid' ? 'm1.jpg' : 'm4.jpg';
      if (layer.select) {
        await page.click(layer.select);
        await card(page, layer.grid, first).click();
        await page.locator('#selection-count', { hasText: '1 selected' }).waitFor();
      }
      // The menu opens on the last card, clear of the one the layer opens from.
      await rightClick(page, layer.grid, 'm5.jpg');
      await layer.open(page);
      await page.locator(layer.overlay).waitFor();
      assert.equal(await ctxMenu(page).count(), 0, `${what}: opening it closed the context menu`);
      const selectedBefore = await page.locator(`#${layer.grid} .card--selected`).count();
      const viewBefore = await page.evaluate(() => document.querySelector('.view:not(.view--hidden)').id);

      // The View menu does not open, so View > Rejects cannot switch under the layer.
      const view = await centre(page, '#btn-app-menu-view');
      await page.mouse.click(view.x, view.y);
      assert.equal(await page.locator('#app-menu-view-panel').isVisible(), false, `${what}: View menu stays shut`);
      assert.equal(await page.locator(layer.overlay).isVisible(), true, `${what}: still open`);
      for (const btn of ['#btn-win-min', '#btn-win-max', '#btn-win-close']) {
        assert.equal(await hitAt(page, btn), btn.slice(1), `${what}: ${btn} takes the press`);
      }

      // Ctrl+A leaves the selection behind the layer as it was.
      await page.click(layer.overlay === '#preview-overlay' ? '#preview-name' : `${layer.overlay} .dialog__title`);
      await page.keyboard.press('Control+a');
      assert.equal(await page.locator(`#${layer.grid} .card--selected`).count(), selectedBefore, `${what}: Ctrl+A`);
      if (!layer.select) assert.equal(await page.locator('#selection-bar').isVisible(), false, `${what}: no select mode`);

      // The keyboard never reaches a control behind it.
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.querySelector('.app').contains(document.activeElement)), false,
          `${what}: Tab ${i + 1} stays out of the page behind`);
      }

      // A second right-click where a card lies opens no menu over the layer.
      const under = await card(page, layer.grid, first).boundingBox();
      await page.mouse.click(under.x + 20, under.y + 20, { button: 'right' });
      assert.equal(await ctxMenu(page).count(), 0, `${what}: second right-click`);
      assert.equal(await page.evaluate(() => document.querySelector('.view:not(.view--hidden)').id), viewBefore);
      await shot(page, `modal-${what.replace(/ /g, '-').toLowerCase()}`);

      // Escape closes it (select mode's chain: one step) and the page is live again.
      await page.keyboard.press('Escape');
      await page.locator(layer.overlay).waitFor({ state: 'hidden' });
      await page.click('#btn-app-menu-view');
      await page.locator('#app-menu-view-panel').waitFor();
      await page.click('#btn-app-menu-view');
      if (layer.select) {
        await page.keyboard.press('Escape');
        await page.locator('#selection-bar').waitFor({ state: 'hidden' });
      }
      if (layer.view) await go(page, 'gallery');
    }
    assert.ok(NAMES.every((name) => existsSync(join(dir, name))), 'the cancelled Delete removed nothing');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('opening a layer closes an open filter, rating or condition panel and a title-bar menu', async () => {
  const { page, close } = await openPage(host, { cards: NAMES.length });
  try {
    const PANELS = [
      ['Filter', 'photo-grid', '#btn-color-filter', '#color-filter'],
      ['Rating', 'photo-grid', '#btn-rating-filter', '#rating-panel'],
      ['File menu', 'photo-grid', '#btn-app-menu', '#app-menu-panel'],
      ['Reject conditions', 'reject-grid', '#btn-reject-cond', '#reject-cond-panel'],
    ];
    for (const [what, grid, button, panel] of PANELS) {
      if (grid === 'reject-grid') {
        await go(page, 'rejects');
        await waitForCards(page, '#reject-grid', NAMES);
      }
      await page.click(button);
      await page.locator(panel).waitFor();
      // A pencil clear of the panel; its click stops before the document.
      const pencil = await pencilClearOf(page, grid, panel);
      await pencil.click();
      await page.locator('#edit-overlay').waitFor();
      assert.equal(await page.locator(panel).isVisible(), false, `${what} panel closed`);
      await page.keyboard.press('Escape');
      await page.locator('#edit-overlay').waitFor({ state: 'hidden' });
    }
  } finally {
    await close();
  }
});

test('the context menu closes on presses that stop at their own control', async () => {
  const { page, close } = await openPage(host, { cards: NAMES.length });
  try {
    const PRESSES = [
      ['a star', (p) => card(p, 'photo-grid', 'm2.jpg').locator('.card__star').nth(2).click(), null],
      ['Filter', (p) => p.click('#btn-color-filter'), '#color-filter'],
      ['Rating', (p) => p.click('#btn-rating-filter'), '#rating-panel'],
      ['the File menu', (p) => p.click('#btn-app-menu'), '#app-menu-panel'],
      ['the pencil', (p) => card(p, 'photo-grid', 'm2.jpg').locator('.card__edit').click(), '#edit-overlay'],
    ];
    for (const [what, press, opened] of PRESSES) {
      await rightClick(page, 'photo-grid', 'm0.jpg');
      await press(page);
      await ctxMenu(page).waitFor({ state: 'detached', timeout: 2000 }).catch(() => {
        throw new Error(`the context menu stayed open after a press on ${what}`);
      });
      if (opened) await page.locator(opened).waitFor();
      if (opened === '#edit-overlay') await page.keyboard.press('Escape');
      else await page.click('#photo-status');
      if (opened) await page.locator(opened).waitFor({ state: 'hidden' });
    }
    // A press on the menu itself, off its items, keeps it.
    await rightClick(page, 'photo-grid', 'm0.jpg');
    const box = await ctxMenu(page).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + 1);
    assert.equal(await ctxMenu(page).count(), 1);
  } finally {
    await close();
  }
});

test('the focus stays in the tag dialog after a suggestion or a chip x, so Escape closes it', async () => {
  const { page, close } = await openPage(host, { cards: NAMES.length });
  try {
    const dialog = page.locator('#edit-overlay');
    const CLICKS = [
      ['a suggestion', (p) => p.locator('#edit-suggest .edit-suggest__item', { hasText: 'sea' })],
      ['a chip x', (p) => p.locator('#edit-chips .edit-chip', { hasText: 'sky' }).locator('.edit-chip__del')],
    ];
    for (const [what, target] of CLICKS) {
      await card(page, 'photo-grid', 'm0.jpg').locator('.card__edit').click();
      await dialog.waitFor();
      await target(page).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-input', `focus after ${what}`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden', timeout: 2000 }).catch(() => {
        throw new Error(`Escape did not close the tag dialog after ${what}`);
      });
    }
    // Escape is Cancel: the stored tags are as before.
    const [m0] = await host.invoke('search_files', { query: 'm0' });
    assert.deepEqual(m0.tags, ['sky']);
  } finally {
    await close();
  }
});

test('a reject condition toggled with Space keeps the focus', async () => {
  const { page, close } = await openPage(host, { cards: NAMES.length });
  try {
    await go(page, 'rejects');
    await waitForCards(page, '#reject-grid', NAMES);
    await page.click('#btn-reject-cond');
    const box = page.locator('#reject-cond-items input').last();
    await box.focus();
    const start = await box.isChecked();
    for (const want of [!start, start]) {
      await page.keyboard.press('Space');
      const focused = await page.evaluate(() => {
        const el = document.activeElement;
        return el && el.matches('#reject-cond-items input') ? el.checked : null;
      });
      assert.equal(focused, want, 'the focused box is a condition box in its new state');
    }
  } finally {
    await close();
  }
});
