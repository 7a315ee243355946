// The Photos grid: chunked rendering, the thumbnail loader, cards and stars,
// against the real back end with folders of generated photos.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, utimesSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { animationsDone, painted, settle, until, waitInPage } from './lib/wait.mjs';
import {
  addFolder, makeManyPhotos, makePhotoFolder, openPage, shot, startHost, trackInvokes, waitForFrame,
} from './lib/harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>.jpg';

let host;
before(async () => { host = await startHost(); });
// Each test starts from an empty library, so a failed one leaves nothing to the next.
beforeEach(() => host.reset());
after(async () => { await host?.stop(); });

const cards = (page) => page.locator('#photo-grid > .card');
const status = (page) => page.locator('#photo-status');

// Counts the cards of the Photos grid the first time it has any.
function recordFirstPaint() {
  new MutationObserver((_, obs) => {
    const grid = document.getElementById('photo-grid');
    const n = grid ? grid.querySelectorAll(':scope > .card').length : 0;
    if (n) {
      window.__firstPaintCards = n;
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function thumbLoaded(locator) {
  return locator.evaluate((img) => img.complete && img.naturalWidth > 0);
}

// window.imgOf(name): the thumbnail image of the Photos card of that file.
function defineImgOf() {
  window.imgOf = (name) => {
    const card = [...document.querySelectorAll('#photo-grid > .card')]
      .find((c) => c.querySelector('.card__meta-name').textContent === name);
    return card ? card.querySelector('.card__thumb img') : null;
  };
}

// The colour of the centre pixel of a card's thumbnail as the page shows it.
function centreColour(img) {
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const d = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
  return [d[0], d[1], d[2]];
}

test('2,000 photos: five rows first, then only whole rows near the view, built in every frame of a scroll and shown without the entry animation; glass unblurred at the top and while scrolling; four thumbnail calls at most, the first screenful first', async () => {
  // A host of its own, so the other tests run on a small library.
  const host = await startHost();
  try {
    await bigGrid(host);
  } finally {
    await host.stop();
  }
});

// Runs in the page: the built cards reach from above the view's top (under
// the search bar) to below its bottom, or to the list's end.
function covered() {
  const v = document.getElementById('view-photos');
  const vr = v.getBoundingClientRect();
  const all = v.querySelectorAll('#photo-grid > .card');
  if (!all.length) return false;
  const atEnd = v.scrollTop + v.clientHeight >= v.scrollHeight - 1;
  return all[0].getBoundingClientRect().top <= vr.top
    && (atEnd || all[all.length - 1].getBoundingClientRect().bottom >= vr.bottom);
}

// Runs in the page: which cards are built, where the first stands in the
// grid, the grid's height, and the status line, at one moment.
function windowShape(order) {
  const grid = document.getElementById('photo-grid').getBoundingClientRect();
  const all = [...document.querySelectorAll('#photo-grid > .card')];
  return { n: all.length, firstIndex: order.indexOf(all[0].querySelector('.card__meta-name').title),
           top: all[0].getBoundingClientRect().top - grid.top, height: grid.height,
           line: document.getElementById('photo-status').textContent };
}

async function bigGrid(host) {
  const dir = join(host.dirs.root, 'many');
  await makeManyPhotos(dir, 2000);
  await addFolder(host, dir);
  const expected = (await host.invoke('get_photos', { folderId: null })).map((p) => p.path);
  assert.equal(expected.length, 2000);

  const { page, close } = await openPage(host);
  try {
    await page.addInitScript(recordFirstPaint);
    const thumbs = await trackInvokes(page, 'get_thumbnail', { delay: 20 });
    // Calls of the page before the reload that were still waiting for a
    // connection are not the new page's order.
    page.once('framenavigated', () => { thumbs.bodies.length = 0; });
    await page.reload();
    await waitForFrame(page, 'en-US');
    await waitInPage(page, 'the first paint to hold cards', () => window.__firstPaintCards > 0);

    const perRow = await page.evaluate(() => {
      const grid = document.getElementById('photo-grid');
      return Math.max(1, Math.floor((grid.clientWidth - 32 + 12) / 192));
    });
    assert.equal(await page.evaluate(() => window.__firstPaintCards), perRow * 5);
    const firstRow = await page.locator('#photo-grid > .card .card__meta-name').evaluateAll(
      (els) => els.slice(0, 3).map((e) => e.title));
    assert.deepEqual(firstRow, expected.slice(0, 3));

    // The first screen animates in: a fade and a drop in whole pixels.
    const entry0 = await page.evaluate(() => [...document.querySelectorAll('#photo-grid > .card')]
      .map((c) => getComputedStyle(c).animationName));
    assert.deepEqual([...new Set(entry0.slice(0, perRow * 5))], ['fxFade, fxDropSteps']);
    // At the top the search bar's glass has only the plain view behind it: no blur.
    const bubble = '#view-photos .searchbar__bubble--search';
    const blurred = (sel) => getComputedStyle(document.querySelector(sel)).backdropFilter.includes('blur');
    assert.equal(await page.evaluate(blurred, bubble), false, 'no blur at the top');

    // The status line counts the whole list, built or not (once it is all in,
    // after its first page).
    await until('the whole list counted', () => page.evaluate(() => document.getElementById('photo-status').textContent === '2000 photos'));

    // The first screenful loads top row first, left to right.
    await waitInPage(page, 'the first ten thumbnails loaded', () => {
      const imgs = [...document.querySelectorAll('#photo-grid > .card img')].slice(0, 10);
      return imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, null, { timeout: 120000 });
    const asked = thumbs.bodies.map((b) => JSON.parse(b).path);
    assert.deepEqual(asked.slice(0, 4), expected.slice(0, 4));

    // Scrolling a screen at a time: the document holds whole rows around the
    // view, never the whole list, and cards built while scrolling show at once.
    const view = page.locator('#view-photos');
    for (let step = 0; step < 6; step++) {
      await view.evaluate((v) => { v.scrollTop += v.clientHeight; });
      await until('the rows in view built', () => page.evaluate(covered));
      const w = await page.evaluate(windowShape, expected);
      assert.equal(w.firstIndex % perRow, 0, `whole rows from the first: ${w.firstIndex}`);
      // The rows without cards stand in at the height they would have (184
      // px a row, 12 px apart, 16 px below the last).
      assert.equal(w.top, (w.firstIndex / perRow) * 196, 'the first built row in its place');
      assert.equal(w.height, Math.ceil(2000 / perRow) * 196 + 4, 'the grid as tall as all its rows');
      assert.ok(w.n <= perRow * 20, `only the rows near the view: ${w.n}`);
      assert.equal(w.line, '2000 photos');
    }
    const entry = await page.evaluate(() => [...document.querySelectorAll('#photo-grid > .card')]
      .map((c) => getComputedStyle(c).animationName));
    assert.deepEqual([...new Set(entry)], ['none']);

    // While the view scrolls the glass over it shows no blur; at rest below
    // the top it blurs again.
    await waitInPage(page, 'the bubble blurred', blurred, bubble);
    const whileScrolling = await page.evaluate((sel) => new Promise((done) => {
      const v = document.getElementById('view-photos');
      v.addEventListener('scroll', () => done(getComputedStyle(document.querySelector(sel)).backdropFilter), { once: true });
      v.scrollTop -= 50;
    }), bubble);
    assert.equal(whileScrolling, 'none');
    await waitInPage(page, 'the bubble blurred again', blurred, bubble);

    // A steady scroll finds the rows it shows built in every frame.
    const steady = await page.evaluate((fn) => new Promise((done) => {
      const isCovered = new Function(`return (${fn})()`);
      const v = document.getElementById('view-photos');
      const misses = [];
      let frames = 0;
      const tick = () => {
        if (!isCovered()) misses.push(v.scrollTop);
        if (++frames > 30) {
          done(misses);
          return;
        }
        v.scrollTop += 200;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }), covered.toString());
    assert.deepEqual(steady, [], 'no frame shows unbuilt rows');

    // Straight to the end: the oldest photo is the last card.
    await view.evaluate((v) => { v.scrollTop = v.scrollHeight; });
    await until('the end built', () => page.evaluate(() => {
      const all = document.querySelectorAll('#photo-grid > .card');
      return all.length > 0 && all[all.length - 1].querySelector('.card__meta-name').title;
    }).then((t) => t === expected.at(-1)));
    assert.equal(await status(page).textContent(), '2000 photos');
    // Cards seen at the end get their thumbnails too.
    await waitInPage(page, 'the last five thumbnails loaded', () => {
      const imgs = [...document.querySelectorAll('#photo-grid > .card img')].slice(-5);
      return imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, null, { timeout: 120000 });
    // Back at the top, once at rest, the glass is unblurred again.
    await view.evaluate((v) => { v.scrollTop = 0; });
    await waitInPage(page, 'the bubble unblurred at the top', (sel) =>
      !getComputedStyle(document.querySelector(sel)).backdropFilter.includes('blur'), bubble);
    assert.ok(thumbs.max <= 4, `at most four in flight, saw ${thumbs.max}`);
    assert.ok(thumbs.max >= 2, 'the loader runs requests side by side');
    await thumbs.stop();
  } finally {
    await close();
  }
}

// Runs in the page before its scripts: the cards and the get_thumbnail calls
// when the first cards are in, in the first frame's callbacks (registered
// after the page's own, so what that frame draws), and two frames later.
function recordFirstFrames() {
  let thumbCalls = 0;
  const fetch = window.fetch;
  window.fetch = function (url, ...rest) {
    if (String(url).includes('/invoke/get_thumbnail')) thumbCalls++;
    return fetch.call(this, url, ...rest);
  };
  new MutationObserver((_, obs) => {
    const grid = document.getElementById('photo-grid');
    if (!grid || !grid.querySelector(':scope > .card')) return;
    obs.disconnect();
    const now = () => ({ cards: grid.querySelectorAll(':scope > .card').length, thumbCalls });
    const frames = [now()];
    requestAnimationFrame(() => {
      frames.push(now());
      requestAnimationFrame(() => requestAnimationFrame(() => {
        frames.push(now());
        window.__frames = frames;
      }));
    });
  }).observe(document, { childList: true, subtree: true });
}

// A page over 400 photos of a new folder, opened again with `script` run
// before the page's own, so that it sees the first render.
async function reopenWith(script, folder) {
  const dir = join(host.dirs.root, folder);
  await makeManyPhotos(dir, 400);
  await addFolder(host, dir);
  const opened = await openPage(host);
  try {
    await opened.page.addInitScript(script);
    await opened.page.reload();
    await waitForFrame(opened.page, 'en-US');
  } catch (e) {
    await opened.close();
    throw e;
  }
  return opened;
}

test('the frame that shows the first five rows draws them alone: the rest of the window and the thumbnail calls come after it', async () => {
  const { page, close } = await reopenWith(recordFirstFrames, 'frames');
  try {
    const [rendered, first, later] = await waitInPage(page, 'three frames recorded', () => window.__frames);
    const perRow = await page.evaluate(() => Math.floor((document.getElementById('photo-grid').clientWidth - 32 + 12) / 192));
    const visibleRows = await page.evaluate(() => Math.ceil(document.getElementById('view-photos').clientHeight / 196));
    assert.deepEqual(rendered, { cards: perRow * 5, thumbCalls: 0 }, 'the render builds five rows and asks for nothing');
    assert.deepEqual(first, { cards: perRow * 5, thumbCalls: 0 }, 'the first frame draws five rows and asks for nothing');
    assert.ok(later.cards >= perRow * (visibleRows + 6), `then the rows in view and below them: ${later.cards} cards`);
    await waitInPage(page, 'the first thumbnail asked for and shown', () => {
      const img = document.querySelector('#photo-grid > .card img');
      return img && img.complete && img.naturalWidth > 0;
    });
  } finally {
    await close();
  }
});

// Scrolls the Photos view far down as soon as its first cards are in, in the
// same task as their render: before the frame that fills the first screen.
function jumpAtFirstPaint() {
  new MutationObserver((_, obs) => {
    const grid = document.getElementById('photo-grid');
    const n = grid ? grid.querySelectorAll(':scope > .card').length : 0;
    if (!n) return;
    obs.disconnect();
    const v = document.getElementById('view-photos');
    v.scrollTop = 3000;
    window.__jump = { cards: grid.querySelectorAll(':scope > .card').length, top: v.scrollTop };
  }).observe(document, { childList: true, subtree: true });
}

test('a jump before the first screen is filled shows the rows there at once, without the entry animation', async () => {
  const { page, close } = await reopenWith(jumpAtFirstPaint, 'jump');
  try {
    await waitInPage(page, 'the jump made', () => window.__jump);
    const jump = await page.evaluate(() => window.__jump);
    assert.equal(jump.top, 3000);
    await until('the rows in view built', () => page.evaluate(covered));
    const inView = await page.evaluate(() => {
      const vr = document.getElementById('view-photos').getBoundingClientRect();
      return [...document.querySelectorAll('#photo-grid > .card')]
        .filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > vr.top && r.top < vr.bottom; })
        .map((c) => getComputedStyle(c).animationName);
    });
    assert.ok(inView.length > 0);
    assert.deepEqual([...new Set(inView)], ['none']);
  } finally {
    await close();
  }
});

test('2,600 + 700 photos: all 3,300 listed, counted, selectable and in the folder scope; the oldest reachable by scrolling', async () => {
  const host = await startHost();
  try {
    const root = join(host.dirs.root, 'big');
    await makeManyPhotos(join(root, 'camera'), 2600, { prefix: 'A_' });
    // The phone's 700 are older than every camera photo.
    const phone = await makeManyPhotos(join(root, 'phone'), 700, { prefix: 'B_' });
    phone.forEach((path, i) => {
      const t = new Date(Date.now() - (6000 - i) * 60000);
      utimesSync(path, t, t);
    });
    await addFolder(host, root);
    const listed = await host.invoke('get_photos', { folderId: null });
    assert.equal(listed.length, 3300);
    assert.equal(listed.at(-1).filename, 'B_00001.jpg');

    const { page, close } = await openPage(host, { cards: 1 });
    try {
      await until('the whole list counted', () => page.evaluate(() => document.getElementById('photo-status').textContent === '3300 photos'));
      await page.locator('#view-photos').evaluate((v) => { v.scrollTop = v.scrollHeight; });
      await until('the end built', () => page.evaluate(() => {
        const last = [...document.querySelectorAll('#photo-grid > .card')].at(-1);
        return !!last && last.querySelector('.card__meta-name').textContent === 'B_00001.jpg';
      }));
      assert.equal(await status(page).textContent(), '3300 photos');
      assert.equal(await page.locator('#photo-grid > .card').last().locator('.card__meta-name').textContent(), 'B_00001.jpg');
      await page.locator('#btn-select-mode').click();
      await page.keyboard.press('Control+a');
      assert.equal(await page.locator('#selection-count').textContent(), '3300 selected');
      await page.locator('#btn-select-mode').click();

      // The folder scope on the older folder lists all of it.
      await page.locator('#btn-panel-tree').click();
      const row = page.locator('#side-panel .sidepanel__row').first();
      await row.locator('.sidepanel__tri').click();
      await page.locator('#side-panel .sidepanel__item--tree', {
        has: page.locator('.sidepanel__label', { hasText: /^phone$/ }),
      }).click();
      await waitInPage(page, 'the folder scope\'s 700 photos', () => /(^| )700 photos$/.test(document.getElementById('photo-status').textContent));
      // The first card of the list is built once the view shows the top.
      await page.evaluate(() => new Promise((done) => {
        document.getElementById('view-photos').scrollTop = 0;
        requestAnimationFrame(() => requestAnimationFrame(done));
      }));
      assert.equal(await page.locator('#photo-grid > .card').first().locator('.card__meta-name').textContent(), 'B_00700.jpg');
    } finally {
      await close();
    }
  } finally {
    await host.stop();
  }
});

test('a reload that brings newer photos keeps the first fully visible card at its height on screen; at the top they appear above', async () => {
  const host = await startHost();
  try {
    const dir = join(host.dirs.root, 'place');
    await makeManyPhotos(dir, 240);
    await addFolder(host, dir);
    const { page, close } = await openPage(host, { cards: 1 });
    const firstVisible = () => page.evaluate(() => {
      const v = document.getElementById('view-photos').getBoundingClientRect();
      for (const c of document.querySelectorAll('#photo-grid > .card')) {
        const r = c.getBoundingClientRect();
        if (r.top >= v.top && r.bottom <= v.bottom) return { name: c.querySelector('.card__meta-name').textContent, top: r.top };
      }
      return null;
    });
    let total = 240;
    // Fifteen files newer than all others (more than a row of cards) arrive
    // and a rescan reloads the grid.
    const arrive = async (tag) => {
      const now = Date.now();
      const files = Array.from({ length: 15 }, (_, i) => ({ name: `${tag}-${i + 1}.jpg`, mtime: now + (i + 1) * 60000 }));
      await makePhotoFolder(dir, files);
      await host.invoke('scan_folders');
      total += files.length;
      await waitInPage(page, `the status line to count ${total} photos`, (n) => new RegExp(`(^| )${n} photos$`).test(document.getElementById('photo-status').textContent), total);
      await waitInPage(page, 'the cards\' entry animations to end', () => document.getAnimations().length === 0); // the cards' entry
    };
    const topOf = (name) => page.evaluate((n) => {
      const card = [...document.querySelectorAll('#photo-grid > .card')]
        .find((c) => c.querySelector('.card__meta-name').textContent === n);
      return card ? card.getBoundingClientRect().top : null;
    }, name);
    try {
      await waitInPage(page, 'the status line to count 240 photos', () => /(^| )240 photos$/.test(document.getElementById('photo-status').textContent));
      const view = page.locator('#view-photos');
      await view.evaluate((v) => { v.scrollTop = 600; });
      await waitInPage(page, 'the animations to end after the scroll', () => document.getAnimations().length === 0);
      assert.ok(await view.evaluate((v) => v.scrollTop) > 0);
      const before = await firstVisible();
      await arrive('mid');
      // New cards above shift the rows' contents; the card keeps its height on screen.
      const after = await topOf(before.name);
      assert.ok(after !== null && Math.abs(after - before.top) <= 1, `${before.name} at ${before.top}, then ${after}`);

      // Back at the top, and at rest there, as a user who scrolled up and paused.
      await view.evaluate((v) => { v.scrollTop = 0; });
      await painted(page);
      await waitInPage(page, 'the view at rest at the top', () => !document.body.classList.contains('scrolling')
        && document.getElementById('view-photos').scrollTop === 0);
      await arrive('top');
      // The reload lands after the count it brings; the top stays the top.
      await until('top-15.jpg first in view at the top', async () => (await firstVisible())?.name === 'top-15.jpg');
      assert.equal(await view.evaluate((v) => v.scrollTop), 0);
    } finally {
      await close();
    }
  } finally {
    await host.stop();
  }
});

test('awkward and hostile file names load their thumbnails and show literally', async () => {
  const dir = join(host.dirs.root, 'names dir #1');
  const names = ['with space.jpg', 'hash#1.jpg', 'what?.jpg', 'per%cent.jpg', '東京の夜.jpg', HOSTILE];
  await makePhotoFolder(dir, names.map((name, i) => ({ name, width: 120, height: 90, mtime: Date.UTC(2030, 0, 1 + i) })));
  await addFolder(host, dir);
  const { page, close } = await openPage(host);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  try {
    for (const name of names) {
      const card = cards(page).filter({ has: page.locator('.card__meta-name', { hasText: name }) });
      await card.first().waitFor();
      const label = card.first().locator('.card__meta-name');
      assert.equal(await label.textContent(), name);
      assert.equal(await label.getAttribute('title'), join(dir, name));
      const img = card.first().locator('.card__thumb img');
      await waitInPage(page, `the thumbnail of ${name} loaded`, (el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
      assert.ok(await thumbLoaded(img), name);
      assert.ok((await img.getAttribute('src')).startsWith(host.base + '/asset/'), name);
      assert.equal(await img.getAttribute('alt'), name);
    }
    // The hostile name made no element of its own and ran nothing.
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(dialogs, []);
    assert.ok(!host.log().includes('alert: 1'));
  } finally {
    await close();
  }
});

test('a card still waiting for its thumbnail shows its plain area, not the image\'s alt text', async () => {
  const dir = join(host.dirs.root, 'waiting');
  await makePhotoFolder(dir, [{ name: 'a long name waiting for its thumbnail.jpg' }]);
  await addFolder(host, dir);
  const { page, close } = await openPage(host);
  try {
    await trackInvokes(page, 'get_thumbnail', { delay: 60000 });
    await page.reload();
    await waitForFrame(page, 'en-US');
    const area = cards(page).first().locator('.card__thumb');
    await area.waitFor();
    await animationsDone(page);
    // Inside the rounded corners' anti-aliasing.
    const box = await area.boundingBox();
    const png = await page.screenshot({ clip: { x: box.x + 6, y: box.y + 6, width: box.width - 12, height: box.height - 12 } });
    const shades = Number(execFileSync('convert', ['png:-', '-format', '%k', 'info:'], { input: png }).toString());
    assert.equal(shades, 1, 'one flat colour');
  } finally {
    await close();
  }
});

test('stars set and clear a rating that persists through get_photos', async () => {
  const dir = join(host.dirs.root, 'stars');
  const [path] = await makePhotoFolder(dir, [{ name: 'rate-me.jpg', mtime: Date.UTC(2031, 0, 1) }]);
  await addFolder(host, dir);
  const record = async () => (await host.invoke('get_photos', { folderId: null })).find((p) => p.path === path);
  const { page, close } = await openPage(host);
  try {
    const card = cards(page).filter({ has: page.locator('.card__meta-name', { hasText: 'rate-me.jpg' }) }).first();
    const on = card.locator('.card__star--on');
    await card.waitFor();
    assert.equal(await on.count(), 0);
    await card.locator('.card__star').nth(2).click();
    await waitInPage(page, 'three stars lit', (el) => el.querySelectorAll('.card__star--on').length === 3, await card.elementHandle());
    assert.equal((await record()).rating, 3);
    assert.equal(await page.locator('#preview-overlay').isHidden(), true, 'a star click opens no preview');

    // The rating is read back after a reload.
    await page.reload();
    await waitForFrame(page, 'en-US');
    await card.waitFor();
    await waitInPage(page, 'three stars lit after the reload', (el) => el.querySelectorAll('.card__star--on').length === 3, await card.elementHandle());

    // Clicking the current value again clears it.
    await card.locator('.card__star').nth(2).click();
    await waitInPage(page, 'no star lit', (el) => el.querySelectorAll('.card__star--on').length === 0, await card.elementHandle());
    assert.equal((await record()).rating, undefined);
    await card.locator('.card__star').nth(4).click();
    await waitInPage(page, 'five stars lit', (el) => el.querySelectorAll('.card__star--on').length === 5, await card.elementHandle());
    assert.equal((await record()).rating, 5);
  } finally {
    await close();
  }
});

test('after "scan-complete" a file changed on disk shows its new thumbnail, and a failed one is asked again', async () => {
  const dir = join(host.dirs.root, 'changing');
  const [changed] = await makePhotoFolder(dir, [
    { name: 'changed.jpg', width: 64, height: 48, color: '#ff0000', mtime: Date.UTC(2032, 0, 2) },
  ]);
  const broken = join(dir, 'broken.jpg');
  writeFileSync(broken, 'not a jpeg at all');
  const brokenTime = new Date(Date.UTC(2032, 0, 1));
  utimesSync(broken, brokenTime, brokenTime);
  await addFolder(host, dir);

  const { page, close } = await openPage(host);
  await page.evaluate(defineImgOf);
  try {
    const cardOf = (name) => cards(page).filter({ has: page.locator('.card__meta-name', { hasText: name }) }).first();
    const img = cardOf('changed.jpg').locator('.card__thumb img');
    await waitInPage(page, 'the first thumbnail of changed.jpg loaded', (el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
    const [r] = await img.evaluate(centreColour);
    assert.ok(r > 200, `red first: ${r}`);
    const oldSrc = await img.getAttribute('src');
    await cardOf('broken.jpg').locator('.card__thumb--placeholder').waitFor();

    // New pixels and a new time for one file, valid pixels for the other
    // under its old time.
    execFileSync('convert', ['-size', '64x48', 'xc:#0000ff', join(dir, 'tmp-blue.jpg')]);
    execFileSync('mv', [join(dir, 'tmp-blue.jpg'), changed]);
    const later = new Date(Date.UTC(2032, 0, 3));
    utimesSync(changed, later, later);
    execFileSync('convert', ['-size', '64x48', 'xc:#00ff00', join(host.dirs.root, 'green.jpg')]);
    execFileSync('mv', [join(host.dirs.root, 'green.jpg'), broken]);
    utimesSync(broken, brokenTime, brokenTime);
    await host.invoke('scan_folders');
    await host.emit('scan-complete', []);
    // The Photos view reloads (the sidebar entry does it when no reaction is wired).
    await page.locator('#nav-photos').click();

    await waitInPage(page, 'a new thumbnail of changed.jpg loaded', (old) => {
      const img = imgOf('changed.jpg');
      return img && img.complete && img.naturalWidth > 0 && img.getAttribute('src') !== old;
    }, oldSrc);
    const fresh = cardOf('changed.jpg').locator('.card__thumb img');
    const [r2, , b2] = await fresh.evaluate(centreColour);
    assert.ok(b2 > 200 && r2 < 60, `blue after the change: ${r2},${b2}`);

    await waitInPage(page, 'the thumbnail of broken.jpg loaded', () => {
      const img = imgOf('broken.jpg');
      return img && img.complete && img.naturalWidth > 0;
    });
  } finally {
    await close();
  }
});

test('a Photos reload answered after a newer one is dropped', async () => {
  const dir = join(host.dirs.root, 'late');
  await makePhotoFolder(dir, [{ name: 'late-1.jpg', mtime: Date.UTC(2033, 0, 1) }]);
  await addFolder(host, dir);
  const { page, close } = await openPage(host);
  let releaseFirst = () => {};
  try {
    const before = (await host.invoke('get_photos', { folderId: null })).length;
    await waitInPage(page, `the status line to count the ${before} photos`, (n) => new RegExp(`^${n} photos?$`).test(document.getElementById('photo-status').textContent)
      || /\/ \d+ photos$/.test(document.getElementById('photo-status').textContent), before);
    // The first reload's answer (the smaller library) is held until the
    // second one has been painted.
    let calls = 0;
    const secondPainted = new Promise((r) => { releaseFirst = r; });
    let firstAnswered;
    const firstDone = new Promise((r) => { firstAnswered = r; });
    await page.route('**/invoke/get_photos', async (route) => {
      calls += 1;
      const mine = calls;
      const response = await route.fetch();
      if (mine === 1) await secondPainted;
      await route.fulfill({ response });
      if (mine === 1) firstAnswered();
    });
    await page.locator('#nav-photos').click();
    await until('the first reload asked', () => calls >= 1, { interval: 20 });
    const dir2 = join(host.dirs.root, 'late-2');
    await makePhotoFolder(dir2, [{ name: 'late-2.jpg', mtime: Date.UTC(2033, 0, 2) }]);
    await addFolder(host, dir2);
    await page.locator('#nav-photos').click();
    const name = page.locator('#photo-grid .card__meta-name', { hasText: 'late-2.jpg' });
    await name.waitFor();
    releaseFirst();
    await firstDone;
    await settle(page);
    assert.ok(calls >= 2);
    assert.equal(await name.count(), 1, 'the older answer did not paint over the newer one');
  } finally {
    releaseFirst();
    await close();
  }
});

test('screenshots of the grid in both themes and languages', async () => {
  const dir = join(host.dirs.root, 'shots');
  await makePhotoFolder(dir, Array.from({ length: 12 }, (_, i) => ({ name: `IMG_${3100 + i}.jpg`, mtime: Date.UTC(2031, 0, 12 - i) })));
  await addFolder(host, dir);
  for (const lang of ['en-US', 'zh-CN']) {
    for (const theme of ['dark', 'light']) {
      const { page, close } = await openPage(host, { lang, theme });
      try {
        await waitInPage(page, 'the first thumbnails loaded', () => {
          const imgs = [...document.querySelectorAll('#photo-grid > .card img')].slice(0, 10);
          return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
        });
        await animationsDone(page);
        await painted(page);
        await shot(page, `grid-${theme}-${lang}`);
      } finally {
        await close();
      }
    }
  }
});
