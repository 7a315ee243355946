// The list is the library at every moment: the library arrives as a first
// page and then the rest, and what the user does meanwhile (Ctrl+A, a batch
// rating, a filter, a reload, the Rejects view scrolled deep) acts on and
// shows the whole list. The rest of a list is held back by the test, so the
// window in which the page has only its first page is as long as needed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { bigLibraryHost } from './lib/biglib.mjs';
import { openPage, shot } from './lib/harness.mjs';
import { until, waitInPage } from './lib/wait.mjs';

const N = 3000;
let host;
let cleanup = () => {};
// Grid order (newest first: IMG_003000 first); 60 red photos spread over
// the list, and 150 marked as reject.
let order = [];
const RED = (i) => i % 50 === 25;
const REJECT = (i) => i % 20 === 7;

before(async () => {
  ({ host, cleanup } = await bigLibraryHost(N));
  order = await host.invoke('get_photos', { folderId: null });
  assert.equal(order.length, N);
  await host.invoke('toggle_color_tag', { fileIds: order.filter((_, i) => RED(i)).map((p) => p.id), color: 'red' });
  await host.invoke('toggle_color_tag', { fileIds: order.filter((_, i) => REJECT(i)).map((p) => p.id), color: 'reject' });
});
after(async () => {
  await host?.stop();
  cleanup();
});

// Holds every get_photos call for the rest of a list (it has an offset)
// until release(), with `first` the first page's as well until
// releaseFirst(); `held()` is how many wait now.
async function holdRest(page, { first = false } = {}) {
  const waiting = [];
  const firsts = [];
  let holding = true;
  await page.route('**/invoke/get_photos', async (route) => {
    const args = JSON.parse(route.request().postData() || '{}');
    if (first && !args.offset) await new Promise((r) => firsts.push(r));
    if (holding && args.offset) await new Promise((r) => waiting.push(r));
    try {
      await route.fulfill({ response: await route.fetch() });
    } catch {
      await route.abort().catch(() => {});
    }
  });
  return {
    held: () => waiting.length,
    heldFirst: () => firsts.length,
    releaseFirst: () => {
      first = false;
      for (const r of firsts.splice(0)) r();
    },
    hold: () => { holding = true; },
    release: () => {
      holding = false;
      for (const r of waiting.splice(0)) r();
    },
  };
}

async function storeRatings() {
  const all = await host.invoke('get_photos', { folderId: null });
  const counts = new Map();
  for (const p of all) counts.set(p.rating || 0, (counts.get(p.rating || 0) || 0) + 1);
  return counts;
}

async function rateAll(page, stars) {
  await page.locator('#btn-selection-rate').click();
  await page.locator('.rate-picker__star').nth(stars - 1).click();
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Runs in the page: the name of the first card wholly below the top of the
// view, as the grid keeps its place by it.
function firstShown(viewId) {
  const view = document.getElementById(viewId);
  const top = view.getBoundingClientRect().top - 0.5;
  const card = [...view.querySelectorAll('.grid > .card')].find((c) => c.getBoundingClientRect().top >= top);
  return card ? card.querySelector('.card__meta-name').textContent : null;
}

// Runs in the page: the names of the cards in the first row wholly below
// the top of the view.
function firstRow(viewId) {
  const view = document.getElementById(viewId);
  const top = view.getBoundingClientRect().top - 0.5;
  const cards = [...view.querySelectorAll('.grid > .card')];
  const first = cards.find((c) => c.getBoundingClientRect().top >= top);
  if (!first) return [];
  const rowTop = first.getBoundingClientRect().top;
  return cards.filter((c) => Math.abs(c.getBoundingClientRect().top - rowTop) < 1)
    .map((c) => c.querySelector('.card__meta-name').textContent);
}

const frames = (page) => page.evaluate(() => new Promise((done) =>
  requestAnimationFrame(() => requestAnimationFrame(done))));

test('Ctrl+A as soon as the first cards show selects every photo, and a rating rates them all', async () => {
  await host.invoke('set_rating_files', { fileIds: order.map((p) => p.id), rating: 0 });
  const { page, close } = await openPage(host, { cards: 0 });
  try {
    const rest = await holdRest(page);
    await page.reload();
    await page.locator('#photo-grid > .card').first().waitFor();
    await until('the rest asked for', () => rest.held() >= 1);
    // Neither "0 photos" nor a count of the first page.
    assert.equal(await text(page, 'photo-status'), 'Loading photos…');
    await page.keyboard.press('Control+A');
    assert.equal(await text(page, 'selection-count'), 'Selecting every photo…');
    assert.ok(await page.locator('#btn-selection-rate').isDisabled(), 'no action while the list arrives');
    rest.release();
    await waitInPage(page, 'every photo selected', (n) =>
      document.getElementById('selection-count').textContent === `${n} selected`, N);
    assert.equal(await text(page, 'photo-status'), `${N} photos`);
    await shot(page, 'wholelist-ctrl-a');
    await rateAll(page, 5);
    await until('every photo rated 5 in the store', async () => (await storeRatings()).get(5) === N);
  } finally {
    await close();
  }
});

test('a batch rating right after a reload acts on the whole list, and the reload keeps the selection', async () => {
  await host.invoke('set_rating_files', { fileIds: order.map((p) => p.id), rating: 0 });
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    await waitInPage(page, 'the whole list', (n) =>
      document.getElementById('photo-status').textContent === `${n} photos`, N);
    await page.keyboard.press('Control+A');
    assert.equal(await text(page, 'selection-count'), `${N} selected`);
    const rest = await holdRest(page);
    await host.emit('scan-complete', null);
    await until('the reload asks for the rest', () => rest.held() >= 1);
    await frames(page);
    assert.equal(await text(page, 'selection-count'), `${N} selected`, 'the count while the reload runs');
    assert.equal(await text(page, 'photo-status'), `${N} photos`);
    await rateAll(page, 4);
    rest.release();
    await until('every photo rated 4 in the store', async () => (await storeRatings()).get(4) === N);
    await waitInPage(page, 'the hint', () => /rated/.test(document.querySelector('.selection-toast')?.textContent));
    assert.equal(await text(page, 'selection-count'), `${N} selected`);
  } finally {
    await close();
  }
});

// The first page holds one red photo at most; the rest holds the others.
const FILTER_CASES = [
  { lang: 'en-US', loading: 'Loading photos…', count: (n) => `${n} photos` },
  { lang: 'zh-CN', loading: '正在载入照片…', count: (n) => `${n} 张照片` },
];

test('a filter ticked while the rest arrives waits for it, in the page\'s language', async () => {
  for (const c of FILTER_CASES) {
    const { page, close } = await openPage(host, { lang: c.lang, cards: 0 });
    try {
      const rest = await holdRest(page, { first: true });
      await page.reload();
      // Before any answer the line is the markup's, in the page's language.
      await until('the first page asked for', () => rest.heldFirst() >= 1);
      await waitInPage(page, 'the labelled frame', (lang) => document.documentElement.lang === lang, c.lang);
      assert.equal(await text(page, 'photo-status'), c.loading, `${c.lang}, before the first page`);
      rest.releaseFirst();
      await page.locator('#photo-grid > .card').first().waitFor();
      await until('the rest asked for', () => rest.held() >= 1);
      assert.equal(await text(page, 'photo-status'), c.loading, c.lang);
      await page.locator('#btn-color-filter').click();
      await page.locator('#color-filter-dots .color-dot').first().click();
      await frames(page);
      const grid = await text(page, 'photo-grid');
      assert.ok(!/match|匹配/.test(grid), `${c.lang}: no "nothing matches" over a first page: ${grid}`);
      assert.equal(await text(page, 'photo-status'), c.loading, c.lang);
      rest.release();
      const reds = order.filter((_, i) => RED(i)).length;
      await waitInPage(page, 'the red photos counted', (want) =>
        document.getElementById('photo-status').textContent === want, c.count(reds));
      assert.equal(await page.locator('#photo-grid > .card').count() > 0, true);
    } finally {
      await close();
    }
  }
});

test('the Rejects view keeps its place over a reload and paints only whole lists', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    await page.locator('#btn-rejects-view').click();
    const rejects = order.filter((_, i) => REJECT(i)).length;
    await waitInPage(page, 'the rejects counted', (n) =>
      Number.parseInt(document.getElementById('reject-status').textContent, 10) >= n, rejects);
    const status = await text(page, 'reject-status');
    await page.evaluate(() => { document.getElementById('view-rejects').scrollTop = 3000; });
    await frames(page);
    const place = await page.evaluate(firstShown, 'view-rejects');
    assert.ok(place, 'a card at the top of the view');
    // Reloads: a rescan, and a condition unticked and ticked again.
    const reloads = [
      ['a rescan', () => host.emit('scan-complete', null)],
      ['a condition changed', async () => {
        await page.locator('#btn-reject-cond').click();
        const box = page.locator('#reject-cond-items input').first();
        await box.uncheck();
        await box.check();
        await page.mouse.click(5, 400);
      }],
    ];
    for (const [what, reload] of reloads) {
      const rest = await holdRest(page);
      await reload();
      await until(`${what}: the rest asked for`, () => rest.held() >= 1);
      await frames(page);
      assert.equal(await text(page, 'reject-status'), status, `${what}: nothing painted from a first page`);
      assert.equal(await page.evaluate(firstShown, 'view-rejects'), place, `${what}: the place while loading`);
      rest.release();
      await page.unroute('**/invoke/get_photos');
      await until(`${what}: the reload painted`, async () => {
        await frames(page);
        return page.evaluate(firstShown, 'view-rejects');
      });
      await frames(page);
      assert.equal(await page.evaluate(firstShown, 'view-rejects'), place, `${what}: the place after the reload`);
      assert.equal(await text(page, 'reject-status'), status, what);
    }
    await shot(page, 'wholelist-rejects-after-reload');
  } finally {
    await close();
  }
});

test('a filter set and cleared deep in the grid keeps the photo looked at', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    await waitInPage(page, 'the whole list', (n) =>
      document.getElementById('photo-status').textContent === `${n} photos`, N);
    await page.evaluate(() => { document.getElementById('view-photos').scrollTop = 40000; });
    await frames(page);
    const looked = await page.evaluate(firstShown, 'view-photos');
    const at = order.findIndex((p) => p.filename === looked);
    assert.ok(at > 500, `deep in the grid: ${looked}`);
    await page.locator('#btn-color-filter').click();
    await page.locator('#color-filter-dots .color-dot').first().click();
    await waitInPage(page, 'the red photos', (n) =>
      document.getElementById('photo-status').textContent === `${n} photos`, order.filter((_, i) => RED(i)).length);
    await frames(page);
    let before = at;
    while (before >= 0 && !RED(before)) before--;
    const row = await page.evaluate(firstRow, 'view-photos');
    assert.ok(row.includes(order[before].filename),
      `the nearest red photo before the one looked at, ${order[before].filename}, in the first row: ${row}`);
    await page.locator('#btn-color-filter-clear').click();
    await waitInPage(page, 'the whole list again', (n) =>
      document.getElementById('photo-status').textContent === `${n} photos`, N);
    await frames(page);
    assert.equal(await page.evaluate(firstShown, 'view-photos'), looked, 'the photo looked at, after Clear');
  } finally {
    await close();
  }
});
