// The Rejects view: conditions, the analysis with its badge, the reload on
// completion, a failed analysis, and an import reaching the view.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makePhotoFolder, openPage, startHost, stubFolderDialog, trackInvokes } from './lib/harness.mjs';
import { failCommand, go, shotAllLooks, until, waitForCards } from './lib/views.mjs';

let host;
before(async () => { host = await startHost(); });
// Each test starts from an empty library, so a failed one leaves nothing to the next.
beforeEach(() => host.reset());
after(async () => { await host?.stop(); });

const LIBRARY = [
  { name: 'white.jpg', color: '#ffffff' },
  { name: 'black.jpg', color: '#000000' },
  { name: 'grey.jpg', color: '#808080' },
  { name: 'marked.jpg', color: '#707070' },
];

// The library above, marked.jpg marked as a reject by hand.
async function addLibrary() {
  const dir = join(host.dirs.root, 'exposure');
  await makePhotoFolder(dir, LIBRARY);
  await host.invoke('add_folder', { path: dir });
  const [marked] = await host.invoke('search_files', { query: 'marked' });
  await host.invoke('toggle_color_tag', { fileIds: [marked.id], color: 'reject' });
}

async function condition(page, label, on) {
  if (await page.isHidden('#reject-cond-panel')) await page.click('#btn-reject-cond');
  const box = page.locator('.reject-cond__item', { hasText: label }).locator('input');
  if (on) await box.check(); else await box.uncheck();
}

test('conditions, analysis progress and the reload on completion', async () => {
  await addLibrary();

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
    // Entry asks for the grid's list in the same step as for an analysis, so
    // once that list is answered an analysis would have been asked for.
    const loads = await trackInvokes(page, 'get_photos');
    const enter = async (view) => {
      const before = loads.total;
      await go(page, view);
      await until(`the ${view} list answered`, () => loads.total > before && loads.current === 0);
    };
    await enter('gallery');
    await enter('rejects');
    assert.equal(analyses.total, asked);
    // The scan's handling ends with a new folder list.
    const folderLists = await trackInvokes(page, 'get_folders');
    await host.emit('scan-complete', []);
    await until('the folder list after the scan', () => folderLists.total > 0 && folderLists.current === 0);
    await enter('gallery');
    await enter('rejects');
    await until('the analysis after the scan answered', () => analyses.total > asked && analyses.current === 0);
    assert.equal(analyses.total, asked + 1);

    // The badge follows the progress events and goes on completion, which
    // reloads the view. An empty progress shows no badge: the badge's first
    // showing is with the progress that follows.
    await page.evaluate(() => {
      const badge = document.getElementById('reject-badge');
      window.__badgeShown = [];
      new MutationObserver(() => {
        const text = document.getElementById('reject-count').textContent;
        if (!badge.hidden && window.__badgeShown.at(-1) !== text) window.__badgeShown.push(text);
      }).observe(badge, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    await host.emit('reject-analysis-progress', { done: 0, total: 0 });
    await host.emit('reject-analysis-progress', { done: 20, total: 80 });
    await page.locator('#reject-badge').waitFor();
    assert.deepEqual(await page.evaluate(() => window.__badgeShown), ['20/80']);
    assert.equal(await page.textContent('#reject-count'), '20/80');
    assert.equal(await page.evaluate(() => document.querySelector('#reject-fill').style.width), '25%');
    await page.locator('#reject-status', { hasText: 'Analyzing Parameters… 20/80' }).waitFor();
    // A repaint of the list while the analysis runs keeps its progress in the line.
    await condition(page, 'Underexposed', false);
    await waitForCards(page, '#reject-grid', ['white.jpg', 'marked.jpg']);
    assert.equal(await page.textContent('#reject-status'), 'Analyzing Parameters… 20/80');
    await condition(page, 'Underexposed', true);
    await waitForCards(page, '#reject-grid', ['white.jpg', 'black.jpg', 'marked.jpg']);
    await page.mouse.click(600, 500);
    const reloadsBefore = loads.total;
    await host.emit('reject-analysis-complete', {});
    await page.locator('#reject-badge').waitFor({ state: 'hidden' });
    await page.locator('#reject-status', { hasText: '3 photos' }).waitFor();
    assert.ok(loads.total > reloadsBefore);
    // Each reload's analysis (on entry, or the warm-up's seconds after
    // start) has answered before the badge is shown.
    let atLoad = analyses.total;
    page.on('load', () => { atLoad = analyses.total; });
    await shotAllLooks(page, 'rejects', async (p) => {
      await go(p, 'rejects');
      await waitForCards(p, '#reject-grid', ['white.jpg', 'black.jpg', 'marked.jpg']);
      await until('the analysis answered', () => analyses.total > atLoad && analyses.current === 0);
      await host.emit('reject-analysis-progress', { done: 20, total: 80 });
      await p.locator('#reject-badge').waitFor();
    });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a failed analysis takes its badge down', async () => {
  // Analysed once: the failed analysis leaves the three rejects found then.
  await addLibrary();
  await host.invoke('compute_reject_metrics');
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
    const analyses = await trackInvokes(page, 'compute_reject_metrics');
    await go(page, 'rejects');
    await page.locator('#reject-grid').getByText('No photos match the filters').waitFor();
    await until('the analysis answered', () => analyses.current === 0);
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
