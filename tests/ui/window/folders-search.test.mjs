// The real window: the Folders view picks up a folder through Refresh, the
// searches of the Photos view, screenshots of the views.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

async function type(w, css, text) {
  const el = await w.session.call('POST', '/element', { using: 'css selector', value: css });
  const id = Object.values(el)[0];
  await w.session.call('POST', `/element/${id}/clear`, {});
  if (text) await w.session.call('POST', `/element/${id}/value`, { text });
  // Element Clear sends no input event; the page's search listens to it.
  else await w.exec((sel) => document.querySelector(sel).dispatchEvent(new Event('input')), css);
}

// Waits until the grid's card names, sorted and joined with ",", are `want`.
const cardsAre = (w, grid, want) => w.waitFor((g, names) =>
  [...document.querySelectorAll(`${g} .card .card__meta-name`)].map((e) => e.textContent).sort().join(',') === names,
grid, want);

for (const [lang, theme] of [['en-US', 'dark'], ['zh-CN', 'light']]) {
  test(`Folders view and search in the window (${lang}, ${theme})`, async () => {
    const w = await startWindow({ lang, theme });
    try {
      const dir = join(w.dirs.root, 'photos');
      await makePhotoFolder(dir, [
        { name: 'red.jpg', color: '#ff0000' },
        { name: 'green.jpg', color: '#00ff00' },
        { name: 'red copy.jpg', color: '#ff0000' },
      ]);
      await w.invoke('add_folder', { path: dir });

      // The list was read at start; Refresh rescans and reads it again.
      await w.click('#nav-folders');
      await w.waitFor(() => !!document.querySelector('#folder-list .empty'));
      await w.click('#btn-refresh');
      await w.waitFor((p) => [...document.querySelectorAll('.folder-item__path')].some((e) => e.textContent === p), dir);
      assert.match(await w.text('.folder-item__count'), /3/);
      await w.shot(`folders-${lang}-${theme}`);

      // A folder row opens its photos; the name search narrows them.
      await w.click('.folder-item__text');
      await cardsAre(w, '#photo-grid', 'green.jpg,red copy.jpg,red.jpg');
      await type(w, '#search-input', 'red');
      await cardsAre(w, '#photo-grid', 'red copy.jpg,red.jpg');
      await w.shot(`search-${lang}-${theme}`);

      // No engine in this window: semantic search says so.
      await type(w, '#semantic-search-input', 'sunset');
      const notReady = lang === 'en-US' ? 'AI not ready for semantic search' : null;
      await w.waitFor(() => document.querySelectorAll('#photo-grid .card').length === 0);
      if (notReady) assert.equal(await w.text('#photo-status'), notReady);
      await type(w, '#semantic-search-input', '');
      await type(w, '#search-input', '');
      await w.waitFor(() => document.querySelectorAll('#photo-grid .card').length === 3);

      await w.click('#btn-dup-view');
      await w.waitFor(() => document.querySelectorAll('#dup-grid .card--dup').length === 2);
      await w.shot(`duplicates-${lang}-${theme}`);
      await w.click('#btn-rejects-view');
      await w.waitFor(() => !document.querySelector('#view-rejects').classList.contains('view--hidden'));
      await w.waitFor(() => document.querySelector('#reject-grid').children.length > 0);
      await w.shot(`rejects-${lang}-${theme}`);
      await w.click('#nav-tags');
      await w.waitFor(() => !!document.querySelector('#tag-list .tags__empty'));
      await w.shot(`tags-${lang}-${theme}`);
    } finally {
      await w.close();
    }
  });
}
