// The tag edit dialog of one card and the tag picker of the selection bar,
// checked against the library's stored tags.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost } from './lib/harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

let host;
let ids;
before(async () => {
  host = await startHost();
  const now = Date.now();
  await makePhotoFolder(join(host.dirs.root, 'tags'), ['one.jpg', 'two.jpg', 'three.jpg'].map((name, i) => ({ name, mtime: now - i * 60000 })));
});
// Each test starts from an empty library and these photos with their tags.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, join(host.dirs.root, 'tags'));
  ids = new Map((await host.invoke('get_photos', { folderId: null })).map((p) => [p.filename, p.id]));
  await host.invoke('add_tags_to_files', { fileIds: [ids.get('one.jpg')], tags: ['alpha'] });
  await host.invoke('add_tags_to_files', { fileIds: [ids.get('two.jpg')], tags: ['beta', HOSTILE] });
});
after(async () => { await host?.stop(); });

const card = (page, n) => page.locator('#photo-grid > .card', { hasText: n });
const chips = (page) => page.locator('#edit-chips .edit-chip');
const suggestions = (page) => page.locator('#edit-suggest .edit-suggest__item');

async function manualTags(name) {
  const tags = await host.invoke('get_file_tags', { fileId: ids.get(name) });
  return tags.filter((t) => t.source === 0).map((t) => t.name).sort();
}

const openGrid = (opts) => openPage(host, { cards: ids.size, ...opts });

async function openEditor(page, name) {
  await card(page, name).locator('.card__edit').click();
  await page.locator('#edit-overlay').waitFor();
}

test('the tag dialog: chips, suggestions, typed names, Cancel and Save', async () => {
  const { page, close } = await openGrid();
  try {
    await openEditor(page, 'one.jpg');
    assert.equal(await page.locator('#preview-overlay').isVisible(), false, 'the pencil never previews');
    assert.deepEqual(await chips(page).locator('span').allTextContents(), ['alpha']);
    assert.deepEqual((await suggestions(page).allTextContents()).sort(), [`+ ${HOSTILE}`, '+ beta'].sort());
    assert.equal(await page.locator('#edit-overlay img').count(), 0, 'names are text');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'edit-input');

    // Blank input adds nothing; a padded name becomes one trimmed chip, once.
    const input = page.locator('#edit-input');
    for (const text of ['   ', '  gamma  ', 'gamma']) {
      await input.fill(text);
      await input.press('Enter');
      assert.equal(await input.inputValue(), '');
    }
    await suggestions(page).filter({ hasText: 'beta' }).click();
    await chips(page).filter({ hasText: 'alpha' }).locator('.edit-chip__del').click();
    assert.deepEqual(await chips(page).locator('span').allTextContents(), ['gamma', 'beta']);
    assert.ok((await suggestions(page).allTextContents()).includes('+ alpha'), 'a removed chip is suggested again');

    // Cancel sends nothing.
    await page.locator('#edit-cancel').click();
    await page.locator('#edit-overlay').waitFor({ state: 'hidden' });
    assert.deepEqual(await manualTags('one.jpg'), ['alpha']);

    // Save replaces the manual tags and redraws the card's tag line.
    await openEditor(page, 'one.jpg');
    await page.locator('#edit-input').fill('gamma');
    await page.locator('#edit-input').press('Enter');
    await suggestions(page).filter({ hasText: HOSTILE }).click();
    await chips(page).filter({ hasText: 'alpha' }).locator('.edit-chip__del').click();
    await page.locator('#edit-save').click();
    await page.locator('#edit-overlay').waitFor({ state: 'hidden' });
    await card(page, 'one.jpg').locator('.card__desc', { hasText: 'gamma' }).waitFor();
    assert.deepEqual(await manualTags('one.jpg'), [HOSTILE, 'gamma'].sort());
    assert.equal(await card(page, 'one.jpg').locator('img').count(), 1, 'only the thumbnail is an image');

    // Removing every chip and saving leaves no manual tag; the dialog says so.
    await openEditor(page, 'one.jpg');
    for (let n = await chips(page).count(); n > 0; n--) await chips(page).first().locator('.edit-chip__del').click();
    assert.equal(await page.locator('#edit-chips').textContent(), 'No tags yet');
    await page.locator('#edit-save').click();
    await card(page, 'one.jpg').locator('.card__desc').waitFor({ state: 'detached' });
    assert.deepEqual(await manualTags('one.jpg'), []);

    // A click on the backdrop cancels.
    await openEditor(page, 'two.jpg');
    await page.locator('#edit-overlay').click({ position: { x: 5, y: 300 } });
    await page.locator('#edit-overlay').waitFor({ state: 'hidden' });
  } finally {
    await close();
  }
});

test('when the stored tags cannot be read, the dialog offers no Save and shows why', async () => {
  const { page, close } = await openGrid();
  try {
    await page.route('**/invoke/get_file_tags', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'database is locked' }),
    }));
    await page.locator('#btn-select-mode').click();
    await openEditor(page, 'two.jpg');
    await page.locator('#edit-chips').getByText('database is locked').waitFor();
    assert.equal(await page.locator('#edit-save').isVisible(), false);
    assert.equal(await page.locator('#edit-input').isVisible(), false);
    assert.equal(await suggestions(page).count(), 0);
    assert.equal(await page.locator('#selection-bar').isVisible(), false, 'no bar under the dialog');
    await page.locator('#edit-cancel').click();
    await page.locator('#edit-overlay').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#selection-bar').isVisible(), true, 'the bars come back');
    assert.deepEqual(await manualTags('two.jpg'), [HOSTILE, 'beta'].sort(), 'nothing was replaced');

    // Once the tags can be read again the dialog is whole.
    await page.unroute('**/invoke/get_file_tags');
    await openEditor(page, 'two.jpg');
    await chips(page).first().waitFor();
    assert.equal(await page.locator('#edit-save').isVisible(), true);
    assert.equal(await page.locator('#edit-input').isVisible(), true);
    await page.locator('#edit-cancel').click();
  } finally {
    await close();
  }
});

test('the tag picker adds one tag to every selected photo', async () => {
  const { page, close } = await openGrid();
  try {
    await page.locator('#btn-select-mode').click();
    await card(page, 'two.jpg').click();
    await card(page, 'three.jpg').click();
    await page.locator('#btn-selection-tag').click();
    const picker = page.locator('#tagpick-overlay');
    await picker.waitFor();
    assert.equal(await page.locator('#selection-bar').isVisible(), false);
    const items = page.locator('#tagpick-list .tagpick-item');
    assert.ok((await items.allTextContents()).includes(HOSTILE));
    assert.equal(await page.locator('#tagpick-list img').count(), 0);

    // Case-insensitive, anywhere in the name.
    await page.locator('#tagpick-search').fill('ET');
    assert.deepEqual(await items.allTextContents(), ['beta']);
    await page.locator('#tagpick-search').fill('zzz');
    assert.equal(await page.locator('#tagpick-list').textContent(), 'No matching tags');
    await page.locator('#tagpick-search').fill('');

    // two.jpg already has beta: it is listed once there, and the hint counts both.
    await items.filter({ hasText: /^beta$/ }).click();
    await picker.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#selection-bar').isVisible(), true);
    await page.locator('.selection-toast', { hasText: '“beta” added to 2 photos' }).waitFor();
    await card(page, 'three.jpg').locator('.card__desc', { hasText: 'beta' }).waitFor();
    assert.equal((await card(page, 'two.jpg').locator('.card__desc').textContent()).split(', ').filter((x) => x === 'beta').length, 1);
    assert.deepEqual(await manualTags('three.jpg'), ['beta']);
    assert.equal(await page.locator('#selection-count').textContent(), '2 selected', 'the selection stays');

    // Cancel sends nothing.
    await page.locator('#btn-selection-tag').click();
    await page.locator('#tagpick-cancel').click();
    await picker.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#selection-bar').isVisible(), true);
  } finally {
    await close();
  }
});

test('the tag dialog and the tag picker in both themes and languages', async () => {
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en-US', 'zh-CN']) {
      const { page, close } = await openGrid({ theme, lang });
      try {
        await openEditor(page, 'two.jpg');
        await page.locator('#edit-input').fill('一个很长的标签名称 with a long English tail');
        await page.locator('#edit-input').press('Enter');
        await shot(page, `tag-dialog-${theme}-${lang}`);
        await page.locator('#edit-cancel').click();
        await page.keyboard.press('Control+a');
        await page.locator('#btn-selection-tag').click();
        await page.locator('#tagpick-overlay').waitFor();
        await shot(page, `tag-picker-${theme}-${lang}`);
        await page.locator('#tagpick-cancel').click();
      } finally {
        await close();
      }
    }
  }
});
