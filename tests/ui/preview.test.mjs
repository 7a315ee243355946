// The preview, the card context menu, toasts and the confirmation dialog.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost, trackInvokes } from './lib/harness.mjs';
import { waitForAlert } from './lib/views.mjs';
import { animationsDone, painted, until, waitInPage } from './lib/wait.mjs';

let host;
let paths;
before(async () => { host = await startHost(); });
// Each test starts from an empty library and these photos, made again (a
// test deletes one).
beforeEach(async () => {
  await host.reset();
  const dir = join(host.dirs.root, 'preview');
  rmSync(dir, { recursive: true, force: true });
  paths = await makePhotoFolder(dir, [
    { name: 'lens.jpg', width: 640, height: 480, color: '#3a7bd5', lens: 'KV 35mm F1.4', focal: 35.5, mtime: Date.UTC(2030, 0, 5) },
    { name: 'plain.jpg', width: 300, height: 200, color: '#e0a030', mtime: Date.UTC(2030, 0, 4) },
    { name: 'other.jpg', width: 500, height: 400, color: '#40a060', focal: 50, mtime: Date.UTC(2030, 0, 3) },
    { name: 'gone.jpg', width: 200, height: 150, color: '#a04060', mtime: Date.UTC(2030, 0, 2) },
    { name: '<img src=x onerror=alert(1)>.jpg', width: 90, height: 60, color: '#808080', mtime: Date.UTC(2030, 0, 1) },
  ]);
  await addFolder(host, dir);
});
after(async () => { await host?.stop(); });

const cardOf = (page, name) => page.locator('#photo-grid > .card')
  .filter({ has: page.locator('.card__meta-name', { hasText: name }) }).first();
const metaLines = (page) => page.locator('#preview-meta > *').allTextContents();

function sizeText(bytes) {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

// Holds the full-size file's asset request until the returned `release` is
// called; `release.ended` resolves to "finished" or "failed" once that
// request has ended in the page (the page may drop it before the release).
async function holdAsset(page, path) {
  let release;
  const gate = new Promise((r) => { release = r; });
  const tail = `/asset/${encodeURIComponent(path)}`;
  await page.route(`**${tail}`, async (route) => {
    await gate;
    await route.continue().catch(() => {});
  });
  const ended = new Promise((resolve) => {
    const on = (how) => (req) => {
      if (!req.url().endsWith(tail)) return;
      page.off('requestfinished', finished);
      page.off('requestfailed', failed);
      resolve(how);
    };
    const finished = on('finished');
    const failed = on('failed');
    page.on('requestfinished', finished);
    page.on('requestfailed', failed);
  });
  return Object.assign(() => release(), { ended, url: `${new URL(page.url()).origin}${tail}` });
}

test('preview: the thumbnail at once, then the full file with its metadata lines', async () => {
  const { page, close } = await openPage(host);
  try {
    const release = await holdAsset(page, paths[0]);
    await cardOf(page, 'lens.jpg').locator('.card__thumb').click();
    await page.locator('#preview-overlay').waitFor();
    assert.equal(await page.locator('#preview-name').textContent(), 'lens.jpg');
    assert.equal(await page.locator('#preview-name').getAttribute('title'), paths[0]);
    const img = page.locator('#preview-img');
    // The thumbnail (fitted into 360 px) first.
    await waitInPage(page, 'the preview\'s thumbnail loaded', () => {
      const i = document.getElementById('preview-img');
      return i.complete && i.naturalWidth > 0;
    });
    assert.equal(await img.evaluate((i) => i.naturalWidth), 360);
    assert.deepEqual(await metaLines(page), [
      `lens.jpg · ${sizeText(statSync(paths[0]).size)}`,
      'Lens: KV 35mm F1.4',
      'Focal length: 35.5 mm',
    ]);
    release();
    await page.locator('#preview-meta', { hasText: 'Resolution: 640×480 px' }).waitFor();
    assert.equal(await img.evaluate((i) => i.naturalWidth), 640);
    assert.equal(await page.locator('#preview-error').isHidden(), true);
    await shot(page, 'preview-dark-en-US');

    // The close button, then Escape.
    await page.locator('#preview-close').click();
    await page.locator('#preview-overlay').waitFor({ state: 'hidden' });
    await cardOf(page, 'other.jpg').locator('.card__thumb').click();
    await page.locator('#preview-meta', { hasText: 'Resolution: 500×400 px' }).waitFor();
    assert.deepEqual((await metaLines(page)).slice(1), ['Focal length: 50 mm', 'Resolution: 500×400 px']);
    await page.keyboard.press('Escape');
    await page.locator('#preview-overlay').waitFor({ state: 'hidden' });
  } finally {
    await close();
  }
});

test('preview: a late full-size image of an earlier photo never shows', async () => {
  const { page, close } = await openPage(host);
  try {
    const release = await holdAsset(page, paths[0]);
    await cardOf(page, 'lens.jpg').locator('.card__thumb').click();
    await page.locator('#preview-close').click();
    await cardOf(page, 'plain.jpg').locator('.card__thumb').click();
    await page.locator('#preview-meta', { hasText: 'Resolution: 300×200 px' }).waitFor();
    release();
    // The late file has arrived (or was dropped by the page); once the page
    // has decoded that same file itself, the late image's load has had its
    // turn to show.
    if (await release.ended === 'finished') {
      await page.evaluate((url) => {
        const img = new Image();
        img.src = url;
        return img.decode().catch(() => {});
      }, release.url);
    }
    await painted(page);
    assert.equal(await page.locator('#preview-name').textContent(), 'plain.jpg');
    const lines = await metaLines(page);
    assert.equal(lines.filter((l) => l.startsWith('Resolution')).length, 1);
    assert.equal(await page.locator('#preview-img').evaluate((i) => i.naturalWidth), 300);
  } finally {
    await close();
  }
});

test('preview of a file deleted on disk shows the error text, not a broken image', async () => {
  const { page, close } = await openPage(host);
  try {
    // Its thumbnail is loaded and cached before the file goes.
    const thumb = cardOf(page, 'gone.jpg').locator('.card__thumb img');
    await waitInPage(page, 'the thumbnail of gone.jpg loaded', (el) => el.complete && el.naturalWidth > 0, await thumb.elementHandle());
    rmSync(paths[3]);
    await cardOf(page, 'gone.jpg').locator('.card__thumb').click();
    await page.locator('#preview-error').waitFor();
    assert.equal(await page.locator('#preview-error').textContent(), 'Cannot preview this file');
    assert.equal(await page.locator('#preview-img').isHidden(), true);
    await shot(page, 'preview-error-dark-en-US');
  } finally {
    await close();
  }
});

test('preview shows a hostile file name as text', async () => {
  const { page, close } = await openPage(host);
  try {
    const name = '<img src=x onerror=alert(1)>.jpg';
    await cardOf(page, name).locator('.card__thumb').click();
    await page.locator('#preview-meta', { hasText: 'Resolution: 90×60 px' }).waitFor();
    assert.equal(await page.locator('#preview-name').textContent(), name);
    assert.equal(await page.locator('#preview-overlay img').count(), 1);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
  } finally {
    await close();
  }
});

test('context menu: on cards only, kept inside the window, closed by a click, a scroll or Escape', async () => {
  const { page, close } = await openPage(host, { viewport: { width: 900, height: 600 } });
  try {
    const menu = page.locator('.ctx-menu');
    const card = cardOf(page, 'plain.jpg');
    await card.click({ button: 'right' });
    await menu.waitFor();
    assert.deepEqual(await menu.locator('.ctx-menu__item').allTextContents(), ['Show in folder', 'Set as wallpaper']);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    // Linux words in both languages.
    const zh = await openPage(host, { lang: 'zh-CN' });
    try {
      await cardOf(zh.page, 'plain.jpg').click({ button: 'right' });
      assert.deepEqual(await zh.page.locator('.ctx-menu .ctx-menu__item').allTextContents(), ['在文件夹中显示', '设为壁纸']);
    } finally {
      await zh.close();
    }

    // Near the bottom-right corner the menu is pushed back inside.
    await page.mouse.click(895, 595, { button: 'right' });
    assert.equal(await menu.count(), 0, 'no menu off a card');
    const box = await card.boundingBox();
    await page.evaluate(({ x, y }) => {
      const c = [...document.querySelectorAll('#photo-grid > .card')].find((el) => el.textContent.includes('plain.jpg'));
      c.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
    }, { x: 898, y: 598 });
    await menu.waitFor();
    const m = await menu.boundingBox();
    assert.ok(m.x + m.width <= 900 - 8 + 0.5 && m.y + m.height <= 600 - 8 + 0.5, JSON.stringify(m));
    assert.ok(m.x >= 4 && m.y >= 4);
    await page.mouse.click(box.x - 20 > 0 ? box.x - 20 : 5, 5);
    await menu.waitFor({ state: 'detached' });

    await card.click({ button: 'right' });
    await menu.waitFor();
    await page.locator('#view-photos').evaluate((v) => v.dispatchEvent(new Event('scroll')));
    await menu.waitFor({ state: 'detached' });
  } finally {
    await close();
  }
});

test('context menu actions: reveal and desktop picture call their commands; a rejection shows in an alert', async () => {
  const { page, close } = await openPage(host);
  try {
    const calls = [];
    await page.route('**/invoke/reveal_in_folder', (route) => {
      calls.push(['reveal', JSON.parse(route.request().postData()).path]);
      return route.fulfill({ contentType: 'application/json', body: 'null' });
    });
    let wallpaper = 'ok';
    await page.route('**/invoke/set_wallpaper', (route) => {
      calls.push(['wallpaper', JSON.parse(route.request().postData()).path]);
      if (wallpaper === 'ok') return route.fulfill({ contentType: 'application/json', body: 'null' });
      return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'no desktop here' }) });
    });
    const card = cardOf(page, 'plain.jpg');
    await card.click({ button: 'right' });
    await page.locator('.ctx-menu__item', { hasText: 'Show in folder' }).click();
    await page.locator('.ctx-menu').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#preview-overlay').isHidden(), true);

    await card.click({ button: 'right' });
    await page.locator('.ctx-menu__item', { hasText: 'Set as wallpaper' }).click();
    const toast = page.locator('.toast', { hasText: 'Wallpaper set' });
    await toast.waitFor();
    const shownAt = Date.now();
    // Seen late and gone-seen late under load: the lower bound is what tells, the
    // detach timeout catches a toast that never goes.
    await toast.waitFor({ state: 'detached', timeout: 6000 });
    const lived = Date.now() - shownAt;
    assert.ok(lived > 1500, `the toast lived ${lived} ms`);
    assert.deepEqual(calls, [['reveal', paths[1]], ['wallpaper', paths[1]]]);

    wallpaper = 'fail';
    await card.click({ button: 'right' });
    await page.locator('.ctx-menu__item', { hasText: 'Set as wallpaper' }).click();
    await waitForAlert(host, 'no desktop here');
    assert.equal(await page.locator('.toast').count(), 0);
  } finally {
    await close();
  }
});

test('confirmation: Cancel and the backdrop run nothing, OK runs the action once even when double-clicked', async () => {
  await host.invoke('add_tags_to_files', {
    fileIds: (await host.invoke('get_photos', { folderId: null })).map((p) => p.id), tags: ['keep'],
  });
  const { page, close } = await openPage(host);
  try {
    const clears = await trackInvokes(page, 'clear_all_tags');
    const overlay = page.locator('#confirm-overlay');
    await page.locator('#nav-tags').click();
    const ask = async () => {
      await page.locator('#btn-clear-tags').click();
      await overlay.waitFor();
    };
    await ask();
    assert.equal(await page.locator('#confirm-text').textContent(), 'This will delete every tag definition and all tags on all photos (including manual tags). This cannot be undone. Continue?');
    await page.locator('#confirm-cancel').click();
    await overlay.waitFor({ state: 'hidden' });
    await ask();
    await page.mouse.click(20, 400);
    await overlay.waitFor({ state: 'hidden' });
    assert.equal(clears.total, 0);
    assert.ok((await host.invoke('get_all_tags')).includes('keep'));

    await ask();
    const relists = await trackInvokes(page, 'get_custom_tags');
    await page.locator('#confirm-ok').dblclick();
    await overlay.waitFor({ state: 'hidden' });
    // Both clicks were handled before the first clear was answered, and
    // that answer's handling asks for the tag list again.
    await until('the tag list asked again after the clear', () => clears.total >= 1 && relists.total >= 1);
    assert.equal(clears.total, 1);
    assert.deepEqual(await host.invoke('get_all_tags'), []);
  } finally {
    await close();
  }
});

test('screenshots: preview, context menu and toast in both themes and languages', async () => {
  for (const lang of ['en-US', 'zh-CN']) {
    for (const theme of ['dark', 'light']) {
      const { page, close } = await openPage(host, { lang, theme });
      try {
        await page.route('**/invoke/set_wallpaper', (r) => r.fulfill({ contentType: 'application/json', body: 'null' }));
        const card = cardOf(page, 'lens.jpg');
        await card.click({ button: 'right' });
        await page.locator('.ctx-menu').waitFor();
        await animationsDone(page);
        await shot(page, `context-menu-${theme}-${lang}`);
        await page.locator('.ctx-menu__item').nth(1).click();
        await page.locator('.toast').waitFor();
        await animationsDone(page);
        await shot(page, `toast-${theme}-${lang}`);
        await card.locator('.card__thumb').click();
        await page.locator('.preview__res').waitFor();
        await waitInPage(page, 'the full-size image (640 px wide) loaded', () => {
          const i = document.getElementById('preview-img');
          return i.complete && i.naturalWidth === 640;
        });
        await animationsDone(page);
        await painted(page);
        await shot(page, `preview-${theme}-${lang}`);
        await page.locator('#preview-close').click();
        await page.locator('#nav-tags').click();
        await page.locator('#btn-clear-tags').click();
        await page.locator('#confirm-overlay').waitFor();
        await animationsDone(page);
        await shot(page, `confirm-${theme}-${lang}`);
      } finally {
        await close();
      }
    }
  }
});
