// A library of 10,000 photos in the real window (kavo --automation under
// Xvfb): a filter's count is the store's, and the first fully visible photo
// stays in place when the side panel opens and closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makeManyPhotos } from '../lib/harness.mjs';
import { until } from '../lib/wait.mjs';
import { startWindow } from '../lib/window.mjs';

const N = 10000;

// Runs in the page: whether the status line's total ("N photos", "shown / N
// photos") is n. Sent as its own text, so it names nothing outside.
function totalIs(n) {
  const m = /([\d,]+) photos$/.exec(document.getElementById('photo-status').textContent);
  return !!m && Number(m[1].replace(/,/g, '')) === n;
}

// Runs in the page: the first card wholly inside the view and its place,
// once the view rests (the rows in view are filled in after a scroll).
function firstVisible() {
  if (document.body.classList.contains('scrolling')) return null;
  const top = document.getElementById('view-photos').getBoundingClientRect().top;
  for (const c of document.querySelectorAll('#photo-grid > .card')) {
    const r = c.getBoundingClientRect();
    if (r.top >= top) return { name: c.querySelector('.card__meta-name').textContent, top: Math.round(r.top) };
  }
  return null;
}

// Runs in the page: where the card of that name is, when no animation runs.
function placeOf(name) {
  if (!document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect.getComputedTiming().endTime === Infinity)) return null;
  const card = [...document.querySelectorAll('#photo-grid > .card')]
    .find((c) => c.querySelector('.card__meta-name').textContent === name);
  return card ? { top: Math.round(card.getBoundingClientRect().top) } : null;
}

test('10,000 photos in the window: a filter counts what the store holds; the side panel keeps the place', async () => {
  const w = await startWindow({
    lang: 'en-US',
    theme: 'dark',
    setup: async (host) => {
      const dir = join(host.dirs.root, 'card');
      await makeManyPhotos(dir, N, { prefix: 'DSC_' });
      await addFolder(host, dir);
      const all = await host.invoke('get_photos', { folderId: null });
      await host.invoke('set_rating_files', { fileIds: all.filter((_, i) => i % 3 === 0).map((p) => p.id), rating: 3 });
    },
  });
  try {
    const all = await w.invoke('get_photos', { folderId: null });
    assert.equal(all.length, N);
    const store = all.filter((p) => p.rating === 3).length;
    await until('the whole library listed', () => w.exec(totalIs, N), 180000);

    await w.click('#btn-rating-filter');
    await w.click('#rating-panel-items label:nth-child(4) input');
    await w.click('#photo-status');
    await until('the filtered count', () => w.exec(totalIs, store), 180000);
    await w.shot(`library-filter-count-${store}-of-store-${store}`);
    await w.click('#btn-rating-filter');
    await w.click('#btn-rating-clear');
    await w.click('#photo-status');
    await until('every photo back', () => w.exec(totalIs, N), 180000);

    // Well past the first page, at rest.
    await w.waitFor((y) => {
      const v = document.getElementById('view-photos');
      v.scrollTop = y;
      return Math.abs(v.scrollTop - y) < 1;
    }, 20000);
    const first = await until('a card wholly in view, at rest', () => w.exec(firstVisible), 20000);
    for (const step of ['opens', 'closes']) {
      await w.click('#btn-panel-tree');
      await w.waitFor((open) => document.getElementById('side-panel').classList.contains('sidepanel--open') === open,
        step === 'opens');
      const place = await until(`${first.name} at rest`, () => w.exec(placeOf, first.name), 60000);
      assert.equal(place.top, first.top, `the side panel ${step}: ${first.name} stays in place`);
      if (step === 'opens') await w.shot('library-place-kept-side-panel-open');
    }
  } finally {
    await w.close();
  }
});
