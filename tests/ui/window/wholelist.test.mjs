// The whole library in the real window at 10,000 photos: Ctrl+A as soon as
// the first cards show counts every photo, a batch rating right after a
// rescan rates every photo in the store, and the Rejects view keeps its
// place over a rescan. Screenshots of each, and of the Filter panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fillBigLibrary } from '../lib/biglib.mjs';
import { startWindow } from '../lib/window.mjs';
import { until } from '../lib/wait.mjs';

const N = Number(process.env.KAVO_WINDOW_PHOTOS || 10000);
const REJECT = (i) => i % 20 === 7;

// Runs in the page: the card at the top of a view, marked so that a repaint
// (new cards) can be told from the same cards.
function topCard(viewId) {
  const view = document.getElementById(viewId);
  const top = view.getBoundingClientRect().top - 0.5;
  const card = [...view.querySelectorAll('.grid > .card')].find((c) => c.getBoundingClientRect().top >= top);
  if (!card) return null;
  const seen = !!card.__seen;
  card.__seen = true;
  return { name: card.querySelector('.card__meta-name').textContent, seen };
}

function pressCtrlA() {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
}

async function ratings(w) {
  const counts = {};
  for (const p of await w.invoke('get_photos', { folderId: null })) counts[p.rating || 0] = (counts[p.rating || 0] || 0) + 1;
  return counts;
}

test(`the whole library of ${N} photos in the window: Ctrl+A, a rating after a rescan, the Rejects view`, async () => {
  const w = await startWindow({ setup: (host) => fillBigLibrary(host, N) });
  try {
    await w.waitFor(() => !!document.querySelector('#photo-grid > .card'));
    await w.exec(pressCtrlA);
    await w.waitFor((n) => document.getElementById('selection-count').textContent === `${n} selected`, N);
    const inStore = (await w.invoke('get_photos', { folderId: null })).length;
    assert.equal(inStore, N);
    await w.shot(`wholelist-ctrl-a-${N}`);

    // A rating given at once after a rescan.
    await w.exec(() => {
      window.__scans = 0;
      window.hostBridge.listen('scan-complete', () => { window.__scans += 1; });
    });
    await w.invoke('scan_folders');
    await w.click('#btn-selection-rate');
    await w.click('.rate-picker__star:nth-child(3)');
    await until('every photo rated 3 in the store', async () => (await ratings(w))[3] === N, 120000);
    assert.equal(await w.text('#selection-count'), `${N} selected`);
    await w.shot(`wholelist-rated-after-rescan-${N}`);
    await w.click('#btn-selection-cancel');

    // The Rejects view scrolled deep, and a rescan.
    const all = await w.invoke('get_photos', { folderId: null });
    await w.invoke('toggle_color_tag', { fileIds: all.filter((_, i) => REJECT(i)).map((p) => p.id), color: 'reject' });
    await w.click('#btn-rejects-view');
    const rejects = all.filter((_, i) => REJECT(i)).length;
    await w.waitFor((n) => Number.parseInt(document.getElementById('reject-status').textContent, 10) >= n, rejects);
    await w.exec(() => { document.getElementById('view-rejects').scrollTop = 8000; });
    await w.waitFor(() => !document.body.classList.contains('scrolling'));
    const place = await w.waitFor(topCard, 'view-rejects');
    const status = await w.text('#reject-status');
    const scans = await w.exec(() => window.__scans);
    await w.invoke('scan_folders');
    await w.waitFor((s) => window.__scans > s, scans);
    // The repaint of the reload: the top card is a new one.
    const after = await until('the rejects painted again', async () => {
      const t = await w.exec(topCard, 'view-rejects');
      return t && !t.seen ? t : null;
    }, 60000);
    assert.equal(after.name, place.name, 'the card at the top after the reload');
    assert.equal(await w.text('#reject-status'), status);
    await w.shot(`wholelist-rejects-after-rescan-${N}`);

    // The Filter panel over the grid.
    await w.click('#btn-gallery-view');
    await w.click('#btn-color-filter');
    await w.waitFor(() => !document.getElementById('color-filter').hidden);
    await w.shot(`wholelist-filter-panel-${N}`);
  } finally {
    await w.close();
  }
});
