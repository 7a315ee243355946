// Every view of the real window in both themes and both languages, over a
// small library with awkward file names: each view shown by its own control,
// labelled in the language chosen, its content in place, then screenshots
// under build/ui-screenshots/window/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, addFolder, makePhotoFolder } from '../lib/harness.mjs';
import { keyedIn } from '../lib/views.mjs';
import { startWindow } from '../lib/window.mjs';

const NAMES = ['sunset at sea.jpg', '東京の夜.jpg', 'hash#1 50%.png', '<img src=x onerror=alert(1)>.jpg',
               'IMG_0001.jpg', 'IMG_0002.jpg'];

// The window shows the page built into kavo, from these sources.
const TABLES = Object.fromEntries(['en-US', 'zh-CN'].map((l) =>
  [l, JSON.parse(readFileSync(join(REPO, 'ui', 'locales', `${l}.json`), 'utf8'))]));
// As the page's t(): a count of one takes the key's singular form where there is one.
const lookUp = (lang, key) => key.split('.').reduce((n, p) => (n == null ? n : n[p]), TABLES[lang]);
const text = (lang, key, args = {}) => ((Number(args.count) === 1 && lookUp(lang, `${key}One`)) || lookUp(lang, key))
  .replace(/\{(\w+)\}/g, (_, name) => String(args[name]));

// Runs in the page: the icon bar has finished opening (it slides in from
// zero width, and its buttons cannot be clicked before).
function iconBarOpen() {
  return document.getElementById('iconbar').getBoundingClientRect().width >= 29;
}

// Runs in the page: whether the element is displayed.
function shown(id) {
  const el = document.getElementById(id);
  return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

// Runs in the page: the trimmed text of the element, '' when there is none.
function textOf(css) {
  return document.querySelector(css)?.textContent.trim() ?? '';
}

// Each view: the control that shows it, and what it must hold once shown
// (awaited in the window; `dir` is the library folder).
const VIEWS = [
  ['photos', '#btn-gallery-view', async (w, lang) => {
    await w.waitFor((n) => {
      const imgs = [...document.querySelectorAll('#photo-grid > .card .card__thumb img')];
      return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, NAMES.length);
    assert.deepEqual(await w.exec(() => [...document.querySelectorAll('#photo-grid .card__meta-name')]
      .map((e) => e.textContent).sort()), [...NAMES].sort());
    assert.equal(await w.exec(textOf, '#photo-status'), text(lang, 'photos.status.count', { count: NAMES.length }));
  }],
  ['rejects', '#btn-rejects-view', async (w, lang) => {
    // The analysis has run: the status line counts the cards, or the grid says why it has none.
    const want = (n) => text(lang, 'photos.status.count', { count: n });
    await w.waitFor((texts) => {
      const cards = document.querySelectorAll('#reject-grid > .card').length;
      const empty = document.querySelector('#reject-grid > .empty')?.textContent.trim();
      return document.getElementById('reject-status').textContent === texts[cards] && (cards > 0 || !!empty);
    }, NAMES.map((_, i) => want(i)).concat(want(NAMES.length)));
  }],
  ['duplicates', '#btn-dup-view', async (w, lang) => {
    // Every photo has pixels of its own: no groups.
    await w.waitFor((none) => document.getElementById('dup-status').textContent === none, text(lang, 'duplicates.none'));
  }],
  ['folders', '#nav-folders', async (w, lang, dir) => {
    await w.waitFor((d) => [...document.querySelectorAll('.folder-item__path')].some((e) => e.textContent === d), dir);
    assert.equal(await w.exec(textOf, '#folder-status'), text(lang, 'folders.status.count', { count: 1 }));
  }],
  ['tags', '#nav-tags', async (w, lang) => {
    await w.waitFor((empty) => document.querySelector('#tag-list .tags__empty')?.textContent === empty,
      text(lang, 'tags.empty'));
  }],
  ['settings', '#nav-settings', async (w, lang) => {
    assert.equal(await w.exec(textOf, '.settings__title'), text(lang, 'settings.title'));
    await w.waitFor(() => document.getElementById('gpu-status').textContent.trim() !== ''
      && document.getElementById('model-status').textContent !== '…');
  }],
];

// Keyed texts the script sets for their state: either state's text will do.
const STATE_KEYS = new Set(['settings.on', 'settings.off']);

test('every view in both themes and both languages: shown, labelled, filled', async () => {
  let dir;
  const w = await startWindow({
    lang: 'en-US',
    setup: async (host) => {
      dir = join(host.dirs.root, 'library');
      await makePhotoFolder(dir, NAMES.map((name, i) => ({
        name, width: 320, height: 240, lens: i % 2 ? 'KV 50mm F1.8' : undefined, focal: i % 2 ? 50 : undefined,
      })));
      await addFolder(host, dir);
    },
  });
  try {
    for (const lang of ['en-US', 'zh-CN']) {
      for (const theme of ['dark', 'light']) {
        await w.invoke('set_setting', { key: 'language', value: lang });
        await w.reload(lang, (t) => localStorage.setItem('kavo-theme', t), theme);
        assert.equal(await w.exec(() => document.documentElement.getAttribute('data-theme')), theme);
        assert.equal(await w.exec(() => document.title), text(lang, 'app.title'));
        for (const [view, control, check] of VIEWS) {
          // Rejects and Duplicates are reached from the grid family's icon bar.
          if (view === 'rejects' || view === 'duplicates') {
            await w.click('#nav-photos');
            await w.waitFor(iconBarOpen);
          }
          await w.click(control);
          await w.waitFor(shown, `view-${view}`);
          assert.deepEqual(await w.exec(() => [...document.querySelectorAll('.view')]
            .filter((v) => !v.classList.contains('view--hidden')).map((v) => v.id)), [`view-${view}`]);
          await check(w, lang, dir);
          const keyed = await w.exec(keyedIn, { root: `view-${view}`, shownOnly: true });
          assert.ok(keyed.length > 0, `${view}: labelled`);
          for (const [attr, key, shownText] of keyed) {
            // A status line reads "loading" until its grid has a list, then its count.
            if (key === 'photos.status.loading' && /^\d+ (photos?|张照片)$/.test(shownText)) continue;
            const want = STATE_KEYS.has(key) ? [...STATE_KEYS].map((k) => text(lang, k)) : [text(lang, key)];
            assert.ok(want.includes(shownText), `${view} ${attr}=${key} in ${lang}: "${shownText}"`);
          }
          await w.shot(`${view}-${theme}-${lang}`);
        }
      }
    }
    // The hostile name is text on the page, never markup.
    await w.click('#nav-photos');
    await w.waitFor(iconBarOpen);
    await w.click('#btn-gallery-view');
    assert.equal(await w.exec(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.deepEqual(w.pageErrors(), []);
  } finally {
    await w.close();
  }
});
