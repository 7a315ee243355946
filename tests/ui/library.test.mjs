// A library of 10,000 photos: every count and filter covers all of it, the
// grid loads to its end, the user's place is kept, and the empty message is
// shown only over an empty grid.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { animationsDone, painted, steady, until } from './lib/wait.mjs';
import { addFolder, makeManyPhotos, openPage, shot, startHost } from './lib/harness.mjs';

const N = 10000;
// The whole list of a library this size can take a while on a loaded
// machine (the thumbnail prewarm runs meanwhile).
const LOAD = { timeout: 120000 };
let host;
let dir;
before(async () => {
  host = await startHost();
  dir = join(host.dirs.root, 'card');
  await makeManyPhotos(dir, N, { prefix: 'DSC_' });
});
// Each test starts from an empty library and these photos with their
// ratings (without the photos a test added).
beforeEach(async () => {
  await host.reset();
  for (const name of readdirSync(dir)) if (!name.startsWith('DSC_')) rmSync(join(dir, name));
  await addFolder(host, dir);
  const all = await host.invoke('get_photos', { folderId: null });
  // Every third photo rated 3; the five oldest (the end of the list) 5.
  await host.invoke('set_rating_files', { fileIds: all.filter((_, i) => i % 3 === 0).map((p) => p.id), rating: 3 });
  await host.invoke('set_rating_files', { fileIds: all.slice(-5).map((p) => p.id), rating: 5 });
});
after(async () => { await host?.stop(); });

const cardCount = (page) => page.locator('#photo-grid > .card').count();

// The total of the status line: "N photos" or "shown / N photos".
async function statusTotal(page) {
  const text = await page.locator('#photo-status').textContent();
  const m = /([\d,]+) photos$/.exec(text);
  return m ? Number(m[1].replace(/,/g, '')) : NaN;
}

// Scrolls the Photos view to `top` (as far as the cards built reach by then)
// and waits for it to come to rest.
async function scrollTo(page, top) {
  await until(`the view scrolled to ${top}`, () => page.evaluate((y) => {
    const view = document.getElementById('view-photos');
    view.scrollTop = y;
    return Math.abs(view.scrollTop - Math.min(y, view.scrollHeight - view.clientHeight)) < 1
      && view.scrollHeight - view.clientHeight >= y;
  }, top), LOAD);
  await until('the view at rest', () => page.evaluate(() => !document.body.classList.contains('scrolling')));
}

// The first card wholly inside the view, and where it is on screen, once the
// view is at rest (the grid fills the rows in view a frame after a scroll).
function firstVisible(page) {
  return page.evaluate(() => {
    if (document.body.classList.contains('scrolling')) return null;
    const top = document.getElementById('view-photos').getBoundingClientRect().top;
    for (const c of document.querySelectorAll('#photo-grid > .card')) {
      const r = c.getBoundingClientRect();
      if (r.top >= top) return { name: c.querySelector('.card__meta-name').textContent, top: Math.round(r.top) };
    }
    return null;
  });
}

// Where the card of `name` is on screen now, once it has stopped moving.
function placeOf(page, name) {
  return steady(`the place of ${name}`, () => page.evaluate((n) => {
    const card = [...document.querySelectorAll('#photo-grid > .card')]
      .find((c) => c.querySelector('.card__meta-name').textContent === n);
    return card ? Math.round(card.getBoundingClientRect().top) : null;
  }, name), { quiet: 800, ...LOAD });
}

async function tickRating(page, level) {
  await page.locator('#btn-rating-filter').click();
  await page.locator('#rating-panel-items input').nth(level).check();
  await page.locator('#photo-status').click();
}

test('name search answers every match, and its count is the store\'s', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    const store = (await host.invoke('search_files', { query: 'DSC_' })).length;
    assert.equal(store, N);
    await page.locator('#search-input').fill('DSC_');
    await until('the search answered', async () => (await statusTotal(page)) === store, LOAD);
  } finally {
    await close();
  }
});

test('the grid loads to the end, also when the rest of the library comes after the view reached the end of the first page', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    // The second answer of the next load is held until the view sits at the
    // end of the first page.
    let release;
    let holding = false;
    const held = new Promise((r) => { release = r; });
    await page.route('**/invoke/get_photos', async (route) => {
      if (JSON.parse(route.request().postData() || '{}').offset) {
        holding = true;
        await held;
      }
      // A loaded machine can take long over the whole list: no time limit here.
      await route.fulfill({ response: await route.fetch({ timeout: 0 }) });
    });
    await page.locator('#nav-photos').click();
    await until('the rest of the library asked for', () => holding, LOAD);
    await until('the view at the end of the first page', () => page.evaluate(() => {
      const v = document.getElementById('view-photos');
      v.scrollTop = v.scrollHeight;
      // The first page alone is listed (a windowed grid builds only the rows in view).
      return v.scrollHeight < 300 * 60 && v.scrollTop + v.clientHeight >= v.scrollHeight - 1;
    }));
    release();
    // No scroll event comes any more: the grid must grow by itself.
    await until('rows below the view again', () => page.evaluate(() => {
      const v = document.getElementById('view-photos');
      return v.scrollTop + v.clientHeight < v.scrollHeight - 600;
    }), LOAD);
    // And on to the last photo, the oldest: a jump to the end in every frame.
    const last = await page.evaluate(() => new Promise((done) => {
      const v = document.getElementById('view-photos');
      const end = performance.now() + 240000;
      const step = () => {
        const card = [...document.querySelectorAll('#photo-grid > .card')].at(-1);
        const name = card && card.querySelector('.card__meta-name').textContent;
        if (name === 'DSC_00001.jpg' || performance.now() > end) return done(name);
        v.scrollTop = v.scrollHeight;
        return requestAnimationFrame(step);
      };
      step();
    }));
    assert.equal(last, 'DSC_00001.jpg', 'the last photo built at the end');
    assert.equal(await page.locator('#photo-status').textContent(), `${N} photos`);
  } finally {
    await close();
  }
});

test('the empty message is shown for an empty list only: not for an empty first page, nor above cards that came later', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    await tickRating(page, 5);
    await until('the five oldest', async () => (await cardCount(page)) === 5, LOAD);
    // A reload whose first page holds none of them. The grid held the five
    // before the click already: the reload has painted once five cards of
    // its own are there. Meanwhile the empty message must never show.
    await page.evaluate(() => {
      const grid = document.getElementById('photo-grid');
      for (const c of grid.querySelectorAll(':scope > .card')) c.dataset.before = '1';
      window.emptyShown = false;
      new MutationObserver(() => { window.emptyShown ||= !!grid.querySelector(':scope > .empty'); })
        .observe(grid, { childList: true });
    });
    await page.locator('#nav-photos').click();
    const newCards = () => page.locator('#photo-grid > .card:not([data-before])').count();
    await until('the reload painted', async () => (await newCards()) === 5 && (await cardCount(page)) === 5
      && (await statusTotal(page)) === 5, LOAD);
    await painted(page);
    assert.equal(await page.locator('#photo-grid > .empty').count(), 0);
    assert.equal(await page.evaluate(() => window.emptyShown), false, 'no empty message while the list came');
  } finally {
    await close();
  }
});

// What each case does to a grid scrolled well past the first page; the
// first fully visible card must stay where it was on screen.
const PLACE_CASES = [
  { what: 'the side panel opens', act: async (page) => { await page.locator('#btn-panel-tree').click(); } },
  {
    what: 'the side panel closes',
    before: async (page) => { await page.locator('#btn-panel-tree').click(); await animationsDone(page); },
    act: async (page) => { await page.locator('#btn-panel-tree').click(); },
  },
  {
    what: 'a filter is cleared',
    before: async (page) => { await tickRating(page, 3); },
    act: async (page) => {
      await page.locator('#btn-rating-filter').click();
      await page.locator('#btn-rating-clear').click();
      await until('every photo back', async () => (await statusTotal(page)) === N, LOAD);
    },
  },
  {
    what: 'the view is switched back',
    act: async (page) => {
      await page.locator('#nav-tags').click();
      await page.locator('#nav-photos').click();
    },
  },
  {
    what: 'new photos arrive',
    act: async (page) => {
      // Copied in from a card: newer than any, found by a rescan.
      await makeManyPhotos(dir, 30, { prefix: 'NEW_' });
      await host.invoke('scan_folders');
      await until('the new photos listed', async () => (await statusTotal(page)) === N + 30, LOAD);
    },
  },
];

test('the first fully visible photo stays in place when the side panel opens or closes, a filter is cleared, the view is switched back and new photos arrive', async () => {
  for (const c of PLACE_CASES) {
    const { page, close } = await openPage(host, { cards: 1 });
    try {
      if (c.before) await c.before(page);
      await scrollTo(page, 20000);
      const first = await until(`a card wholly in view, at rest (${c.what})`, () => firstVisible(page), LOAD);
      await c.act(page);
      await animationsDone(page);
      assert.equal(await placeOf(page, first.name), first.top, `${c.what}: ${first.name} stays in place`);
      if (c.what === 'the side panel opens') await shot(page, 'library-place-side-panel');
    } finally {
      await close();
    }
  }
});
