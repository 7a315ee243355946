// Modal layers in the real window (kavo --automation under Xvfb): the title
// bar stays above every layer, so its menus must not act behind one; Ctrl+A
// must not change the selection behind it; the window buttons stay live.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { makePhotoFolder } from '../lib/harness.mjs';
import { startWindow } from '../lib/window.mjs';

const NAMES = ['a.jpg', 'b.jpg', 'c.jpg'];
const shown = (id) => { const el = document.getElementById(id); return !!el && !el.hidden; };
const selected = (grid) => document.querySelectorAll(`#${grid} .card.card--selected`).length;

// A press and release of the primary button at a point of the viewport, as
// the pointer does it (an element click would refuse a covered element).
async function pressAt(w, x, y) {
  await w.session.call('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y), duration: 0 },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
      ],
    }],
  });
  await w.session.call('DELETE', '/actions');
}

async function keys(w, ...values) {
  const down = values.map((value) => ({ type: 'keyDown', value }));
  const up = values.reverse().map((value) => ({ type: 'keyUp', value }));
  await w.session.call('POST', '/actions', { actions: [{ type: 'key', id: 'keys', actions: [...down, ...up] }] });
  await w.session.call('DELETE', '/actions');
}

const CTRL = '\uE009';
const ESCAPE = '\uE00C';

const centreOf = (sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
};
const idAt = ({ x, y }) => {
  const el = document.elementFromPoint(x, y);
  const owner = el && el.closest('[id]');
  return owner ? owner.id : null;
};

const LAYERS = [
  { name: 'preview', overlay: 'preview-overlay', grid: 'photo-grid', open: '#photo-grid > .card:nth-child(2)' },
  { name: 'tag dialog', overlay: 'edit-overlay', grid: 'photo-grid', open: '#photo-grid > .card:nth-child(2) .card__edit' },
  { name: 'rate picker', overlay: 'rate-overlay', grid: 'photo-grid', select: '#btn-select-mode', open: '#btn-selection-rate' },
  { name: 'tag picker', overlay: 'tagpick-overlay', grid: 'photo-grid', select: '#btn-select-mode', open: '#btn-selection-tag' },
  {
    name: 'Delete confirmation', overlay: 'confirm-overlay', grid: 'reject-grid', view: '#btn-rejects-view',
    select: '#btn-select-mode-rejects', open: '#btn-selection-delete',
  },
];

for (const [lang, theme] of [['en-US', 'dark'], ['zh-CN', 'light']]) {
  test(`${lang}, ${theme}: behind an open layer the View menu and Ctrl+A do nothing; the window buttons stay live`, async () => {
    const w = await startWindow({ lang, theme });
    try {
      const dir = join(w.dirs.root, 'photos');
      await makePhotoFolder(dir, NAMES.map((name) => ({ name })));
      await w.invoke('add_folder', { path: dir });
      const ids = (await w.invoke('get_photos', { folderId: null })).map((p) => p.id);
      await w.invoke('toggle_color_tag', { fileIds: ids, color: 'reject' });
      await w.exec(() => { location.reload(); });
      await w.waitFor(() => document.querySelectorAll('#photo-grid > .card').length === 3);

      for (const layer of LAYERS) {
        const what = layer.name;
        if (layer.view) {
          await w.click(layer.view);
          await w.waitFor((g) => document.querySelectorAll(`#${g} .card`).length === 3, layer.grid);
        }
        if (layer.select) {
          await w.click(layer.select);
          await w.click(`#${layer.grid} .card:nth-child(2)`);
          await w.waitFor((g) => document.querySelectorAll(`#${g} .card.card--selected`).length === 1, layer.grid);
        }
        await w.click(layer.open);
        await w.waitFor(shown, layer.overlay);
        const before = await w.exec(selected, layer.grid);
        const view = await w.exec(() => document.querySelector('.view:not(.view--hidden)').id);

        const menu = await w.exec(centreOf, '#btn-app-menu-view');
        await pressAt(w, menu.x, menu.y);
        await w.exec(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await w.exec(shown, 'app-menu-view-panel'), false, `${what}: the View menu stays shut`);
        assert.equal(await w.exec(shown, layer.overlay), true, `${what}: still open`);
        for (const btn of ['btn-win-min', 'btn-win-max', 'btn-win-close']) {
          assert.equal(await w.exec(idAt, await w.exec(centreOf, `#${btn}`)), btn, `${what}: ${btn} takes the press`);
        }

        await keys(w, CTRL, 'a');
        assert.equal(await w.exec(selected, layer.grid), before, `${what}: Ctrl+A left the selection`);
        assert.equal(await w.exec(() => document.querySelector('.view:not(.view--hidden)').id), view);
        await w.shot(`modal-${what.replace(/ /g, '-').toLowerCase()}-${lang}-${theme}`);

        await keys(w, ESCAPE);
        await w.waitFor((id) => document.getElementById(id).hidden, layer.overlay);
        if (layer.select) {
          await keys(w, ESCAPE);
          await w.waitFor(() => document.getElementById('selection-bar').hidden);
        }
        if (layer.view) await w.click('#btn-gallery-view');
      }
      assert.ok(NAMES.every((name) => existsSync(join(dir, name))), 'the cancelled Delete removed nothing');
      assert.deepEqual(w.pageErrors(), []);
    } finally {
      await w.close();
    }
  });
}
