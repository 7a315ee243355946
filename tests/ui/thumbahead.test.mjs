// The thumbnail look-ahead: rows just below the scrolled view ask for their
// thumbnails before they show, so a row scrolled into view is not grey.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { bigLibraryHost } from './lib/biglib.mjs';
import { openPage } from './lib/harness.mjs';
import { waitInPage } from './lib/wait.mjs';

const N = 2500;
let host;
let cleanup = () => {};
before(async () => {
  ({ host, cleanup } = await bigLibraryHost(N));
});
after(async () => {
  await host?.stop();
  cleanup();
});

// Runs in the page: the cards of the rows wholly below the view, within
// `margin` px of its bottom edge, and how many of them have a source.
function belowView(margin) {
  const view = document.getElementById('view-photos');
  const bottom = view.getBoundingClientRect().bottom;
  const cards = [...document.querySelectorAll('#photo-grid > .card')].filter((c) => {
    const top = c.getBoundingClientRect().top;
    return top >= bottom && top < bottom + margin;
  });
  return { cards: cards.length, asked: cards.filter((c) => c._img && c._img.getAttribute('src')).length };
}

test('the rows below the view ask for their thumbnails before they are scrolled to', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    await waitInPage(page, 'the whole list', (n) =>
      document.getElementById('photo-status').textContent === `${n} photos`, N);
    for (let step = 1; step <= 6; step++) {
      await page.evaluate((s) => { document.getElementById('view-photos').scrollTop = s * 196; }, step * 3);
      // The test for every frame: belowView's body, as waitInPage runs it in the page.
      const seen = await waitInPage(page, `step ${step}: the next row's thumbnails asked for`, (margin) => {
        const view = document.getElementById('view-photos');
        const bottom = view.getBoundingClientRect().bottom;
        const cards = [...document.querySelectorAll('#photo-grid > .card')].filter((c) => {
          const top = c.getBoundingClientRect().top;
          return top >= bottom && top < bottom + margin;
        });
        const asked = cards.filter((c) => c._img && c._img.getAttribute('src')).length;
        return cards.length > 0 && asked === cards.length ? { cards: cards.length, asked } : false;
      }, 200, { timeout: 10000, seen: belowView });
      assert.ok(seen.cards > 0);
    }
  } finally {
    await close();
  }
});
