// The windowed Photos grid at 100,000 photos (one library shared by every
// test here, made in the database in seconds): the document holds only the
// rows near the view, while the list, the count and the selection cover
// every photo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { bigLibraryHost } from './lib/biglib.mjs';
import { openPage } from './lib/harness.mjs';
import { until, waitInPage } from './lib/wait.mjs';

// KAVO_BIGRID_PHOTOS (above 2,000) tries the same at another size.
const N = Number(process.env.KAVO_BIGRID_PHOTOS || 100000);
let host;
let cleanup = () => {};
// One page for every test: the list takes the back end a while at this size.
let page;
let errors;
let closePage = async () => {};
before(async () => {
  ({ host, cleanup } = await bigLibraryHost(N));
  ({ page, errors, close: closePage } = await openPage(host, { cards: 1 }));
  await until('the whole list counted', () => page.evaluate((n) =>
    document.getElementById('photo-status').textContent === `${n} photos`, N), 900000);
});
after(async () => {
  await closePage();
  await host?.stop();
  cleanup();
});

// Each test starts at the top, out of select mode.
async function openBig() {
  await page.evaluate(() => new Promise((done) => {
    document.getElementById('view-photos').scrollTop = 0;
    requestAnimationFrame(() => requestAnimationFrame(done));
  }));
  if (await page.locator('#btn-select-mode.searchbar__select--active').count()) await page.locator('#btn-select-mode').click();
  return { page, errors, close: async () => {} };
}

// Runs in the page: the names of the built cards, first and last, and how
// many elements the document holds.
function shape() {
  const cards = [...document.querySelectorAll('#photo-grid > .card')];
  const name = (c) => c.querySelector('.card__meta-name').textContent;
  return { first: cards.length ? name(cards[0]) : null, last: cards.length ? name(cards.at(-1)) : null,
           cards: cards.length, nodes: document.getElementsByTagName('*').length };
}

// The list index of a card named IMG_<i>.jpg (the newest, IMG_<N>, is first).
const indexOf = (name) => N - Number(name.slice(4, 10));

// Runs in the page: scrolls the view to `top` and resolves once the rows
// there are built (the frame after the scroll builds them).
function scrollAndBuild(top) {
  return new Promise((done) => {
    const v = document.getElementById('view-photos');
    v.scrollTop = top;
    requestAnimationFrame(() => requestAnimationFrame(() => done(v.scrollTop)));
  });
}

// Runs in the page: the card under the view's centre, and its name.
function cardAt(x, y) {
  const el = document.elementFromPoint(x, y);
  const card = el && el.closest('#photo-grid > .card');
  return card ? card.querySelector('.card__meta-name').textContent : null;
}

// Runs in the page: the list indices the view's rows should show, from the
// scroll offset and the fixed row height alone.
function rowsInView() {
  const v = document.getElementById('view-photos');
  const g = document.getElementById('photo-grid');
  const perRow = Math.floor((g.clientWidth - 32 + 12) / 192);
  const row = Math.max(0, Math.floor((v.scrollTop - g.offsetTop) / 196));
  const rows = Math.ceil((v.clientHeight) / 196);
  return { from: row * perRow, to: (row + rows) * perRow - 1 };
}

test('100,000 photos scrolled to the end and back: every place shows its own photos, the document stays small, the page alive', async () => {
  const { page, errors } = await openBig();
  const start = await page.evaluate(shape);
  assert.equal(start.first, `IMG_${String(N).padStart(6, '0')}.jpg`);
  // Down the whole list in 100 steps: at each, the cards built cover the
  // rows in view, and the document never grows with the list.
  const maxTop = await page.locator('#view-photos').evaluate((v) => v.scrollHeight - v.clientHeight);
  let maxNodes = 0;
  const check = async () => {
    const s = await page.evaluate(shape);
    const want = await page.evaluate(rowsInView);
    maxNodes = Math.max(maxNodes, s.nodes);
    const [from, to] = [indexOf(s.first), indexOf(s.last)];
    assert.ok(from <= want.from && to >= Math.min(N - 1, want.to), `built ${from}..${to}, in view ${want.from}..${want.to}`);
    return s;
  };
  for (let i = 1; i < 100; i++) {
    await page.evaluate(scrollAndBuild, Math.round((maxTop * i) / 100));
    await check();
  }
  await page.evaluate(scrollAndBuild, maxTop);
  const end = await check();
  assert.equal(end.last, 'IMG_000001.jpg', 'the oldest photo is the last card');
  assert.ok(maxNodes < start.nodes * 3, `document bounded: ${maxNodes} elements against ${start.nodes} at the top`);
  // And back to the top, where the first card is the newest again.
  await page.evaluate(scrollAndBuild, 0);
  assert.equal((await page.evaluate(shape)).first, start.first);
  // The web process still answers, and the page threw nothing.
  assert.equal(await page.evaluate(() => 1 + 1), 2);
  assert.deepEqual(errors, []);
});

// Runs in the page: every card in the view shows its thumbnail (none is the
// placeholder of a file with no thumbnail).
function thumbsInViewShown() {
  const v = document.getElementById('view-photos').getBoundingClientRect();
  const inView = [...document.querySelectorAll('#photo-grid > .card')].filter((c) => {
    const r = c.getBoundingClientRect();
    return r.bottom > v.top && r.top < v.bottom;
  });
  return inView.length > 0 && inView.every((c) => {
    const img = c.querySelector('.card__thumb img');
    return img && img.complete && img.naturalWidth > 0;
  });
}

test('the thumbnails at the top, in the middle and at the end of 100,000 photos load as in a library of that size', async () => {
  const { page } = await openBig();
  const maxTop = await page.locator('#view-photos').evaluate((v) => v.scrollHeight - v.clientHeight);
  for (const [where, top] of [['the top', 0], ['the middle', Math.round(maxTop / 2)], ['the end', maxTop]]) {
    await page.evaluate(scrollAndBuild, top);
    await waitInPage(page, `the thumbnails in view at ${where}`, thumbsInViewShown);
  }
});

test('Ctrl+A at 100,000 photos selects them all; the selection survives scrolling away and back', async () => {
  const { page, close } = await openBig();
  try {
    await page.locator('#btn-select-mode').click();
    // One card picked near the top, then the whole list.
    const picked = await page.locator('#photo-grid > .card').nth(2);
    const pickedName = await picked.locator('.card__meta-name').textContent();
    await picked.click();
    assert.equal(await page.locator('#selection-count').textContent(), '1 selected');
    await page.locator('#view-photos').evaluate((v) => { v.scrollTop = v.scrollHeight / 2; });
    await until('the middle built', () => page.evaluate(shape).then((s) => s.first && indexOf(s.first) > 1000));
    await page.evaluate(scrollAndBuild, 0);
    const back = page.locator('#photo-grid > .card', { has: page.locator('.card__meta-name', { hasText: pickedName }) });
    assert.ok(await back.evaluate((c) => c.classList.contains('card--selected')), 'the picked card is still selected');
    assert.equal(await page.locator('#photo-grid > .card.card--selected').count(), 1);

    await page.keyboard.press('Control+a');
    assert.equal(await page.locator('#selection-count').textContent(), `${N} selected`);
    // Cards built later, far down, show as selected too.
    await page.evaluate(scrollAndBuild, await page.locator('#view-photos').evaluate((v) => v.scrollHeight));
    const unselected = await page.locator('#photo-grid > .card:not(.card--selected)').count();
    assert.equal(unselected, 0);
    assert.ok(await page.locator('#photo-grid > .card').count() > 0);
  } finally {
    await close();
  }
});

test('a rubber band started in view and dragged while rows scroll in selects what it covers at the release', async () => {
  const { page, close } = await openBig();
  try {
    await page.locator('#btn-select-mode').click();
    const view = page.locator('#view-photos');
    const perRow = await page.evaluate(() => Math.floor((document.getElementById('photo-grid').clientWidth - 32 + 12) / 192));
    await page.evaluate(scrollAndBuild, 196 * 40);
    const box = await view.boundingBox();
    // From the gap left of the first column, well below the search bar.
    const x0 = box.x + 20;
    const y0 = box.y + 150;
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x0 + 300, y0 + 100, { steps: 4 });
    // The wheel brings rows in while the button is held: they are built
    // cards the band then covers.
    await page.mouse.wheel(0, 196 * 10);
    await until('the rows below built', () => page.evaluate(shape).then((s) => indexOf(s.first) > 40 * perRow));
    await page.mouse.move(x0 + 320, y0 + 380, { steps: 4 });
    const under = await page.evaluate(() => [...document.querySelectorAll('#photo-grid > .card.card--sel-hover')]
      .map((c) => c.querySelector('.card__meta-name').textContent));
    await page.mouse.up();
    assert.ok(under.length >= 4, `the band covers cards: ${under}`);
    // Each of them is now a card scrolled in after the drag began.
    assert.ok(under.every((n) => indexOf(n) >= 48 * perRow), `cards of the rows scrolled in: ${under}`);
    const selected = await page.evaluate(() => [...document.querySelectorAll('#photo-grid > .card.card--selected')]
      .map((c) => c.querySelector('.card__meta-name').textContent));
    assert.deepEqual(selected.sort(), under.sort());
    assert.equal(await page.locator('#selection-count').textContent(), `${under.length} selected`);
  } finally {
    await close();
  }
});

// Runs in the page: the first card wholly inside the view, and its top.
function firstFullyVisible() {
  const v = document.getElementById('view-photos').getBoundingClientRect();
  for (const c of document.querySelectorAll('#photo-grid > .card')) {
    const r = c.getBoundingClientRect();
    if (r.top >= v.top && r.bottom <= v.bottom) return { name: c.querySelector('.card__meta-name').textContent, top: r.top };
  }
  return null;
}

// The card first in its row before the panel opens sits mid-row while it is
// open; at rest and on closing it stays the card held, so closing brings it
// back to the same place rather than a row lower.
test('the side panel opening and closing deep in 100,000 photos reflows the rows around the first fully visible card, which stays put', async () => {
  const { page } = await openBig();
  await page.evaluate(scrollAndBuild, Math.round((196 * N) / 2 / 5) + 90);
  await until('the rest', () => page.evaluate(() => !document.body.classList.contains('scrolling')));
  const before = await page.evaluate(firstFullyVisible);
  const perRow = () => page.evaluate(() => Math.floor((document.getElementById('photo-grid').clientWidth - 32 + 12) / 192));
  const wide = await perRow();
  const topOf = (name) => page.evaluate((n) => {
    if (document.body.classList.contains('scrolling')) return null;
    const card = [...document.querySelectorAll('#photo-grid > .card')]
      .find((c) => c.querySelector('.card__meta-name').textContent === n);
    return card ? card.getBoundingClientRect().top : null;
  }, name);
  let open = false;
  try {
    for (const [step, narrower] of [['opens', true], ['closes', false]]) {
      await page.locator('#btn-panel-tree').click();
      open = narrower;
      await until(`the grid's width after the panel ${step}`, async () => ((await perRow()) !== wide) === narrower);
      await until(`${before.name} back at ${before.top}, at rest, after the panel ${step}`,
        () => topOf(before.name).then((top) => top !== null && Math.abs(top - before.top) <= 1));
    }
  } finally {
    if (open) await page.locator('#btn-panel-tree').click();
  }
});
