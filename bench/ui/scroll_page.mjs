// What the scroll benchmarks run in the page (the real window's and
// Chromium's alike), their statistics, how the Chromium ones open an arm,
// and the library and processes of the real window's.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, makeManyPhotos, waitForFrame } from '../../tests/ui/lib/harness.mjs';
import { until } from '../../tests/ui/lib/wait.mjs';

// Runs in the page: scrolls `sel` by `step` px in each of `frames` frames
// (or until its end); resolves with the frame deltas.
export function scrollFrames(sel, step, frames) {
  return new Promise((done) => {
    const view = document.querySelector(sel);
    const deltas = [];
    let last = 0;
    const tick = (now) => {
      if (last) deltas.push(now - last);
      last = now;
      const end = view.scrollTop + view.clientHeight >= view.scrollHeight - 1;
      if (deltas.length >= frames || (end && deltas.length > 0)) {
        done({ deltas, top: view.scrollTop, cards: document.querySelectorAll('#photo-grid > .card, #plain > .box').length });
        return;
      }
      view.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// Runs in the page: a thumbnail URL and a name per photo, in grid order:
// the first `own` photos' own thumbnails, and past them none (the scrolls
// stay inside the first 2,000; the plain page loads every image it holds at
// once, a request each, and lazily loaded ones at 100,000 cost it an
// intersection test each in every frame). `files`, the thumbnail files in
// grid order when the fixture knows them, spares a get_thumbnail call a
// photo.
export async function thumbItems(files, own = 2000) {
  const { invoke, assetUrl } = window.hostBridge;
  const photos = await invoke('get_photos', { folderId: null });
  const urls = [];
  for (let i = 0; i < Math.min(own, photos.length); i++) {
    urls.push(assetUrl(files ? files[i] : await invoke('get_thumbnail', { path: photos[i].path })));
  }
  return photos.map((p, i) => ({ url: urls[i] || '', name: p.filename }));
}

// Runs in the page: replaces the document's styles and body with a plain
// scrolling column of boxes, each a thumbnail and a name, at the card's size.
export function plainPage(items) {
  for (const s of document.querySelectorAll('link[rel="stylesheet"], style')) s.remove();
  const style = document.createElement('style');
  style.textContent = `html, body { height: 100%; margin: 0; overflow: hidden; background: #1c1c1e; color: #f2f2f7;
      font: 14px sans-serif; }
    #plain-view { position: absolute; inset: 0; overflow-y: auto; }
    #plain { display: flex; flex-wrap: wrap; gap: 12px; padding: 72px 16px 16px; }
    .box { width: 180px; height: 184px; background: #2c2c2e; display: flex; flex-direction: column; }
    .box img { width: 180px; height: 140px; object-fit: cover; display: block; }
    .box span { padding: 4px 8px; font-size: 12px; }`;
  document.head.append(style);
  const view = document.createElement('div');
  view.id = 'plain-view';
  const grid = document.createElement('div');
  grid.id = 'plain';
  for (const { url, name } of items) {
    const box = document.createElement('div');
    box.className = 'box';
    const img = document.createElement('img');
    if (url) img.src = url;
    const label = document.createElement('span');
    label.textContent = name;
    box.append(img, label);
    grid.append(box);
  }
  view.append(grid);
  document.body.replaceChildren(view);
}

// Runs in the page: the images inside the scrolled view's first screen are shown.
export function firstScreenShown(sel) {
  const view = document.querySelector(sel);
  const vr = view.getBoundingClientRect();
  const imgs = [...view.querySelectorAll('img')].filter((i) => {
    const r = i.getBoundingClientRect();
    return r.bottom > vr.top && r.top < vr.bottom;
  });
  return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
}

// Runs in the page: every image inside `sel` is loaded (the plain page at
// rest: its scroll then costs drawing alone, not loads still coming in).
export function allImagesLoaded(sel) {
  return [...document.querySelector(sel).querySelectorAll('img[src]')].every((i) => i.complete);
}

export const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
export const median = (xs) => quantile(xs, 0.5);

// In Chromium: reloads `page` until its Photos grid lists all `n` photos,
// makes it the plain page of `items` for the arm "plain", and resolves with
// the scrolled view's selector once its first screen (for the plain page:
// every image) is shown.
export async function openArm(page, what, n, items) {
  await page.reload();
  await waitForFrame(page, 'en-US');
  await until('the list in', () => page.evaluate((k) =>
    new RegExp(`(^| )${k} photos$`).test(document.getElementById('photo-status').textContent), n), 1200000);
  if (what !== 'plain') {
    await until('first screen shown', () => page.evaluate(firstScreenShown, '#view-photos'), 120000);
    return '#view-photos';
  }
  await page.evaluate(plainPage, items);
  await until('first screen shown', () => page.evaluate(firstScreenShown, '#plain-view'), 120000);
  await until('every image loaded', () => page.evaluate(allImagesLoaded, '#plain-view'), 120000);
  return '#plain-view';
}

// In a window's set-up: `n` distinct 320 x 240 photos in one library folder,
// each with its thumbnail made.
export async function addThumbnailedPhotos(host, n) {
  const dir = join(host.dirs.root, 'bench-photos');
  await makeManyPhotos(dir, n, { distinct: true, width: 320, height: 240 });
  await addFolder(host, dir);
  for (const p of await host.invoke('get_photos', { folderId: null })) await host.invoke('get_thumbnail', { path: p.path });
}

// This window's processes: those whose environment names its own data directory.
export function windowPids(dataDir) {
  const out = execFileSync('ps', ['-eo', 'pid=,args=']).toString();
  const mark = `XDG_DATA_HOME=${dataDir}\0`;
  return out.split('\n').filter((l) => /(kavo|WebKitWebProcess|WebKitNetworkProcess)/.test(l))
    .map((l) => Number(l.trim().split(/\s+/)[0]))
    .filter((pid) => {
      try { return readFileSync(`/proc/${pid}/environ`, 'utf8').includes(mark); } catch { return false; }
    });
}
