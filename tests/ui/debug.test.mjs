// Debug mode: the log tail with its polling and scrolling, log lines as text,
// the renderer report, and the score badges of semantic results (generated
// models, so the photos have real embeddings and the search real scores).
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { addFolder, makePhotoFolder, openPage, shot, startHost, trackInvokes } from './lib/harness.mjs';
import { serveModels, waitForEngine } from './lib/models.mjs';
import { openSettings, until } from './lib/views.mjs';
import { painted, steady } from './lib/wait.mjs';


let models;
let host;
let photos;
before(async () => {
  models = await serveModels();
  host = await startHost({ models: models.file });
  await waitForEngine(host);
  await makePhotoFolder(join(host.dirs.root, 'photos'), [
    { name: 'red.png', color: '#ff0000' },
    { name: 'green.png', color: '#00ff00' },
    { name: 'blue.png', color: '#0000ff' },
  ]);
});
// Each test starts from an empty library and these three photos embedded.
beforeEach(async () => {
  await host.reset();
  await addFolder(host, join(host.dirs.root, 'photos'));
  photos = await until('three embedded photos', async () => {
    const found = await host.invoke('search', { query: 'a', mode: 'semantic' });
    return found.length === 3 && found;
  }, 60000);
});
after(async () => {
  await host?.stop();
  await models?.stop();
});

test('debug mode: score badges on semantic results, the log tail, and off again', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    await page.fill('#semantic-search-input', 'a');
    const cards = page.locator('#photo-grid .card');
    await until('the semantic results', async () => (await cards.count()) === 3);
    assert.equal(await page.locator('.card__score').count(), 0, 'no badges while debug mode is off');

    await openSettings(page);
    const panel = page.locator('#debug-log');
    assert.equal(await panel.isVisible(), false);
    await page.click('#toggle-debug');
    await page.locator('#toggle-debug', { hasText: 'On' }).waitFor();
    await panel.waitFor({ state: 'visible' });
    await until('the switch in the log', async () => (await panel.innerText()).includes('kavo: debug mode on'));
    assert.equal(await host.invoke('get_setting', { key: 'debug' }), '1');
    // Oldest first: the newest line closes the panel.
    const newest = (await host.invoke('get_logs', { limit: 1 }))[0];
    await until('the newest line last', async () => (await panel.innerText()).trimEnd().endsWith(newest));
    await shot(page, 'settings-debug-panel');

    // The grid was rebuilt with the badges while the view was hidden.
    await page.click('#btn-app-menu-view');
    await page.click('#app-menu-view-gallery');
    await page.locator('#view-photos').waitFor({ state: 'visible' });
    const want = photos.map((p) => `AI ${p.score.toFixed(3)}`).sort();
    // Cards skip their rendering until laid out on screen, and their text
    // reads empty until then: wait for the badges as they are painted.
    const badges = async () => (await page.locator('.card__score').allInnerTexts()).sort();
    await until('three score badges', async () => (await badges()).filter(Boolean).length === 3);
    assert.deepEqual(await badges(), want);
    await shot(page, 'photos-score-badges');

    await openSettings(page);
    const polls = await trackInvokes(page, 'get_logs');
    await until('polling', () => polls.total >= 2);
    await page.click('#toggle-debug');
    await page.locator('#toggle-debug', { hasText: 'Off' }).waitFor();
    await panel.waitFor({ state: 'hidden' });
    // Polling has stopped once no call has come for well over its interval.
    await steady('the log polls', () => polls.total, { quiet: 2500 });
    assert.equal(await host.invoke('get_setting', { key: 'debug' }), '0');
    await page.click('#btn-app-menu-view');
    await page.click('#app-menu-view-gallery');
    await until('no badges', async () => (await page.locator('.card__score').count()) === 0);
    assert.equal(await cards.count(), 3, 'still the search results');

    // A refused switch is shown and changes nothing. (The host's log is at
    // Error level now, so the message box is watched at the bridge.)
    await openSettings(page);
    const alerts = [];
    await page.route('**/bridge', (route) => {
      const msg = JSON.parse(route.request().postData() || '{}');
      if (msg.op === 'dialog.message') alerts.push(msg.text);
      return route.fallback();
    });
    await page.route('**/invoke/set_debug_mode', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'store locked' }) }));
    await page.click('#toggle-debug');
    await until('the alert', () => alerts.includes('store locked'));
    assert.equal(await page.locator('#toggle-debug').innerText(), 'Off');
    assert.equal(await panel.isVisible(), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the log panel shows lines as text and keeps the reader\'s place', async () => {
  await host.invoke('set_debug_mode', { enabled: true });
  const { page, errors, close } = await openPage(host);
  try {
    const polls = await trackInvokes(page, 'get_logs');
    await openSettings(page);
    const panel = page.locator('#debug-log');
    await panel.waitFor({ state: 'visible' });
    const hostile = '<img src=x onerror=alert(1)> & <b>bold</b>';
    await host.invoke('report_js_event', { kind: 'probe', message: hostile });
    await until('the hostile line', async () => (await panel.innerText()).includes(`[webview:probe] ${hostile}`));
    assert.equal(await page.locator('#debug-log *').count(), 0, 'no markup inside the panel');

    // Enough lines to scroll; at the bottom each refresh keeps the newest in view.
    for (let i = 0; i < 60; i++) await host.invoke('report_js_event', { kind: 'fill', message: `line ${i}` });
    await until('the filled panel', async () => (await panel.innerText()).includes('[webview:fill] line 59'));
    const atBottom = () => panel.evaluate((p) => p.scrollTop + p.clientHeight >= p.scrollHeight - 2);
    await until('the panel at its end', atBottom);
    await host.invoke('report_js_event', { kind: 'fill', message: 'after the end' });
    // Other lines (the renderer report, say) may land after it: the newest fill line is what counts.
    await until('the new last line', async () => {
      const fills = (await panel.innerText()).split('\n').filter((l) => l.includes('[webview:fill]'));
      return fills.at(-1)?.endsWith('after the end');
    });
    assert.equal(await atBottom(), true);

    // Scrolled up, a refresh leaves the reader where they are.
    await panel.hover();
    await page.mouse.wheel(0, -10000);
    await until('the panel at its top', async () => (await panel.evaluate((p) => p.scrollTop)) === 0);
    await host.invoke('report_js_event', { kind: 'fill', message: 'while reading' });
    await until('the refreshed panel', async () => (await panel.innerText()).includes('while reading'));
    // And the refresh after that one.
    const seen = polls.total;
    await until('another refresh', () => polls.total > seen && polls.current === 0);
    await painted(page);
    assert.equal(await panel.evaluate((p) => p.scrollTop), 0);
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await host.invoke('set_debug_mode', { enabled: false });
  }
});

// The line shows the renderer the shell finds (the host's --gl-renderer
// stands in for the shell's probe), never WebGL's name, which only goes to
// the log; "unable to detect" where the shell finds none.
test('the renderer line shows the shell\'s renderer; WebGL\'s goes to the log', async () => {
  const SOFT = ' (software rendering — hardware acceleration inactive)';
  const cases = [
    { lang: 'en-US', given: null, line: 'GPU renderer: Headless test host (no GPU)' },
    { lang: 'en-US', given: 'Mesa Intel(R) UHD Graphics 620 (KBL GT2)', line: 'GPU renderer: Mesa Intel(R) UHD Graphics 620 (KBL GT2)' },
    { lang: 'en-US', given: 'llvmpipe (LLVM 15.0.6, 256 bits)', line: `GPU renderer: llvmpipe (LLVM 15.0.6, 256 bits)${SOFT}` },
    { lang: 'en-US', given: '', line: 'GPU renderer: unable to detect' },
    { lang: 'zh-CN', given: '', line: 'GPU 渲染器：无法检测' },
  ];
  for (const { lang, given, line } of cases) {
    const own = await startHost({ args: given === null ? [] : ['--gl-renderer', given] });
    const { page, close } = await openPage(own, { lang });
    try {
      await own.invoke('set_debug_mode', { enabled: true });
      await openSettings(page);
      await until(`the line ${line}`, async () => (await page.locator('#gpu-status').innerText()) === line);
      const webgl = await page.evaluate(() => {
        const gl = document.createElement('canvas').getContext('webgl');
        const info = gl && gl.getExtension('WEBGL_debug_renderer_info');
        return !gl ? 'unknown' : info ? `${gl.getParameter(info.UNMASKED_VENDOR_WEBGL)} / ${gl.getParameter(info.UNMASKED_RENDERER_WEBGL)}` : 'WebGL available';
      });
      await until('the report', () => own.log().includes(`webview renderer: ${webgl}`));
      if (given !== null && webgl !== given) assert.ok(!line.includes(webgl), line);
    } finally {
      await close();
      await own.stop();
    }
  }
});
