// The Tags view with a real AI engine (the small generated models): custom
// tags, AI tagging with its badge, Clear tags.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makeManyPhotos, makePhotoFolder, openPage, startHost } from './lib/harness.mjs';
import { serveModels, waitForEngine } from './lib/models.mjs';
import { alerts, go, shotAllLooks, until, waitForAlert, waitForCards } from './lib/views.mjs';
import { waitInPage } from './lib/wait.mjs';

let host;
let models;
const HOSTILE = '<b onmouseover=alert(1)>x</b>';

before(async () => {
  models = await serveModels();
  host = await startHost({ models: models.file });
  await makePhotoFolder(join(host.dirs.root, 'rgb'), [
    { name: 'red.png', color: '#ff0000' },
    { name: 'green.png', color: '#00ff00' },
    { name: 'blue.png', color: '#0000ff' },
  ]);
  // Enough photos for the tagging run to take a while.
  await makeManyPhotos(join(host.dirs.root, 'many'), 120, { distinct: true });
  await waitForEngine(host);
});
// Each test starts from an empty library and these photos embedded.
beforeEach(async () => {
  await host.reset();
  await host.invoke('add_folder', { path: join(host.dirs.root, 'rgb') });
  await host.invoke('add_folder', { path: join(host.dirs.root, 'many') });
  await until('every photo embedded',
    async () => (await host.invoke('get_photos', {})).every((p) => p.ai_processed >= 3), 120000);
});
after(async () => {
  await host?.stop();
  await models?.stop();
});

function tagItem(page, name) {
  return page.locator('.tags__item').filter({ has: page.locator('.tags__name').getByText(name, { exact: true }) });
}

/** Records every text the tagging badge's count shows while it is visible. */
function watchBadge(page) {
  return page.evaluate(() => {
    window.__badge = [];
    const badge = document.querySelector('#tagging-badge');
    const note = () => window.__badge.push(badge.hidden ? 'hidden' : document.querySelector('#tagging-count').textContent);
    new MutationObserver(note).observe(badge, { attributes: true, childList: true, subtree: true, characterData: true });
  });
}

test('custom tags, AI tagging with its badge, tags on the cards', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    await go(page, 'tags');
    await page.getByText('No tags defined — add a tag, then click “AI Tagging” to start').waitFor();

    const seen = alerts(host).length;
    await page.fill('#tag-input', '   ');
    await page.click('#btn-add-tag');
    await waitForAlert(host, 'Please enter a tag name', { after: seen });

    await page.fill('#tag-threshold', '0.7');
    await page.fill('#tag-input', 'a');
    await page.press('#tag-input', 'Enter');
    await waitForAlert(host, 'threshold must be in [0.01, 0.5]', { after: seen });
    assert.equal(await page.inputValue('#tag-input'), 'a');

    await page.fill('#tag-threshold', '0.01');
    await page.press('#tag-input', 'Enter');
    const item = tagItem(page, 'a');
    await item.locator('.tags__meta', { hasText: 'Threshold: 0.01 · 0 photos' }).waitFor();
    assert.equal(await page.inputValue('#tag-input'), '');
    // An empty threshold sends 0.06; a back-end name shows as text.
    await page.fill('#tag-threshold', '');
    await page.fill('#tag-input', HOSTILE);
    await page.click('#btn-add-tag');
    await page.locator('.tags__name', { hasText: HOSTILE }).waitFor();
    await tagItem(page, HOSTILE).getByText('Threshold: 0.06 · 0 photos').waitFor();
    assert.equal(await page.locator('.tags__list b').count(), 0);

    await page.click('#btn-run-tagging');
    await page.locator('#tagging-status', { hasText: 'Check at least one tag first' }).waitFor();

    await watchBadge(page);
    await item.locator('.tags__check').check();
    await page.click('#btn-run-tagging');
    await page.locator('#tagging-status', { hasText: 'photos queued for AI tagging' }).waitFor({ timeout: 30000 });
    // The badge counts down and goes away once the queue is empty.
    await waitInPage(page, 'the tagging badge hidden', () => window.__badge.includes('hidden'), null, { timeout: 60000 });
    await page.locator('#tagging-badge').waitFor({ state: 'hidden' });
    const shown = await page.evaluate(() => window.__badge.filter((s) => s !== 'hidden').map((s) => parseInt(s, 10)));
    assert.ok(shown.length > 0, 'the badge was shown');
    for (let i = 1; i < shown.length; i++) assert.ok(shown[i] <= shown[i - 1], `counts down: ${shown}`);
    // The list is drawn again with the new count; the card shows the tag.
    await item.locator('.tags__meta', { hasText: /· [1-9]\d* photos/ }).waitFor();
    await go(page, 'photos');
    await page.fill('#search-input', 'green');
    await waitForCards(page, '#photo-grid', ['green.png']);
    await page.locator('#photo-grid .card .card__desc', { hasText: 'a' }).waitFor();
    await page.fill('#search-input', '');

    // Ticks survive leaving the view; removing a tag drops it and its links.
    await go(page, 'tags');
    assert.equal(await item.locator('.tags__check').isChecked(), true);
    await tagItem(page, HOSTILE).getByText('Remove').click();
    await tagItem(page, HOSTILE).waitFor({ state: 'detached' });

    await shotAllLooks(page, 'tags', (p) => go(p, 'tags').then(() => p.locator('.tags__item').first().waitFor()));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('Clear tags after the confirmation; ticks of cleared tags are gone', async () => {
  await host.invoke('add_custom_tag', { name: 'a', threshold: 0.01 });
  const { page, close } = await openPage(host);
  try {
    await go(page, 'tags');
    const item = tagItem(page, 'a');
    await item.locator('.tags__check').check();

    await page.click('#btn-clear-tags');
    await page.locator('#confirm-overlay').waitFor();
    await page.locator('#confirm-text', { hasText: 'This will delete every tag definition' }).waitFor();
    await page.click('#confirm-cancel');
    await page.locator('#confirm-overlay').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.tags__item').count(), 1);

    await page.click('#btn-clear-tags');
    await page.click('#confirm-ok');
    await page.getByText('No tags defined — add a tag, then click “AI Tagging” to start').waitFor();
    assert.deepEqual(await host.invoke('search', { query: 'a', mode: 'tag' }), []);

    // A new tag: "AI Tagging" asks for a tick instead of queuing photos for a cleared tag.
    await page.fill('#tag-threshold', '0.01');
    await page.fill('#tag-input', 'b');
    await page.click('#btn-add-tag');
    await tagItem(page, 'b').waitFor();
    await page.click('#btn-run-tagging');
    await page.locator('#tagging-status', { hasText: 'Check at least one tag first' }).waitFor();

    // A tag removed elsewhere loses its tick at the next render.
    await tagItem(page, 'b').locator('.tags__check').check();
    const [b] = await host.invoke('get_custom_tags');
    await host.invoke('delete_custom_tag', { id: b.id });
    await host.invoke('add_custom_tag', { name: 'c', threshold: 0.01 });
    await go(page, 'folders');
    await go(page, 'tags');
    await tagItem(page, 'c').waitFor();
    await page.click('#btn-run-tagging');
    await page.locator('#tagging-status', { hasText: 'Check at least one tag first' }).waitFor();
  } finally {
    await close();
  }
});
