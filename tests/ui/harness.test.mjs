// The harness itself: the host, generated photo folders, the page's bridge
// in Chromium (commands, bare rejection texts, events, refused operations).
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { shown, until, waitInPage } from './lib/wait.mjs';
import { addFolder, launchPage, makeManyPhotos, makePhotoFolder, openPage, shot, startHost, stubFolderDialog, trackInvokes } from './lib/harness.mjs';

let host;
before(async () => { host = await startHost(); });
// Each test starts from an empty library.
beforeEach(() => host.reset());
after(async () => { await host?.stop(); });

const HOSTILE = '<img src=x onerror=alert(1)>.jpg';

test('photo folders with awkward names, EXIF and mtimes go in through add_folder', async () => {
  const dir = join(host.dirs.root, 'photos');
  const names = ['with space.jpg', 'hash#1.jpg', 'per%cent.png', 'what?.jpg', '東京の夜.jpg', HOSTILE];
  const paths = await makePhotoFolder(dir, names.map((name, i) => ({
    name, width: 80 + i, height: 60,
    lens: ['KV 35mm F1.4', undefined, 'PNG Lens 85'][i], focal: [35, undefined, 85][i],
    mtime: Date.UTC(2024, 0, 1 + i),
  })));
  assert.equal(statSync(paths[5]).mtime.toISOString(), '2024-01-06T00:00:00.000Z');
  const id = await addFolder(host, dir);
  const photos = await host.invoke('get_photos', { folderId: id });
  assert.deepEqual(photos.map((p) => p.path ?? p.file_path).sort(), [...paths].sort());
  const lenses = await host.invoke('get_lens_list');
  for (const lens of ['KV 35mm F1.4', 'PNG Lens 85']) assert.ok(JSON.stringify(lenses).includes(lens), JSON.stringify(lenses));
});

test('many photos: distinct ones differ, the others share a few images', async () => {
  const many = await makeManyPhotos(join(host.dirs.root, 'many'), 300);
  assert.equal(many.length, 300);
  assert.ok(statSync(many[299]).mtimeMs > statSync(many[0]).mtimeMs);
  const distinct = await makeManyPhotos(join(host.dirs.root, 'distinct'), 40, { distinct: true });
  const id = await addFolder(host, join(host.dirs.root, 'distinct'));
  assert.equal((await host.invoke('get_photos', { folderId: id })).length, 40);
  assert.equal(distinct.length, 40);
});

test('invoke rejects with the bare text', async () => {
  await assert.rejects(host.invoke('set_rating', { fileId: 1, rating: 9 }),
                       { message: 'rating must be between 0 and 5' });
});

test('the bridge in Chromium: commands, rejections, events, refusals, the dialog stub', async () => {
  const { page, errors, events, close } = await launchPage(host);
  try {
    await waitInPage(page, 'the bridge', () => !!window.hostBridge);
    const rejection = await page.evaluate(() =>
      window.hostBridge.invoke('set_rating', { fileId: 1, rating: 9 }).then(() => 'resolved', (e) => e));
    assert.equal(rejection, 'rating must be between 0 and 5');
    assert.equal(await page.evaluate(() => window.hostBridge.invoke('get_setting', { key: 'nothing' })), null);

    const refused = await page.evaluate(async () => JSON.parse(
      await window.webkit.messageHandlers.kavo.postMessage(JSON.stringify({ op: 'window.set_title' }))));
    assert.deepEqual(refused, { ok: false, error: 'window.set_title not allowed' });
    const badUrl = await page.evaluate(() =>
      window.hostBridge.openUrl('file:///etc/passwd').then(() => 'opened', (e) => e));
    assert.equal(badUrl, 'only http, https, mailto and tel addresses can be opened');

    // The event stream opens at page start; an emission after that arrives.
    await page.evaluate(() => {
      window.__got = new Promise((resolve) => window.hostBridge.listen('scan-complete', (ev) => resolve(ev.payload)));
    });
    await events;
    await host.emit('scan-complete', [[1, 2, 3]]);
    assert.deepEqual(await page.evaluate(() => window.__got), [[1, 2, 3]]);

    // Unstubbed the host's dialog is cancelled; stubbed it answers the path.
    const open = () => page.evaluate(() => window.hostBridge.openDialog({ directory: true }));
    assert.equal(await open(), null);
    await stubFolderDialog(page, '/some/where');
    assert.equal(await open(), '/some/where');

    const calls = await trackInvokes(page, 'get_setting', { delay: 100 });
    await page.evaluate(() => Promise.all([1, 2, 3].map(() => window.hostBridge.invoke('get_setting', { key: 'language' }))));
    assert.equal(calls.total, 3);
    assert.equal(calls.max, 3);
    assert.equal(calls.current, 0);
    await calls.stop();

    // The page reports its WebGL renderer (or "unknown") at start-up.
    assert.match(host.log(), /kavo: webview renderer: \S/);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('error.html reads Chinese without a stored language', async () => {
  const { page, errors, close } = await launchPage(host, { path: '/error.html' });
  try {
    await page.locator('#zh').waitFor();
    assert.equal(await page.isVisible('#zh'), true);
    assert.equal(await page.isVisible('#en'), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('reset empties the library as on a fresh host, for the host\'s own tests only', async () => {
  const dir = join(host.dirs.root, 'reset');
  const [path] = await makePhotoFolder(dir, [{ name: 'kept.jpg', lens: 'KV 50mm', focal: 50 }, { name: 'other.jpg' }]);
  const thumbDir = join(host.dirs.data, 'app.kavo.photos', 'cache', 'thumbnails');
  const thumbs = () => (existsSync(thumbDir) ? readdirSync(thumbDir) : []);
  const setUp = await host.invoke('get_setting', { key: 'embed_version' });
  assert.ok(setUp, 'setup stores the embedding version');
  const fileId = (await host.invoke('get_photos', { folderId: await addFolder(host, dir) })).find((p) => p.path === path).id;
  await host.invoke('set_rating', { fileId, rating: 4 });
  await host.invoke('update_tags', { fileId, tags: ['beach'] });
  await host.invoke('toggle_color_tag', { fileIds: [fileId], color: 'red' });
  await host.invoke('update_description', { id: fileId, description: 'by the sea' });
  await host.invoke('set_setting', { key: 'probe', value: 'set by a test' });
  await host.invoke('get_thumbnail', { path });
  assert.ok(thumbs().length > 0, 'a thumbnail was made');

  const foreign = await fetch(`${host.base}/debug/reset`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: 'http://example.com' }, body: '{}',
  });
  assert.equal(foreign.status, 403);
  assert.equal((await host.invoke('get_folders')).length, 1, 'a refused reset empties nothing');

  await host.reset();
  const fresh = [
    ['get_folders', {}, []],
    ['get_photos', { folderId: null }, []],
    ['get_folder_tree', {}, []],
    ['get_all_tags', {}, []],
    ['get_custom_tags', {}, []],
    ['get_lens_list', {}, []],
    ['get_setting', { key: 'probe' }, null],
    ['get_setting', { key: 'embed_version' }, setUp],
  ];
  for (const [cmd, args, want] of fresh) assert.deepEqual(await host.invoke(cmd, args), want, `${cmd} ${JSON.stringify(args)}`);
  assert.deepEqual(thumbs(), [], 'no thumbnail left');

  // The same folder added again is new to the library: nothing of before.
  const again = await host.invoke('get_photos', { folderId: await addFolder(host, dir) });
  const kept = again.find((p) => p.path === path);
  assert.deepEqual([again.length, kept.rating ?? null, kept.description ?? '', kept.color_tags ?? []],
    [2, null, '', []], JSON.stringify(kept));
  assert.deepEqual(await host.invoke('get_file_tags', { fileId: kept.id }), []);
  await host.reset();
});

test('a page wait resolves with the value seen, or fails naming what it waited for and the last value', async () => {
  const { page, close } = await launchPage(host, { path: '/error.html' });
  try {
    await page.evaluate(() => { document.title = 'ready'; });
    const cases = [
      { what: 'the title', fn: () => document.title || false, resolves: 'ready' },
      // Polled once only, then timed out: the state at the end decides.
      { what: 'a second look', fn: () => (window.__looks = (window.__looks || 0) + 1) > 1, polling: 60000, resolves: true },
      { what: 'the title "done"', fn: () => document.title === 'done', seen: () => document.title,
        fails: /timed out after 300 ms waiting in the page for the title "done" \(last: false; seen: "ready"\)$/ },
      { what: 'a missing element', fn: () => document.getElementById('nothing').hidden,
        fails: /while waiting in the page for a missing element: .*null/ },
    ];
    for (const { what, fn, polling, seen, resolves, fails } of cases) {
      const waited = waitInPage(page, what, fn, null, { timeout: 300, polling, seen });
      if (fails) await assert.rejects(waited, fails, what);
      else assert.equal(await waited, resolves, what);
    }
    await assert.rejects(shown(page.locator('.nothing-here'), 'the missing card', { timeout: 300 }),
      /timed out after 300 ms waiting for the missing card to be visible \(matching elements: 0\)$/);
  } finally {
    await close();
  }
});

test('openPage shows the frame in the stored language and theme, the tour marked done', async () => {
  for (const [lang, theme] of [['en-US', 'dark'], ['zh-CN', 'light']]) {
    const fresh = await startHost();
    try {
      const { page, errors, close } = await openPage(fresh, { lang, theme });
      try {
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), theme);
        assert.equal(await fresh.invoke('get_setting', { key: 'onboarding_done' }), '1');
        await shot(page, `harness-frame-${lang}-${theme}`);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    } finally {
      await fresh.stop();
    }
  }
});

test('a browser launched while the idle one is closing is closed in its turn', async () => {
  const browsers = () => spawnSync('pgrep', ['-P', String(process.pid), '-f', 'chromium'], { encoding: 'utf8' })
    .stdout.split('\n').filter(Boolean).length;
  let opened = await launchPage(host, { path: '/error.html' });
  await opened.close();
  // The idle browser starts closing after 500 ms; the next page comes just
  // then. (This pause is the case itself, the race it sets up; not a wait.)
  await new Promise((r) => setTimeout(r, 500));
  opened = await launchPage(host, { path: '/error.html' });
  await opened.close();
  await until('no browser left open', () => browsers() === 0, { interval: 200 });
});
