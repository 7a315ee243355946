// Multi-select: the Select buttons, clicks, the rubber band, Ctrl+A, the
// Escape chain and the two selection bars, against the real back end.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost, trackInvokes } from './lib/harness.mjs';
import { painted, until, waitInPage } from './lib/wait.mjs';

const N = 12;
const name = (i) => `p${String(i).padStart(2, '0')}.jpg`;

let host;
before(async () => {
  host = await startHost();
  const dir = join(host.dirs.root, 'photos');
  const now = Date.now();
  // Newest first in the grid: p00 leads.
  await makePhotoFolder(dir, Array.from({ length: N }, (_, i) => ({ name: name(i), mtime: now - i * 60000 })));
});
// Each test starts from an empty library and these photos.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, join(host.dirs.root, 'photos'));
});
after(async () => { await host?.stop(); });

const card = (page, i) => page.locator('#photo-grid > .card', { hasText: name(i) });
const count = (page) => page.locator('#selection-count');

const openGrid = (opts) => openPage(host, { cards: N, ...opts });

async function selectedNames(page) {
  return page.locator('#photo-grid > .card.card--selected .card__meta-name').allTextContents();
}

// The centre of a card's thumbnail in window coordinates.
async function thumbCentre(page, i) {
  const box = await card(page, i).locator('.card__thumb').boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

test('select mode: clicks toggle, a drag adds what it covers, Ctrl+A takes the whole list', async () => {
  const { page, close } = await openGrid();
  try {
    await page.getByRole('button', { name: 'Select', exact: true }).first().click();
    await page.locator('#selection-bar').waitFor();
    assert.equal(await page.locator('#btn-select-mode').textContent(), 'Done');
    assert.equal(await count(page).textContent(), '0 selected');
    for (const id of ['btn-selection-tag', 'btn-selection-rate', 'btn-selection-clear-tags', 'btn-selection-export']) {
      assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
    }
    assert.equal(await page.locator('#btn-selection-cancel').isDisabled(), false);
    // Delete belongs to the Rejects and Duplicates views.
    assert.equal(await page.locator('#btn-selection-delete').isVisible(), false);
    assert.equal(await card(page, 0).locator('.card__check').isVisible(), true);

    // A click selects instead of opening the preview; a second deselects.
    await card(page, 3).click();
    assert.equal(await count(page).textContent(), '1 selected');
    assert.equal(await page.locator('#preview-overlay').isVisible(), false);
    assert.equal(await page.locator('#btn-selection-tag').isDisabled(), false);
    await card(page, 3).click();
    assert.equal(await count(page).textContent(), '0 selected');
    await card(page, 3).click();

    // Stars rate in select mode and leave the selection alone.
    await card(page, 5).locator('.card__star[data-n="2"]').click();
    await card(page, 5).locator('.card__star--on').nth(1).waitFor();
    assert.equal(await count(page).textContent(), '1 selected');

    // A press and release within 4 px is a click: it toggles the one card.
    const c1 = await thumbCentre(page, 1);
    await page.mouse.move(c1.x, c1.y);
    await page.mouse.down();
    await page.mouse.move(c1.x + 3, c1.y + 2);
    await page.mouse.up();
    assert.deepEqual(await selectedNames(page), [name(1), name(3)]);

    // A drag from p00 to p02 adds p00 and p02, keeps p01 and p03, deselects nothing.
    const a = await thumbCentre(page, 0);
    const b = await thumbCentre(page, 2);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move((a.x + b.x) / 2, a.y + 5, { steps: 4 });
    assert.equal(await page.locator('.selection-box').isVisible(), true);
    assert.equal(await page.locator('#photo-grid > .card.card--sel-hover').count(), 2);
    await page.mouse.move(b.x, b.y, { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.locator('.selection-box').count(), 0);
    assert.equal(await page.locator('.card--sel-hover').count(), 0);
    assert.deepEqual(await selectedNames(page), [name(0), name(1), name(2), name(3)]);
    assert.equal(await count(page).textContent(), '4 selected');

    // A drag that starts on a star row starts no rubber band.
    const s = await card(page, 6).locator('.card__stars').boundingBox();
    await page.mouse.move(s.x + 3, s.y + s.height / 2);
    await page.mouse.down();
    await page.mouse.move(s.x + 150, s.y + 120, { steps: 4 });
    assert.equal(await page.locator('.selection-box').count(), 0);
    await page.mouse.up();
    assert.equal(await count(page).textContent(), '4 selected');

    // Ctrl+A in a text field selects its text, not the photos.
    await page.locator('#search-input').fill('abc');
    await page.locator('#search-input').press('Control+a');
    assert.equal(await count(page).textContent(), '4 selected');
    assert.equal(await page.evaluate(() => {
      const i = document.getElementById('search-input');
      return i.value.slice(i.selectionStart, i.selectionEnd);
    }), 'abc');
    // The name search that the field started ends with the whole list again,
    // reloaded once the emptied box's debounce has run.
    const reloads = await trackInvokes(page, 'get_photos');
    await page.locator('#search-input').fill('');
    await until('the reloaded list', () => reloads.total > 0 && reloads.current === 0);
    await painted(page);
    await waitInPage(page, `${N} cards and the status line "${N} photos"`, (n) => document.querySelectorAll('#photo-grid > .card').length === n
      && document.getElementById('photo-status').textContent === `${n} photos`, N);
    await page.locator('#photo-status').click();
    await page.keyboard.press('Control+a');
    assert.equal(await count(page).textContent(), `${N} selected`);
    assert.equal(await page.locator('#photo-grid > .card.card--selected').count(), N);

    // Done leaves select mode and empties the selection.
    await page.locator('#btn-select-mode').click();
    assert.equal(await page.locator('#selection-bar').isVisible(), false);
    assert.equal(await page.locator('#selection-bar-secondary').isVisible(), false);
    assert.equal(await page.locator('#photo-grid > .card.card--selected').count(), 0);
    assert.equal(await card(page, 0).locator('.card__check').isVisible(), false);

    // Ctrl+A outside select mode switches it on with everything selected.
    await page.keyboard.press('Control+a');
    assert.equal(await count(page).textContent(), `${N} selected`);
    await page.locator('#btn-selection-cancel').click();
    assert.equal(await page.locator('#selection-bar').isVisible(), false);
  } finally {
    await close();
  }
});

test('Escape closes one layer at a time, picker, tag dialog, preview, rate picker, confirmation, then leaves select mode', async () => {
  const { page, close } = await openGrid();
  const bars = page.locator('#selection-bar');
  try {
    // Ctrl+A over the preview leaves the grid behind it alone; Escape closes
    // the preview, and then Ctrl+A takes everything.
    await card(page, 0).click();
    await page.locator('#preview-overlay').waitFor();
    await page.keyboard.press('Control+a');
    assert.equal(await bars.isVisible(), false, 'no select mode under the preview');
    await page.keyboard.press('Escape');
    await page.locator('#preview-overlay').waitFor({ state: 'hidden' });
    await page.keyboard.press('Control+a');
    assert.equal(await count(page).textContent(), `${N} selected`);
    assert.equal(await bars.isVisible(), true);

    // Each dialog hides the bars; one Escape closes it and they come back.
    const layers = [
      ['tag picker', '#btn-selection-tag', '#tagpick-overlay'],
      ['rate picker', '#btn-selection-rate', '#rate-overlay'],
      ['confirmation', '#btn-selection-clear-tags', '#confirm-overlay'],
    ];
    for (const [what, opener, overlay] of layers) {
      await page.locator(opener).click();
      await page.locator(overlay).waitFor();
      assert.equal(await bars.isVisible(), false, `${what} hides the bars`);
      await page.keyboard.press('Escape');
      await page.locator(overlay).waitFor({ state: 'hidden' });
      assert.equal(await bars.isVisible(), true, `${what}: the bars come back`);
      assert.equal(await count(page).textContent(), `${N} selected`, what);
    }

    // The tag dialog's own field uses the Escape: select mode stays.
    await card(page, 2).locator('.card__edit').click();
    await page.locator('#edit-overlay').waitFor();
    assert.equal(await bars.isVisible(), false, 'the tag dialog hides the bars');
    await page.locator('#edit-input').press('Escape');
    await page.locator('#edit-overlay').waitFor({ state: 'hidden' });
    assert.equal(await bars.isVisible(), true);
    // ... and with the focus elsewhere the chain closes it.
    await card(page, 2).locator('.card__edit').click();
    await page.locator('#edit-overlay').waitFor();
    await page.locator('#edit-overlay .dialog__title').click();
    await page.keyboard.press('Escape');
    await page.locator('#edit-overlay').waitFor({ state: 'hidden' });
    assert.equal(await count(page).textContent(), `${N} selected`);

    // Nothing open: Escape leaves select mode.
    await page.keyboard.press('Escape');
    assert.equal(await bars.isVisible(), false);
    assert.equal(await page.locator('#btn-select-mode').textContent(), 'Select');
    assert.equal(await page.locator('#photo-grid > .card.card--selected').count(), 0);
  } finally {
    await close();
  }
});

test('two hints in a row: the first goes at once, the second 2.5 s later, above the bar', async () => {
  const { page, close } = await openGrid();
  try {
    // Each hint's arrival and removal, as the page sees them.
    await page.evaluate(() => {
      window.__hints = [];
      new MutationObserver((muts) => {
        for (const m of muts) {
          for (const n of m.addedNodes) {
            if (!n.classList || !n.classList.contains('selection-toast')) continue;
            const bar = document.getElementById('selection-bar').getBoundingClientRect();
            n.__i = window.__hints.length;
            window.__hints.push({
              text: n.textContent, at: performance.now(), gap: bar.top - n.getBoundingClientRect().bottom,
              shown: document.querySelectorAll('.selection-toast').length,
            });
          }
          for (const n of m.removedNodes) if (n.__i !== undefined) window.__hints[n.__i].gone = performance.now();
        }
      }).observe(document.body, { childList: true });
    });
    await page.locator('#btn-select-mode').click();
    await card(page, 0).click();
    await card(page, 1).click();
    for (const n of [2, 3]) {
      await page.locator('#btn-selection-rate').click();
      await page.locator(`#rate-picker .rate-picker__star:nth-child(${n})`).click();
      await waitInPage(page, `hint ${n - 1} shown`, (k) => window.__hints.length === k, n - 1);
    }
    await waitInPage(page, 'both hints shown and gone', () => window.__hints.length === 2 && window.__hints.every((h) => h.gone), null, { timeout: 10000 });
    const [first, second] = await page.evaluate(() => window.__hints);
    assert.deepEqual([first.text, second.text], ['2 photos rated', '2 photos rated']);
    assert.equal(second.shown, 1, 'one hint at a time');
    assert.ok(first.gone <= second.at + 1, 'the first goes when the second comes');
    // The observer sees the hint only when the task that added it (and started its
    // timer) ends, which under load can be a good part of a second later.
    assert.ok(second.gone - second.at >= 2000, `the second stays 2.5 s (${second.gone - second.at} ms)`);
    assert.ok(second.gap >= 9, `10 px above the bar (${second.gap})`);
  } finally {
    await close();
  }
});

test('the selection bars in both themes and languages', async () => {
  for (const theme of ['dark', 'light']) {
    for (const lang of ['en-US', 'zh-CN']) {
      const { page, close } = await openGrid({ theme, lang });
      try {
        await page.keyboard.press('Control+a');
        await page.locator('#selection-bar').waitFor();
        await page.mouse.move(5, 5);
        await shot(page, `selection-bars-${theme}-${lang}`);
        // Every bar button fits on its line.
        const clipped = await page.evaluate(() => [...document.querySelectorAll('.selection-bar .btn, .selection-bar__count')]
          .filter((b) => b.offsetParent && b.scrollWidth > b.clientWidth + 1).map((b) => b.id || b.className));
        assert.deepEqual(clipped, []);
      } finally {
        await close();
      }
    }
  }
});
