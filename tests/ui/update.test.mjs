// The update banner and the manual check against a loopback update base that
// serves version.json as each case sets it.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, realpathSync } from 'node:fs';
import { createServer } from 'node:http';
import { openPage, shot, startHost, TEST_HOST } from './lib/harness.mjs';
import { until } from './lib/views.mjs';
import { settle, waitInPage } from './lib/wait.mjs';


// What /version.json answers: a body, null for a 404 page, or RESET to drop
// the connection.
const RESET = Symbol('reset');
let manifest = null;
const server = createServer((req, res) => {
  if (req.url !== '/version.json' || manifest === null) {
    res.writeHead(404, { 'Content-Type': 'text/html' }).end('<h1>not found</h1>');
  } else if (manifest === RESET) {
    req.socket.destroy();
  } else {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(manifest);
  }
});

// The host compares the manifest's digest with its own executable's.
const localSha = createHash('sha256').update(readFileSync(realpathSync(TEST_HOST))).digest('hex');
const OTHER_SHA = 'ab'.repeat(32);

function linuxEntry({ version = '9.9.9', sha = OTHER_SHA, url = 'https://downloads.example.com/kavo-9.9.9.tar.gz' } = {}) {
  return JSON.stringify({ version, platforms: { linux: { sha256: sha, url } } });
}

let host;
before(async () => {
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  host = await startHost({ updateBase: `http://127.0.0.1:${server.address().port}` });
});
// Each test starts from an empty library.
beforeEach(() => host.reset());
after(async () => {
  await host?.stop();
  server.closeAllConnections();
  await new Promise((ok) => server.close(ok));
});

// Every bridge operation the page sends, passed on to the host unchanged.
async function recordBridge(page) {
  const ops = [];
  await page.route('**/bridge', (route) => {
    try { ops.push(JSON.parse(route.request().postData() || '')); } catch { /* not JSON */ }
    return route.fallback();
  });
  return ops;
}

// The host's log from offset `from` on.
function waitForLog(text, from = 0, timeout = 20000) {
  return until(`the host log line ${JSON.stringify(text)}`, () => host.log().slice(from).includes(text), timeout);
}

async function openSettings(page) {
  await page.click('#nav-settings');
  await page.locator('#btn-check-update').waitFor({ state: 'visible' });
}

test('an available update: the banner at start, Download opens the https address through the bridge', async () => {
  const url = 'https://downloads.example.com/kavo-9.9.9.tar.gz?from=<b>x</b>';
  manifest = linuxEntry({ version: '9.9.9 <img src=x onerror=alert(1)>', url });
  for (const [lang, theme, text] of [['en-US', 'dark', 'New version 9.9.9 <img src=x onerror=alert(1)> available'],
                                     ['zh-CN', 'light', '发现新版本 9.9.9 <img src=x onerror=alert(1)>']]) {
    const { page, errors, close } = await openPage(host, { lang, theme });
    try {
      const ops = await recordBridge(page);
      const banner = page.locator('#update-banner');
      // The automatic check runs 2 s after start-up.
      await banner.waitFor({ state: 'visible', timeout: 20000 });
      assert.equal(await page.textContent('#update-text'), text);
      assert.equal(await page.locator('#update-banner img').count(), 0);
      await shot(page, `update-banner-${lang}-${theme}`);

      // The log from here on: the first language's run logged the same line.
      const from = host.log().length;
      await page.click('#btn-update-download');
      await banner.waitFor({ state: 'hidden' });
      await waitForLog(`open url: ${url}`, from);
      assert.deepEqual(ops.filter((o) => o.op === 'shell.open').map((o) => o.url), [url]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  }
});

test('a manual check re-offers the update without a toast; Later hides the banner and opens nothing', async () => {
  manifest = linuxEntry({ version: '10.0' });
  const { page, close } = await openPage(host);
  try {
    const ops = await recordBridge(page);
    const banner = page.locator('#update-banner');
    await banner.waitFor({ state: 'visible', timeout: 20000 });
    await page.click('#btn-update-later');
    await banner.waitFor({ state: 'hidden' });
    await openSettings(page);
    manifest = linuxEntry({ version: '10.1' });
    await page.click('#btn-check-update');
    await banner.waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#update-text'), 'New version 10.1 available');
    assert.equal(await page.locator('.toast').count(), 0);
    await page.click('#btn-update-later');
    await banner.waitFor({ state: 'hidden' });
    await settle(page);
    assert.deepEqual(ops.filter((o) => o.op === 'shell.open'), []);
  } finally {
    await close();
  }
});

test('a download address that is not absolute https opens nothing and is reported', async () => {
  manifest = linuxEntry();
  const { page, errors, close } = await openPage(host);
  try {
    const ops = await recordBridge(page);
    const from = host.log().length;
    await openSettings(page);
    const banner = page.locator('#update-banner');
    // The automatic check first, so that its answer cannot re-show the banner later.
    await banner.waitFor({ state: 'visible', timeout: 20000 });
    await page.click('#btn-update-later');
    await banner.waitFor({ state: 'hidden' });
    const cases = [
      { url: 'http://downloads.example.com/kavo.tar.gz', reported: true },
      { url: 'javascript:alert(1)', reported: true },
      { url: '/downloads/kavo.tar.gz', reported: true },
      { url: 'file:///etc/passwd', reported: true },
      { url: 'mailto:someone@example.com', reported: true },
      { url: '', reported: false },
    ];
    for (const { url, reported } of cases) {
      manifest = linuxEntry({ url });
      await page.click('#btn-check-update');
      await banner.waitFor({ state: 'visible' });
      await page.click('#btn-update-download');
      await banner.waitFor({ state: 'hidden' });
      if (reported) {
        await waitForLog(`[webview:update] download address refused: ${url}`, from);
        await waitForLog(`alert: Not opened: the download address is not a secure https address (${url})`, from);
      }
    }
    await settle(page);
    assert.deepEqual(ops.filter((o) => o.op === 'shell.open'), [], 'nothing was opened');
    assert.doesNotMatch(host.log().slice(from), /open url:/);
    assert.equal(host.log().slice(from).match(/download address refused/g).length, 5);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a manual check says up to date only when the manifest was read', async () => {
  manifest = null; // the automatic check stays silent
  const { page, close } = await openPage(host);
  try {
    await openSettings(page);
    const upToDate = "You're up to date";
    const offline = 'Update check failed (offline?)';
    const cases = [
      { what: 'the same digest', body: linuxEntry({ sha: localSha.toUpperCase() }), toast: upToDate },
      { what: 'a 404 page', body: null, toast: offline },
      { what: 'a dropped connection', body: RESET, toast: offline },
      { what: 'no entry for this platform', body: JSON.stringify({ version: '2', platforms: { macos: { sha256: OTHER_SHA } } }), toast: offline },
      { what: 'an empty digest', body: linuxEntry({ sha: '  ' }), toast: offline },
    ];
    for (const { what, body, toast } of cases) {
      manifest = body;
      await page.click('#btn-check-update');
      const shown = page.locator('.toast', { hasText: toast });
      await shown.waitFor({ state: 'visible', timeout: 12000 }).catch(() => assert.fail(`${what}: no toast "${toast}"`));
      assert.equal(await page.isVisible('#update-banner'), false, what);
      await shown.waitFor({ state: 'hidden', timeout: 5000 });
    }

    // A rejected call is offline too.
    await page.route('**/invoke/check_update', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'boom' }) }));
    await page.click('#btn-check-update');
    await page.locator('.toast', { hasText: offline }).waitFor({ state: 'visible' });
  } finally {
    await close();
  }
});

test('a language switch relabels the banner and both progress badges as they stand', async () => {
  manifest = linuxEntry({ version: '9.9.9' });
  // Each look switches from the other language; the texts are those of the language switched to.
  const LOOKS = [
    ['en-US', 'zh-CN', 'dark', '发现新版本 9.9.9', '正在索引', '剩余 5 张', '分析曝光'],
    ['zh-CN', 'en-US', 'light', 'New version 9.9.9 available', 'Indexing', '5 left', 'Analyzing Parameters'],
  ];
  // The page's start-up analysis ends with a completion that takes the reject badge down.
  const analyses = () => host.log().split('reject metrics: exposure analyzed').length;
  for (const [from, to, theme, banner, title, count, rejectTitle] of LOOKS) {
    const seen = analyses();
    const { page, errors, close } = await openPage(host, { lang: from, theme });
    try {
      await page.locator('#update-banner').waitFor({ state: 'visible', timeout: 20000 });
      await until('the start-up analysis', () => analyses() > seen, 30000);
      await host.emit('ai-queue-status', { done: 5, remaining: 5, tagging: false });
      await host.emit('reject-analysis-progress', { done: 3, total: 9 });
      await page.locator('#tagging-badge').waitFor();
      await page.locator('#reject-badge').waitFor();
      await openSettings(page);
      await page.click(`#lang-options [data-lang="${to}"]`);
      await waitInPage(page, `the page relabelled in ${to}`, (l) => document.documentElement.lang === l, to);
      assert.equal(await page.textContent('#update-text'), banner);
      assert.equal(await page.textContent('#tagging-badge .tagging-badge__title'), title);
      assert.equal(await page.textContent('#tagging-count'), count);
      assert.equal(await page.textContent('#reject-badge .tagging-badge__title'), rejectTitle);
      assert.equal(await page.textContent('#reject-count'), '3/9');
      await shot(page, `badges-banner-relabelled-${to}-${theme}`);
      assert.deepEqual(errors, []);
    } finally {
      await host.emit('ai-queue-status', { done: 10, remaining: 0, tagging: false });
      await close();
    }
  }
  await host.invoke('set_setting', { key: 'language', value: 'en-US' });
});
