// The Photos view's searches: by file name, by meaning and by tag, with the
// debounce, the "not ready" state, stale answers and reloads under a query.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { makePhotoFolder, openPage, shot, startHost, trackInvokes } from './lib/harness.mjs';
import { serveModels, waitForEngine } from './lib/models.mjs';
import { go, shotAllLooks, waitForAlert, waitForCards } from './lib/views.mjs';
import { painted, settle, until, waitInPage } from './lib/wait.mjs';

const RGB = [
  { name: 'red.png', color: '#ff0000' },
  { name: 'green.png', color: '#00ff00' },
  { name: 'blue.png', color: '#0000ff' },
];

let plain; // no AI engine
let ai; // the generated models, loaded
let models;
let photosDir;

// Every photo of the library embedded, `n` of them.
function embedded(host, n) {
  return until(`${n} photos embedded`, async () => {
    const photos = await host.invoke('get_photos', {});
    return photos.length === n && photos.every((p) => p.ai_processed >= 3);
  }, 60000);
}

before(async () => {
  models = await serveModels();
  [plain, ai] = await Promise.all([startHost(), startHost({ models: models.file })]);
  for (const host of [plain, ai]) await makePhotoFolder(join(host.dirs.root, 'rgb'), RGB);
  photosDir = join(ai.dirs.root, 'rgb');
  await waitForEngine(ai);
});
// Each test starts from empty libraries and these photos (without the one a
// test adds), embedded and tagged on the host with the engine.
beforeEach(async () => {
  for (const host of [plain, ai]) {
    await host.reset();
    rmSync(join(host.dirs.root, 'rgb', 'red-two.png'), { force: true });
    await host.invoke('add_folder', { path: join(host.dirs.root, 'rgb') });
  }
  await embedded(ai, 3);
  await ai.invoke('add_custom_tag', { name: 'a', threshold: 0.01 });
  await ai.invoke('run_ai_tagging', {});
  await until('two photos tagged "unknown"',
    async () => (await ai.invoke('search', { query: 'unknown', mode: 'tag' })).length === 2);
});
after(async () => {
  await Promise.all([plain?.stop(), ai?.stop()]);
  await models?.stop();
});

test('without an engine, a semantic search empties the grid under the reason, in either language', async () => {
  const LOOKS = [
    ['en-US', 'dark', 'AI not ready for semantic search'],
    ['zh-CN', 'light', 'AI 尚未就绪，无法语义搜索'],
  ];
  for (const [lang, theme, reason] of LOOKS) {
    const { page, close } = await openPage(plain, { lang, theme });
    try {
      await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
      await page.fill('#semantic-search-input', 'sunset');
      await page.locator('#photo-status', { hasText: reason }).waitFor();
      assert.equal(await page.textContent('#photo-grid > .empty'), reason);
      await shot(page, `search-not-ready-${lang}-${theme}`);
      // Back from a language switch, the grid and the status line give the reason in the new language.
      const other = LOOKS.find(([l]) => l !== lang);
      await go(page, 'settings');
      await page.click(`#lang-options [data-lang="${other[0]}"]`);
      await waitInPage(page, `the page relabelled in ${other[0]}`, (l) => document.documentElement.lang === l, other[0]);
      await page.click('#btn-app-menu-view');
      await page.click('#app-menu-view-gallery');
      await page.locator('#photo-status', { hasText: other[2] }).waitFor();
      assert.equal(await page.textContent('#photo-grid > .empty'), other[2]);
    } finally {
      await close();
    }
  }
  await plain.invoke('set_setting', { key: 'language', value: 'en-US' });
});

test('without an engine: "not ready" for semantic search; a tag is added all the same', async () => {
  const { page, close } = await openPage(plain);
  try {
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
    await page.fill('#semantic-search-input', 'sunset');
    await page.locator('#photo-status', { hasText: 'AI not ready for semantic search' }).waitFor();
    assert.equal(await page.locator('#photo-grid .card').count(), 0);
    // Emptying the box brings the library back.
    await page.fill('#semantic-search-input', '  ');
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));

    await go(page, 'tags');
    await page.fill('#tag-input', 'sky');
    await page.click('#btn-add-tag');
    // Adding a tag needs no model: it is listed at once.
    await page.locator('#tag-list', { hasText: 'sky' }).waitFor();
    assert.equal(await page.locator('#tag-input').inputValue(), '');
  } finally {
    await close();
  }
});

test('name search with one call per burst of typing; the right box wins', async () => {
  const { page, close } = await openPage(plain);
  try {
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
    const calls = await trackInvokes(page, 'search_files');
    // The keystrokes are timed in the page, so a loaded machine cannot stretch
    // the gaps between them past the debounce.
    await page.focus('#search-input');
    await page.evaluate(() => new Promise((done) => {
      const box = document.getElementById('search-input');
      const keys = [...'gre'];
      (function next() {
        box.value += keys.shift();
        box.dispatchEvent(new Event('input', { bubbles: true }));
        if (keys.length) setTimeout(next, 40); else done();
      })();
    }));
    await waitForCards(page, '#photo-grid', ['green.png']);
    assert.deepEqual(JSON.parse(calls.bodies[0]), { query: 'gre' });

    // Text in both boxes: only the right box's search runs (tag search here).
    // Its answer, debounced after the burst's, also tells that the burst
    // made no second name search.
    const tagCalls = await trackInvokes(page, 'search');
    await page.selectOption('#search-mode', 'tag');
    await page.fill('#semantic-search-input', 'nothing-has-this');
    await page.locator('#photo-grid').getByText('No photos — add a folder or try searching').waitFor();
    assert.equal(tagCalls.total, 1);
    assert.equal(calls.total, 1, 'one name search for the burst');
    // Emptying the right box runs the name search again.
    await page.fill('#semantic-search-input', '');
    await waitForCards(page, '#photo-grid', ['green.png']);
    assert.equal(calls.total, 2);
  } finally {
    await close();
  }
});

test('semantic and tag search over the embedded photos', async () => {
  const { page, close } = await openPage(ai);
  try {
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
    await page.fill('#semantic-search-input', 'a');
    await waitForCards(page, '#photo-grid', ['green.png', 'red.png', 'blue.png'], { ordered: true });
    assert.equal(await page.evaluate(() => document.querySelector('#view-photos').scrollTop), 0);
    await page.selectOption('#search-mode', 'tag');
    await waitForCards(page, '#photo-grid', ['green.png']);
    await page.fill('#semantic-search-input', 'unk');
    await waitForCards(page, '#photo-grid', ['red.png', 'blue.png']);
    await page.selectOption('#search-mode', 'semantic');
    await shotAllLooks(page, 'search', async (p) => {
      await p.fill('#semantic-search-input', 'a');
      await waitForCards(p, '#photo-grid', ['green.png', 'red.png', 'blue.png'], { ordered: true });
      // The name row and the tags line, each at its natural height, fit the
      // meta area in either language's fonts.
      const spill = await p.evaluate(() => [...document.querySelectorAll('#photo-grid .card__meta')].map((meta) => {
        const style = getComputedStyle(meta);
        let need = parseFloat(style.rowGap) * (meta.children.length - 1);
        for (const line of [...meta.children]) {
          const free = line.cloneNode(true);
          free.style.cssText = 'position: absolute; visibility: hidden; left: 0; right: 0';
          meta.append(free);
          need += free.getBoundingClientRect().height;
          free.remove();
        }
        return need - (meta.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom));
      }));
      assert.ok(spill.every((px) => px <= 0.5), `the lines need ${spill} px more than the meta area has`);
    });
  } finally {
    await close();
  }
});

test('an answer overtaken by a newer search is dropped', async () => {
  const { page, close } = await openPage(ai);
  try {
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
    // The first search is held until the second has been painted.
    let first = true;
    let release;
    const held = new Promise((r) => { release = r; });
    let asked;
    const reached = new Promise((r) => { asked = r; });
    let answered;
    const delivered = new Promise((r) => { answered = r; });
    await page.route('**/invoke/search', async (route) => {
      const mine = first;
      first = false;
      if (mine) asked();
      const response = await route.fetch();
      if (mine) await held;
      await route.fulfill({ response });
      if (mine) answered();
    });
    try {
      await page.fill('#semantic-search-input', 'a'); // semantic: all three, answered last
      await reached;
      await page.selectOption('#search-mode', 'tag'); // the tag "a": green only
      await waitForCards(page, '#photo-grid', ['green.png']);
      release();
      await delivered;
      await settle(page);
      await waitForCards(page, '#photo-grid', ['green.png'], { timeout: 100 });
    } finally {
      release();
    }
  } finally {
    await close();
  }
});

test('a library load answered after a newer name search does not replace it', async () => {
  const { page, close } = await openPage(plain);
  let release = () => {};
  try {
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
    const held = new Promise((r) => { release = r; });
    let asked;
    const reached = new Promise((r) => { asked = r; });
    let answered;
    const delivered = new Promise((r) => { answered = r; });
    await page.route('**/invoke/get_photos', async (route) => {
      asked();
      const response = await route.fetch();
      await held;
      await route.fulfill({ response });
      answered();
    });
    await page.locator('#nav-photos').click(); // a library load, held
    await reached;
    await page.fill('#search-input', 'red');
    await waitForCards(page, '#photo-grid', ['red.png']);
    release();
    await delivered;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await waitForCards(page, '#photo-grid', ['red.png'], { timeout: 100 });
    assert.equal(await page.inputValue('#search-input'), 'red');
    assert.equal(await page.locator('#photo-status').textContent(), '1 photo');
  } finally {
    release();
    await close();
  }
});

test('a rescan while a search is shown runs the search again', async () => {
  const { page, close } = await openPage(ai);
  try {
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
    await page.fill('#search-input', 'red');
    await waitForCards(page, '#photo-grid', ['red.png']);
    await makePhotoFolder(photosDir, [{ name: 'red-two.png', color: '#ee1111' }]);
    await waitForCards(page, '#photo-grid', ['red.png', 'red-two.png'], { timeout: 20000 });
    assert.equal(await page.inputValue('#search-input'), 'red');
    // A scan-complete without changes gives the same result, not the library.
    const reruns = await trackInvokes(page, 'search_files');
    await ai.emit('scan-complete', []);
    await until('the search run again', () => reruns.total > 0 && reruns.current === 0);
    await painted(page);
    await waitForCards(page, '#photo-grid', ['red.png', 'red-two.png'], { timeout: 100 });
  } finally {
    await close();
  }
});

test('a view switch that clears the filters shows the search result unfiltered', async () => {
  const [green] = (await ai.invoke('search_files', { query: 'green' }));
  await ai.invoke('toggle_color_tag', { fileIds: [green.id], color: 'red' });
  const { page, close } = await openPage(ai);
  try {
    await page.fill('#search-input', '.png');
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
    await page.click('#btn-color-filter');
    await page.locator('#color-filter-dots .color-dot').first().click();
    await waitForCards(page, '#photo-grid', ['green.png']);
    await go(page, 'rejects');
    await go(page, 'gallery');
    await waitForCards(page, '#photo-grid', RGB.map((f) => f.name));
  } finally {
    await close();
    await ai.invoke('toggle_color_tag', { fileIds: [green.id], color: 'red' });
  }
});

test('semantic and tag searches keep to the folder scope', async () => {
  // A second library folder whose photos every one of these searches finds.
  const elsewhere = join(ai.dirs.root, 'elsewhere');
  await makePhotoFolder(elsewhere, [{ name: 'red far.jpg', color: '#ff0000' }, { name: 'green far.jpg', color: '#00ff00' }]);
  await ai.invoke('add_folder', { path: elsewhere });
  await embedded(ai, (await ai.invoke('get_photos', {})).length);
  const far = (await ai.invoke('get_photos', {})).filter((p) => p.path.startsWith(`${elsewhere}/`));
  await ai.invoke('add_tags_to_files', { fileIds: far.map((p) => p.id), tags: ['a'] });
  const inScope = (list) => list.filter((p) => p.path.startsWith(`${photosDir}/`)).map((p) => p.filename);
  const { page, close } = await openPage(ai);
  try {
    await page.click('#btn-panel-tree');
    await page.locator(`.sidepanel__item--tree[title="${photosDir}"]`).click();
    await waitForCards(page, '#photo-grid', inScope(await ai.invoke('get_photos', {})));
    const searches = await trackInvokes(page, 'search');
    for (const [mode, query] of [['semantic', 'a'], ['tag', 'a'], ['semantic', 'green']]) {
      const answer = await ai.invoke('search', { query, mode });
      assert.ok(answer.some((p) => p.path.startsWith(`${elsewhere}/`)), `${mode} "${query}" finds photos elsewhere`);
      const want = inScope(answer);
      assert.ok(want.length > 0, `${mode} "${query}" finds photos in the scope`);
      await page.selectOption('#search-mode', mode);
      await page.fill('#semantic-search-input', query);
      await until(`the ${mode} search "${query}" answered`, () => searches.current === 0
        && searches.bodies.some((b) => b === JSON.stringify({ query, mode })));
      await painted(page);
      await waitForCards(page, '#photo-grid', want);
    }
  } finally {
    await close();
    await ai.invoke('remove_folder', { id: far[0].folder_id });
  }
});
