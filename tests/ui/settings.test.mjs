// The Settings view: language and theme, hardware decoding and Restart, the
// cache clear, and with generated models the model status, the download
// progress, the AI queue badge and the provider switch.
import { test, describe, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost, trackInvokes, waitForFrame } from './lib/harness.mjs';
import { serveModels } from './lib/models.mjs';
import { openSettings, until } from './lib/views.mjs';
import { settle, waitInPage } from './lib/wait.mjs';


const text = (page, sel) => page.locator(sel).innerText();

describe('without models', () => {
  let host;
  before(async () => { host = await startHost(); });
  // Each test starts from an empty library.
  beforeEach(() => host.reset());
  after(async () => { await host?.stop(); });

  test('language and theme round trip; the switches keep their true state', async () => {
    let opened = await openPage(host, { lang: 'en-US', theme: 'dark' });
    try {
      const { page } = opened;
      await openSettings(page);
      assert.equal(await text(page, '.settings__title'), 'Settings');
      assert.equal(await text(page, '#toggle-debug'), 'Off');
      assert.equal(await text(page, '#toggle-hw-decode'), 'Off');
      await page.locator('#gpu-status').filter({ hasText: 'GPU renderer' }).waitFor();
      await shot(page, 'settings-en-US-dark');

      // A switch that is on stays on in the other language.
      await page.click('#toggle-hw-decode');
      await page.locator('#toggle-hw-decode', { hasText: 'On' }).waitFor();
      await page.click('#lang-options [data-lang="zh-CN"]');
      await page.locator('.settings__title', { hasText: '设置' }).waitFor();
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      assert.equal(await text(page, '#toggle-hw-decode'), '开');
      assert.equal(await text(page, '#toggle-debug'), '关');
      assert.equal(await text(page, '#fx-anim-state'), '开');
      assert.equal(await host.invoke('get_setting', { key: 'language' }), 'zh-CN');
      await shot(page, 'settings-zh-CN-dark');

      await page.click('#theme-options [data-theme="light"]');
      await until('the light theme', async () => (await page.getAttribute('html', 'data-theme')) === 'light');
      await shot(page, 'settings-zh-CN-light');
      await page.click('#lang-options [data-lang="en-US"]');
      await page.locator('.settings__title', { hasText: 'Settings' }).waitFor();
      assert.equal(await text(page, '#toggle-hw-decode'), 'On');
      await shot(page, 'settings-en-US-light');

      // Both survive a reload: the language from the back end, the theme
      // from local storage.
      await page.click('#lang-options [data-lang="zh-CN"]');
      await page.locator('.settings__title', { hasText: '设置' }).waitFor();
      await page.reload();
      await until('the stored language', async () => (await page.getAttribute('html', 'lang')) === 'zh-CN');
      await openSettings(page);
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      assert.equal(await text(page, '.settings__title'), '设置');
      assert.equal(await text(page, '#toggle-hw-decode'), '开');
      assert.match(await page.getAttribute('#theme-options [data-theme="light"]', 'class'), /btn--active/);
      assert.match(await page.getAttribute('#lang-options [data-lang="zh-CN"]', 'class'), /btn--active/);
      // The restart hint belongs to the page that made the change.
      assert.equal(await page.isVisible('#hw-decode-hint'), false);
      assert.equal(await page.isDisabled('#btn-restart'), true);
      await page.click('#lang-options [data-lang="en-US"]');
      await page.locator('.settings__title', { hasText: 'Settings' }).waitFor();
      await host.invoke('set_setting', { key: 'hw_decode', value: '0' });
    } finally {
      await opened.close();
    }
  });

  test('hardware decoding: the restart hint and Restart App', async () => {
    const { page, errors, close } = await openPage(host);
    try {
      let restarts = 0;
      await page.route('**/invoke/restart_app', (route) => {
        restarts += 1;
        return route.fulfill({ contentType: 'application/json', body: 'null' });
      });
      await openSettings(page);
      const hint = page.locator('#hw-decode-hint');
      assert.equal(await text(page, '#toggle-hw-decode'), 'Off');
      assert.equal(await hint.isVisible(), false);
      assert.equal(await page.isDisabled('#btn-restart'), true);

      await page.click('#toggle-hw-decode');
      await page.locator('#toggle-hw-decode', { hasText: 'On' }).waitFor();
      assert.equal(await hint.innerText(), 'Restart the app for the change to take effect');
      assert.equal(await page.isEnabled('#btn-restart'), true);
      assert.equal(await host.invoke('get_setting', { key: 'hw_decode' }), '1');

      // Back to the start value: still a change to restart for.
      await page.click('#toggle-hw-decode');
      await page.locator('#toggle-hw-decode', { hasText: 'Off' }).waitFor();
      assert.equal(await hint.isVisible(), true);
      assert.equal(await host.invoke('get_setting', { key: 'hw_decode' }), '0');
      await shot(page, 'settings-hw-decode-hint');

      await page.click('#btn-restart');
      await until('the restart call', () => restarts === 1);

      // A rejected write is shown and changes nothing.
      await page.route('**/invoke/set_setting', (route) =>
        route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'disk <b>full</b>' }) }));
      await page.click('#toggle-hw-decode');
      await until('the alert', () => host.log().includes('alert: disk <b>full</b>'));
      assert.equal(await text(page, '#toggle-hw-decode'), 'Off');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('Clear cache: every card asks for its thumbnail again; the Duplicates view keeps its groups', async () => {
    const dir = join(host.dirs.root, 'cache-photos');
    await makePhotoFolder(dir, [
      { name: 'twin-a.jpg', color: '#336699' },
      { name: 'twin-b.jpg', color: '#336699' },
      { name: 'single-1.jpg', color: '#cc3300' },
      { name: 'single-2.jpg', color: '#00aa44' },
    ]);
    await addFolder(host, dir);
    // The thumbnail cache lives in the application's data directory.
    const thumbs = join(host.dirs.data, readdirSync(host.dirs.data)[0] ?? '', 'cache', 'thumbnails');
    const { page, errors, close } = await openPage(host);
    try {
      await until('four cards with thumbnails', () => page.evaluate(() =>
        [...document.querySelectorAll('#photo-grid img')].filter((i) => i.complete && i.naturalWidth > 0).length === 4));
      const calls = await trackInvokes(page, 'get_thumbnail');
      await openSettings(page);
      await page.click('#btn-clear-cache');
      await page.locator('#cache-hint', { hasText: 'Cache cleared' }).waitFor();
      await until('four new thumbnail calls', () => calls.total >= 4);
      await until('the thumbnails made again', () => existsSync(thumbs) && readdirSync(thumbs).length > 0);
      await page.locator('#cache-hint').waitFor({ state: 'hidden', timeout: 5000 });

      // A failed clear keeps every address: nothing is asked again.
      await page.route('**/invoke/clear_cache', (route) =>
        route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'cache busy' }) }));
      const before = calls.total;
      await page.click('#btn-clear-cache');
      await until('the alert', () => host.log().includes('alert: cache busy'));
      await settle(page);
      assert.equal(calls.total, before);
      assert.equal(await page.isVisible('#cache-hint'), false);
      await page.unroute('**/invoke/clear_cache');

      // From the Duplicates view: the groups are drawn again as groups.
      await page.click('#nav-photos');
      await page.click('#btn-dup-view');
      const rows = page.locator('#dup-grid > *');
      await until('one duplicate group', async () => (await rows.count()) === 1);
      const groupHtml = await page.locator('#dup-grid').evaluate((g) => g.children.length + ':' + g.children[0].className);
      // Clear cache, then the debug switch, each from Settings; back through
      // the View menu while the finder is held, the grid shows what the
      // change left there.
      const rowsOf = () => page.locator('#dup-grid').evaluate((g) => g.children.length + ':' + g.children[0].className);
      for (const change of ['#btn-clear-cache', '#toggle-debug']) {
        await openSettings(page);
        await page.click(change);
        if (change === '#btn-clear-cache') await page.locator('#cache-hint', { hasText: 'Cache cleared' }).waitFor();
        else await page.locator('#toggle-debug', { hasText: 'On' }).waitFor();
        let releaseFinder;
        const held = new Promise((r) => { releaseFinder = r; });
        await page.route('**/invoke/find_duplicates', async (route) => { await held; await route.fallback(); });
        await page.click('#btn-app-menu-view');
        await page.click('#app-menu-view-dups');
        await page.locator('#view-duplicates').waitFor({ state: 'visible' });
        assert.equal(await rowsOf(), groupHtml, change);
        assert.equal(await page.locator('#dup-grid .card').count(), 2, change);
        releaseFinder();
        await page.unroute('**/invoke/find_duplicates');
      }
      await host.invoke('set_debug_mode', { enabled: false });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('with a model host that refuses every connection', () => {
  let host;
  let dir;
  before(async () => {
    // A port that was free a moment ago: connections to it are refused.
    const probe = createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    const base = `https://127.0.0.1:${probe.address().port}`;
    await new Promise((r) => probe.close(r));
    dir = mkdtempSync(join(tmpdir(), 'kavo-ui-refused-'));
    const file = join(dir, 'models.json');
    writeFileSync(file, JSON.stringify({
      bases: [base],
      files: [{ name: 'tokenizer.json', url: `${base}/m/tokenizer.json`, sha256: 'a'.repeat(64), size: 10 }],
    }));
    host = await startHost({ models: file });
  });
  after(async () => {
    await host?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the download error shows in the page\'s words only, in Chinese, with a Retry that tries again', async () => {
    const { page, errors, close } = await openPage(host, { lang: 'zh-CN' });
    try {
      await until('the failed download', async () => String(await host.invoke('get_ai_status')).startsWith('degraded: '), 60000);
      const answer = await host.invoke('get_ai_status');
      const reason = answer.slice('degraded: '.length);
      assert.match(reason, /^download error: all mirrors failed for tokenizer\.json: /);
      // The back end's English reason stays in the log.
      const want = '模型异常（AI 功能不可用）';
      await openSettings(page);
      const status = page.locator('#model-status');
      const retry = page.locator('#btn-model-retry');
      await until('the mapped answer', async () => (await status.innerText()) === want);
      assert.equal(await retry.innerText(), '重试');
      // The back end's event of the same failure says the same.
      await host.emit('model-download', { status: 'downloading', file_name: 'marker', progress: 0.01 });
      await until('the marker', async () => (await status.innerText()) === '正在下载模型 marker 1%');
      await host.emit('model-download', { status: 'error', file_name: '-', progress: 1, message: 'AI degraded: ' + reason });
      await until('the event', async () => (await status.innerText()) === want);
      await retry.waitFor();
      await shot(page, 'settings-model-error-zh-CN');
      assert.equal(await host.invoke('get_ai_status'), answer, 'no engine load replaced the download error');
      // Retry runs the download again; it fails again and says so again.
      const failures = () => host.log().split('model init failed').length;
      const before = failures();
      await retry.click();
      await until('a second download', () => failures() > before, 60000);
      await until('the error again', async () => (await status.innerText()) === want && await retry.isVisible());
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('with generated models', () => {
  let models;
  let host;
  before(async () => {
    models = await serveModels({ hold: ['vision_model_fp16.onnx'] });
    host = await startHost({ models: models.file });
  });
  // Each test starts from an empty library (the engine stays as loaded).
  beforeEach(() => host.reset());
  after(async () => {
    await host?.stop();
    await models?.stop();
  });

  test('model status and download progress from the real download; the provider switch', async () => {
    const { page, errors, close } = await openPage(host);
    try {
      await openSettings(page);
      const status = page.locator('#model-status');
      // The vision model is half sent: no model state yet.
      await until('the first answer', async () => (await status.innerText()) === 'unknown');
      models.step();
      await until('the download progress', async () => /^Downloading models vision_model_fp16\.onnx \d+%$/.test(await status.innerText()));
      const percent = Number((await status.innerText()).match(/(\d+)%/)[1]);
      assert.ok(percent > 16 && percent < 34, `progress ${percent}% of the first of three files`);
      await shot(page, 'settings-model-progress');
      models.step();
      await until('the verified set', async () => (await status.innerText()) === 'Ready');
      await until('the loaded engine', async () => (await host.invoke('get_ai_status')) === 'locked:cpu');

      await openSettings(page);
      await until('the backend label', async () => (await status.innerText()) === 'Ready (CPU)');
      const marked = () => page.locator('#ai-provider-options .btn--active').getAttribute('data-provider');
      await until('the stored provider', async () => (await page.locator('#ai-provider-options .btn--active').count()) === 1);
      assert.equal(await marked(), 'auto');

      const calls = await trackInvokes(page, 'set_ai_provider');
      await page.click('#ai-provider-options [data-provider="auto"]');
      await settle(page);
      assert.equal(calls.total, 0, 'the marked provider sends nothing');
      // Linux offers no CoreML button; a stored "coreml" runs on the CPU and
      // marks CPU after the next page load.
      assert.deepEqual(await page.locator('#ai-provider-options [data-provider]').evaluateAll(
        (bs) => bs.map((b) => b.getAttribute('data-provider'))), ['auto', 'gpu', 'cpu']);
      await host.invoke('set_ai_provider', { provider: 'coreml' });
      await until('the reloaded engine', async () => (await host.invoke('get_ai_status')) === 'locked:coreml');
      await page.reload();
      await waitForFrame(page, 'en-US');
      await openSettings(page);
      await until('CPU marked', async () => (await marked()) === 'cpu');
      await until('the new backend label', async () => (await status.innerText()) === 'Ready (COREML)');
      await shot(page, 'settings-model-ready');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('model-download events as the back end sends them; the AI queue badge', async () => {
    const { page, errors, close } = await openPage(host);
    try {
      await openSettings(page);
      const status = page.locator('#model-status');
      await until('the first status', async () => (await status.innerText()).startsWith('Ready'));
      const cases = [
        [{ status: 'downloading', file_name: 'text_model_fp16.onnx', progress: 0.456 }, 'Downloading models text_model_fp16.onnx 46%'],
        [{ status: 'downloading', file_name: 'tokenizer.json', progress: 0.285 }, 'Downloading models tokenizer.json 29%'],
        [{ status: 'downloading', progress: 0.5 }, 'Downloading models 50%'],
        [{ status: 'downloading', file_name: 'tokenizer.json' }, 'Downloading models tokenizer.json'],
        // The back end's own texts never reach the page: its words do.
        [{ status: 'verifying', file_name: 'x', progress: 0.3, message: 'hash mismatch, switching mirror' }, 'Checking models'],
        [{ status: 'error', file_name: '-', progress: 1, message: 'AI degraded: <img src=x onerror=alert(1)>' }, 'Model error (AI unavailable)'],
        [{ status: 'error', message: 'hash mismatch' }, 'Model error (AI unavailable)'],
        [{ status: 'error' }, 'Model error (AI unavailable)'],
        [{ status: 'locked', file_name: 'x', message: 'verified' }, 'Ready'],
        [{}, ''],
        [null, ''],
      ];
      for (const [payload, want] of cases) {
        await host.emit('model-download', { status: 'downloading', file_name: 'marker', progress: 0.01 });
        await until('the marker', async () => (await status.innerText()) === 'Downloading models marker 1%');
        await host.emit('model-download', payload);
        await until(`${JSON.stringify(payload)} -> ${JSON.stringify(want)}`, async () => (await status.innerText()) === want);
      }
      assert.equal(await page.locator('#model-status *').count(), 0);
      await host.emit('model-download', { status: 'locked', message: 'all models verified', progress: 1 });

      const badge = page.locator('#tagging-badge');
      const fill = () => page.locator('#tagging-fill').evaluate((e) => e.style.width);
      await host.emit('ai-queue-status', { done: 10, remaining: 30, tagging: false });
      await badge.waitFor({ state: 'visible' });
      assert.equal(await text(page, '#tagging-badge .tagging-badge__title'), 'Indexing');
      assert.equal(await text(page, '#tagging-count'), '30 left');
      assert.equal(await fill(), '25%');
      await until('the progress suffix', async () => (await status.innerText()) === 'Ready · Processing 10/30');
      await shot(page, 'tagging-badge-indexing');
      // A second batch goes on from where done puts it; halves round up.
      await host.emit('ai-queue-status', { done: 41, remaining: 159, tagging: true });
      await page.locator('#tagging-count', { hasText: '159 left' }).waitFor();
      assert.equal(await text(page, '#tagging-badge .tagging-badge__title'), 'Tagging in progress');
      assert.equal(await fill(), '21%');
      await host.emit('ai-queue-status', { done: 1, remaining: 1, tagging: true });
      await page.locator('#tagging-count', { hasText: '1 left' }).waitFor();
      assert.equal(await fill(), '50%');
      await page.click('#lang-options [data-lang="zh-CN"]');
      await page.locator('.settings__title', { hasText: '设置' }).waitFor();
      await until('the Chinese suffix', async () => (await status.innerText()).endsWith('处理中 1/1'));
      await shot(page, 'tagging-badge-zh-CN');
      await page.click('#lang-options [data-lang="en-US"]');
      await page.locator('.settings__title', { hasText: 'Settings' }).waitFor();
      await host.emit('ai-queue-status', { done: 200, remaining: 0, tagging: true });
      await badge.waitFor({ state: 'hidden' });
      await until('no suffix', async () => !(await status.innerText()).includes('Processing'));
      await host.emit('ai-queue-status', { remaining: 3 });
      await page.locator('#tagging-count', { hasText: '3 left' }).waitFor();
      assert.equal(await text(page, '#tagging-badge .tagging-badge__title'), 'Indexing');
      assert.equal(await fill(), '0%');
      await host.emit('ai-queue-status', null);
      await badge.waitFor({ state: 'hidden' });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a drained queue reloads the Photos view unless it shows a search', async () => {
    const { page, errors, close } = await openPage(host);
    try {
      const cards = page.locator('#photo-grid .card');
      const root = host.dirs.root;
      // Added behind the page's back: only the drained queue brings them in.
      await makePhotoFolder(join(root, 'drain-a'), [{ name: 'late-1.jpg' }, { name: 'late-2.jpg' }]);
      await addFolder(host, join(root, 'drain-a'));
      await host.emit('ai-queue-status', { done: 5, remaining: 0, tagging: true });
      await page.locator('#photo-grid .card', { hasText: 'late-2.jpg' }).waitFor();

      await page.fill('#search-input', 'late-1');
      await until('the search result', async () => (await cards.count()) === 1);
      await makePhotoFolder(join(root, 'drain-b'), [{ name: 'other.jpg' }]);
      await addFolder(host, join(root, 'drain-b'));
      const reloads = await trackInvokes(page, 'get_photos');
      await host.emit('ai-queue-status', { done: 6, remaining: 0, tagging: true });
      // A later status, shown in the badge, is handled after the drained one.
      await host.emit('ai-queue-status', { done: 6, remaining: 4321, tagging: true });
      await waitInPage(page, 'the tagging badge to count 4321', () => document.getElementById('tagging-count').textContent.includes('4321'));
      // The Rejects view loads the library too (after the scan and after its
      // analysis), so the calls cannot tell a Photos reload: its answer can.
      // A reload would have asked by now; once every call made is answered,
      // the search's card must still be the only one.
      await settle(page);
      await until('the library calls answered', () => reloads.current === 0);
      await settle(page);
      assert.equal(await cards.count(), 1, 'no library load under the search');
      assert.equal(await cards.first().innerText().then((t) => t.includes('late-1.jpg')), true);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
