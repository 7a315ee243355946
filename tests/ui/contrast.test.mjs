// Text on the glass panels and pickers can be read over any thumbnail: its
// contrast with every pixel behind it, measured from screenshots over the
// brightest and busiest thumbnails, is at least 4.5:1 in both themes. Lists
// show their last item whole, and disabled buttons look disabled.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost, SCREENSHOT_DIR } from './lib/harness.mjs';
import { animationsDone, waitInPage } from './lib/wait.mjs';

const LENSES = Array.from({ length: 10 }, (_, i) => `Lens ${String.fromCharCode(65 + i)} 24-70mm f/2.8`);
// The backdrops: white, and busy colourful noise and stripes.
const BUSY = [
  ['plasma.jpg', ['-seed', '7', 'plasma:fractal']],
  ['stripes.jpg', ['pattern:vertical3', '-fill', 'yellow', '-opaque', 'black']],
  ['checks.jpg', ['pattern:checkerboard', '-negate']],
  ['rainbow.jpg', ['gradient:red-blue', '-function', 'sinusoid', '6,0', '-modulate', '100,300,100']],
];

let host;
before(async () => {
  host = await startHost();
  const dir = join(host.dirs.root, 'photos');
  await makePhotoFolder(dir, LENSES.map((lens, i) => ({ name: `white_${i}.jpg`, color: 'white', width: 320, height: 240, lens })));
  for (let k = 0; k < 6; k++) {
    for (const [name, args] of BUSY) {
      execFileSync('convert', ['-size', '320x240', ...args, join(dir, `${k}_${name}`)]);
    }
  }
  await addFolder(host, dir);
});
after(async () => {
  await host?.stop();
});

// Runs in the page: every text box to judge, { what, rect, color } with the
// text's colour as [r, g, b]: the lines of an element's text (an input's
// content box for its placeholder), clipped by the ancestors that clip.
function textBoxes(selectors) {
  const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
  const clip = (el, r) => {
    let { left, top, right, bottom } = r;
    for (let a = el.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflow === 'visible') continue;
      const c = a.getBoundingClientRect();
      left = Math.max(left, c.left); top = Math.max(top, c.top);
      right = Math.min(right, c.right); bottom = Math.min(bottom, c.bottom);
    }
    return right > left && bottom > top ? { x: left, y: top, width: right - left, height: bottom - top } : null;
  };
  const out = [];
  for (const sel of selectors) {
    for (const el of document.querySelectorAll(sel)) {
      if (el.closest('[hidden]')) continue;
      const placeholder = el.tagName === 'INPUT' && !el.value;
      let rects;
      if (el.tagName === 'INPUT' || el.tagName === 'SELECT') {
        const s = getComputedStyle(el);
        const r = el.getBoundingClientRect();
        const px = (v) => Number.parseFloat(v) || 0;
        rects = [{ left: r.left + px(s.borderLeftWidth) + px(s.paddingLeft), top: r.top + px(s.borderTopWidth) + px(s.paddingTop),
                   right: r.right - px(s.borderRightWidth) - px(s.paddingRight),
                   bottom: r.bottom - px(s.borderBottomWidth) - px(s.paddingBottom) }];
      } else {
        const range = document.createRange();
        range.selectNodeContents(el);
        rects = [...range.getClientRects()];
      }
      const style = getComputedStyle(el, placeholder ? '::placeholder' : null);
      for (const r of rects) {
        const rect = clip(el, r);
        if (!rect) continue;
        out.push({ what: `${sel}${placeholder ? ' (placeholder)' : ''}: ${el.textContent.trim().slice(0, 20)}`,
                   rect, color: rgb(style.color) });
      }
    }
  }
  return out;
}

const lum = ([r, g, b]) => {
  const f = (v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
};
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };

// The lowest contrast of each box's text colour with the pixels behind the
// text (a screenshot with every text made transparent), worst first.
async function contrasts(page, selectors, name) {
  const boxes = await page.evaluate(textBoxes, selectors);
  assert.ok(boxes.length > 0, `${name}: text to judge`);
  await page.addStyleTag({ content: '* { color: transparent !important; text-shadow: none !important; caret-color: transparent !important; } ::placeholder { color: transparent !important; }' });
  const png = await page.screenshot({ animations: 'disabled' });
  await page.evaluate(() => document.head.lastElementChild.remove());
  const dir = join(SCREENSHOT_DIR, 'chromium');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `contrast-${name}-backdrop.png`);
  writeFileSync(path, png);
  const vp = page.viewportSize();
  const raw = execFileSync('convert', [path, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  return boxes.map((b) => {
    let worst = Infinity;
    const x0 = Math.max(0, Math.ceil(b.rect.x)); const x1 = Math.min(vp.width, Math.floor(b.rect.x + b.rect.width));
    const y0 = Math.max(0, Math.ceil(b.rect.y)); const y1 = Math.min(vp.height, Math.floor(b.rect.y + b.rect.height));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const i = (y * vp.width + x) * 3;
        worst = Math.min(worst, ratio(b.color, [raw[i], raw[i + 1], raw[i + 2]]));
      }
    }
    return { what: b.what, worst: Math.round(worst * 100) / 100 };
  }).sort((a, b) => a.worst - b.worst);
}

// Each surface: how it opens, and the text on it.
const SURFACES = [
  { name: 'filter-panel', open: async (page) => {
    await page.locator('#btn-color-filter').click();
    await page.locator('.filter-lens__item').nth(LENSES.length - 1).waitFor();
  }, text: ['#color-filter .color-filter__title', '.filter-lens__item', '#btn-color-filter-clear', '.color-filter__focal input'] },
  { name: 'rating-panel', open: (page) => page.locator('#btn-rating-filter').click(),
    text: ['#rating-panel .color-filter__title', '.rating-panel__stars--none', '#btn-rating-clear'] },
  // Scrolled, so that cards pass under the bar (and under the selection bar).
  { name: 'search-bar', open: async (page) => {
    await page.locator('#btn-select-mode').click();
    await page.evaluate(() => { document.getElementById('view-photos').scrollTop = 120; });
  }, text: ['#search-input', '#semantic-search-input', '#search-mode', '#selection-count', '#btn-selection-cancel'] },
  { name: 'rate-picker', open: async (page) => {
    await page.keyboard.press('Control+A');
    await page.locator('#btn-selection-rate').click();
  }, text: ['#rate-overlay .dialog__title', '#rate-cancel'] },
  { name: 'tag-picker', open: async (page) => {
    await page.keyboard.press('Control+A');
    await page.locator('#btn-selection-tag').click();
    await page.locator('#tagpick-search').waitFor();
  }, text: ['#tagpick-overlay .dialog__title', '#tagpick-search', '.tagpick-empty', '.tagpick-item', '#tagpick-cancel'] },
];

test('text on panels, pickers and the search bar has 4.5:1 over the brightest and busiest thumbnails', async () => {
  const failures = [];
  for (const theme of ['dark', 'light']) {
    for (const s of SURFACES) {
      const { page, close } = await openPage(host, { theme, cards: 34 });
      try {
        await waitInPage(page, 'the thumbnails shown', () => [...document.querySelectorAll('#photo-grid > .card img')]
          .slice(0, 12).every((img) => img.complete && img.naturalWidth > 0));
        await s.open(page);
        await animationsDone(page);
        // The glass is back once the view rests after a scroll.
        await waitInPage(page, 'the view at rest', () => !document.body.classList.contains('scrolling'));
        await shot(page, `contrast-${theme}-${s.name}`, { animations: 'disabled' });
        for (const c of await contrasts(page, s.text, `${theme}-${s.name}`)) {
          if (c.worst < 4.5) failures.push(`${theme} ${s.name}: ${c.what} ${c.worst}:1`);
        }
      } finally {
        await close();
      }
    }
  }
  assert.deepEqual(failures, []);
});

test('the lens list shows its last lens whole, and a click on it ticks it', async () => {
  const { page, close } = await openPage(host, { cards: 1 });
  try {
    await page.locator('#btn-color-filter').click();
    const last = page.locator('.filter-lens__item').nth(LENSES.length - 1);
    await last.waitFor();
    await page.evaluate(() => { document.getElementById('color-filter-lens').scrollTop = 1e6; });
    const fit = await page.evaluate(() => {
      const list = document.getElementById('color-filter-lens').getBoundingClientRect();
      const panel = document.getElementById('color-filter').getBoundingClientRect();
      const item = [...document.querySelectorAll('.filter-lens__item')].at(-1).getBoundingClientRect();
      return { item: [item.top, item.bottom], list: [list.top, list.bottom], panel: [panel.top, panel.bottom],
               view: window.innerHeight };
    });
    assert.ok(fit.item[1] <= fit.list[1] + 0.5 && fit.item[1] <= fit.panel[1] + 0.5 && fit.item[1] <= fit.view,
      `the last lens whole: ${JSON.stringify(fit)}`);
    // A click on the lower half of what shows.
    const box = await last.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height * 0.75);
    await waitInPage(page, 'the last lens ticked', () =>
      [...document.querySelectorAll('.filter-lens__item')].at(-1).classList.contains('filter-lens__item--on'));
  } finally {
    await close();
  }
});

// A disabled button looks disabled: grey, not a dimmed blue or red (its
// colour as seen over the bar, opacity applied, has little saturation), with
// text that is not the enabled white, and the default cursor.
test('disabled selection buttons look disabled in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const { page, close } = await openPage(host, { theme, cards: 1 });
    try {
      await page.locator('#btn-select-mode').click();
      const look = (id) => page.evaluate((i) => {
        const rgb = (c) => c.match(/[\d.]+/g).map(Number);
        const el = document.getElementById(i);
        const s = getComputedStyle(el);
        const [r, g, b, a = 1] = rgb(s.backgroundColor);
        const bar = rgb(getComputedStyle(el.closest('.selection-bar')).backgroundColor);
        const o = Number(s.opacity) * a;
        const seen = [r, g, b].map((v, k) => v * o + bar[k] * (1 - o));
        return { disabled: el.disabled, spread: Math.max(...seen) - Math.min(...seen), color: s.color, cursor: s.cursor };
      }, id);
      for (const id of ['btn-selection-tag', 'btn-selection-clear-tags', 'btn-selection-rate', 'btn-selection-export']) {
        const off = await look(id);
        await page.locator('#photo-grid > .card').first().click();
        const on = await look(id);
        await page.locator('#photo-grid > .card').first().click();
        assert.deepEqual([off.disabled, on.disabled], [true, false], `${theme} ${id}`);
        assert.ok(off.spread < 40, `${theme} ${id}: a grey look when disabled: ${JSON.stringify(off)}`);
        assert.ok(off.color !== on.color || on.spread < 40, `${theme} ${id}: text dimmed: ${JSON.stringify([off, on])}`);
        assert.equal(off.cursor, 'default', `${theme} ${id}`);
      }
    } finally {
      await close();
    }
  }
});
