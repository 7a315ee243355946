// The Rejects view: conditions, the analysis with its badge, the reload on
// completion, a failed analysis, and an import reaching the view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makePhotoFolder, openPage, startHost, stubFolderDialog, trackInvokes } from './lib/harness.mjs';
import { failCommand, go, shotAllLooks, waitForCards } from './lib/views.mjs';

let host;
before(async () => { host = await startHost(); });
after(async () => { await host?.stop(); });

const LIBRARY = [
  { name: 'white.jpg', color: '#ffffff' },
  { name: 'black.jpg', color: '#000000' },
  { name: 'grey.jpg', color: '#808080' },
  { name: 'marked.jpg', color: '#707070' },
];

async function condition(page, label, on) {
  if (await page.isHidden('#reject-cond-panel')) await page.click('#btn-reject-cond');
  const box = page.locator('.reject-cond__item', { hasText: label }).locator('input');
  if (on) await box.check(); else await box.uncheck();
}

test('conditions, analysis progress and the reload on completion', async () => {
  const dir = join(host.dirs.root, 'exposure');
  await makePhotoFolder(dir, LIBRARY);
  await host.invoke('add_folder', { path: dir });
  const [marked] = await host.invoke('search_files', { query: 'marked' });
  await host.invoke('toggle_color_tag', { fileIds: [marked.id], color: 'reject' });

  const { page, errors, close } = await openPage(host);
  try {
    const analyses = await trackInvokes(page, 'compute_reject_metrics');
    await go(page, 'rejects');
    // The analysis runs on entry and the grid follows its completion.
    await waitForCards(page, '#reject-grid', ['white.jpg', 'black.jpg', 'marked.jpg']);
    await page.locator('#reject-status', { hasText: '3 photos' }).waitFor();
    // The start-up warm-up may have asked already on a slow machine.
    const asked = analyses.total;
    assert.ok(asked <= 1, `asked ${asked} times`);
    assert.ok(await page.locator('#btn-reject-cond.searchbar__filter--active').count());

    await condition(page, 'Underexposed', false);
    await waitForCards(page, '#reject-grid', ['white.jpg', 'marked.jpg']);
    await condition(page, 'Marked as reject', false);
    await condition(page, 'Eyes closed', false);
    await waitForCards(page, '#reject-grid', ['white.jpg']);
    await condition(page, 'Overexposed', false);
    // "Blurry" alone matches nothing.
    await page.locator('#reject-grid').getByText('No photos match the filters').waitFor();
    // A click outside closes the panel; Clear shows every photo.
    await page.mouse.click(600, 500);
    await page.locator('#reject-cond-panel').waitFor({ state: 'hidden' });
    await page.click('#btn-reject-cond');
    await page.click('#btn-reject-cond-clear');
    await waitForCards(page, '#reject-grid', LIBRARY.map((f) => f.name));
    assert.equal(await page.locator('#btn-reject-cond.searchbar__filter--active').count(), 0);
    assert.equal(await page.isVisible('#reject-cond-panel'), true);
    for (const label of ['Blurry', 'Underexposed', 'Overexposed', 'Eyes closed', 'Marked as reject']) {
      await condition(page, label, true);
    }
    await waitForCards(page, '#reject-grid', ['white.jpg', 'black.jpg', 'marked.jpg']);
    await page.mouse.click(600, 500);

    // Entering again without a scan asks for no analysis; after one it does.
    await go(page, 'gallery');
    await go(page, 'rejects');
    await page.waitForTimeout(300);
    assert.equal(analyses.total, asked);
    await host.emit('scan-complete', []);
    await page.waitForTimeout(500);
    await go(page, 'gallery');
    await go(page, 'rejects');
    for (let i = 0; i < 50 && analyses.total < asked + 1; i++) await page.waitForTimeout(100);
    assert.equal(analyses.total, asked + 1);
    await page.waitForTimeout(800);

    // The badge follows the progress events and goes on completion, which reloads the view.
    await host.emit('reject-analysis-progress', { done: 0, total: 0 });
    await page.waitForTimeout(300);
    assert.equal(await page.isHidden('#reject-badge'), true);
    await host.emit('reject-analysis-progress', { done: 20, total: 80 });
    await page.locator('#reject-badge').waitFor();
    assert.equal(await page.textContent('#reject-count'), '20/80');
    assert.equal(await page.evaluate(() => document.querySelector('#reject-fill').style.width), '25%');
    await page.locator('#reject-status', { hasText: 'Analyzing Parameters… 20/80' }).waitFor();
    const loads = await trackInvokes(page, 'get_photos');
    await host.emit('reject-analysis-complete', {});
    await page.locator('#reject-badge').waitFor({ state: 'hidden' });
    await page.locator('#reject-status', { hasText: '3 photos' }).waitFor();
    assert.ok(loads.total >= 1);
    await shotAllLooks(page, 'rejects', async (p) => {
      await go(p, 'rejects');
      await waitForCards(p, '#reject-grid', ['white.jpg', 'black.jpg', 'marked.jpg']);
      await p.waitForTimeout(800);
      await host.emit('reject-analysis-progress', { done: 20, total: 80 });
      await p.locator('#reject-badge').waitFor();
    });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a failed analysis takes its badge down', async () => {
  const { page, close } = await openPage(host);
  try {
    await failCommand(page, 'compute_reject_metrics', 'database is locked', {
      before: async () => {
        await host.emit('reject-analysis-progress', { done: 20, total: 40 });
        await page.locator('#reject-badge').waitFor();
      },
    });
    await go(page, 'rejects');
    await page.locator('#reject-badge').waitFor({ state: 'hidden' });
    await page.locator('#reject-status', { hasText: '3 photos' }).waitFor();
  } finally {
    await close();
    for (const folder of await host.invoke('get_folders')) await host.invoke('remove_folder', { id: folder.id });
  }
});

test('an imported folder reaches the Rejects view and the lens filter', async () => {
  const dir = join(host.dirs.root, 'imported');
  await makePhotoFolder(dir, [
    { name: 'bright.jpg', color: '#ffffff', lens: 'Test Lens 50mm', focal: 50 },
    { name: 'normal.jpg', color: '#808080' },
  ]);
  const { page, close } = await openPage(host);
  try {
    // The analysis and the lens list have run on the empty library.
    await go(page, 'rejects');
    await page.locator('#reject-grid').getByText('No photos match the filters').waitFor();
    await page.waitForTimeout(500);
    await go(page, 'gallery');
    await page.click('#btn-color-filter');
    await page.getByText('No lens info in the library').waitFor();
    await page.click('#btn-color-filter');

    await stubFolderDialog(page, dir);
    await go(page, 'folders');
    await page.click('#btn-add-folder');
    await page.locator('.folder-item__path', { hasText: 'imported' }).waitFor();

    await go(page, 'photos');
    await waitForCards(page, '#photo-grid', ['bright.jpg', 'normal.jpg']);
    await page.click('#btn-color-filter');
    await page.locator('.filter-lens__item', { hasText: 'Test Lens 50mm' }).waitFor();
    await page.click('#btn-color-filter');
    await go(page, 'rejects');
    await waitForCards(page, '#reject-grid', ['bright.jpg']);
  } finally {
    await close();
  }
});
