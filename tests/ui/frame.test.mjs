// The page's frame in Chromium over the real back end: start-up on an empty
// library, the tour, both languages, theme and effect switches, the sidebar
// collapse, the title bar's window buttons and menus, and error reporting.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { keyedIn } from './lib/views.mjs';
import { animationsDone, painted, until, waitInPage } from './lib/wait.mjs';
import { REPO, addFolder, launchPage, makePhotoFolder, openPage, shot, startHost, waitForFrame } from './lib/harness.mjs';

const UI = process.env.KAVO_UI_DIR || join(REPO, 'ui');
const TABLES = {
  'en-US': JSON.parse(readFileSync(join(UI, 'locales', 'en-US.json'), 'utf8')),
  'zh-CN': JSON.parse(readFileSync(join(UI, 'locales', 'zh-CN.json'), 'utf8')),
};
const text = (lang, key) => key.split('.').reduce((n, p) => n[p], TABLES[lang]);
const HOSTILE = '<img src=x onerror=alert(1)>.jpg';

let host;
before(async () => { host = await startHost(); });
// Each test starts from an empty library, so a failed one leaves nothing to the next.
beforeEach(() => host.reset());
after(async () => { await host?.stop(); });

const logs = async () => (await host.invoke('get_logs', { limit: 1000 })).join('\n');

async function waitForLog(pattern, timeout = 20000) {
  let all = '';
  return until(`the log line ${pattern}`, async () => {
    all = await logs();
    return pattern.test(all) && all;
  }, timeout).catch((e) => assert.fail(`${e.message.split(' (last')[0]} in:\n${all.slice(-3000)}`));
}

// Keyed elements whose text the script sets for their state afterwards.
// The status lines read "loading" until their grid has a list, then its count.
const STATEFUL = new Set(['fx-anim-state', 'fx-shadow-state', 'fx-glass-state', 'toggle-hw-decode', 'toggle-debug',
                          'btn-win-max', 'photo-status', 'reject-status']);
const STATE_KEYS = new Set(['settings.on', 'settings.off', 'photos.status.loading']);

async function assertLabelled(page, lang) {
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
  assert.equal(await page.title(), text(lang, 'app.title'));
  const stateful = await page.evaluate((ids) => ids.flatMap((id) => {
    const el = document.getElementById(id);
    return [el, ...el.querySelectorAll('[data-i18n]')].map((e) => e.getAttribute('data-i18n') || '');
  }), [...STATEFUL]);
  for (const [attr, key, shown] of await page.evaluate(keyedIn)) {
    if (attr === 'data-i18n' && stateful.includes(key) && STATE_KEYS.has(key)) continue;
    if (attr === 'data-i18n-title' && key === 'titlebar.maximize') continue;
    assert.equal(shown, text(lang, key), `${attr}=${key} in ${lang}`);
  }
  const toggleTitle = await page.getAttribute('#sidebar-toggle', 'title');
  assert.ok([text(lang, 'sidebar.collapse'), text(lang, 'sidebar.expand')].includes(toggleTitle), toggleTitle);
  assert.equal(await page.getAttribute('#btn-win-max', 'title'), text(lang, 'titlebar.maximize'));
}

test('an empty library starts in English with the tour; Skip stores the flag and the tour stays away', async () => {
  const { page, errors, close } = await openPage(host, { tour: true });
  try {
    await assertLabelled(page, 'en-US');
    await page.locator('#photo-status', { hasText: /^0 photos$/ }).waitFor();
    const step1 = page.getByText(text('en-US', 'onboarding.s1'));
    await step1.waitFor({ state: 'visible', timeout: 5000 });
    // The frame lies around the sidebar toggle, the bubble above it.
    const box = await page.locator('.onboarding-box').boundingBox();
    const toggle = await page.locator('#sidebar-toggle').boundingBox();
    assert.deepEqual([box.x, box.y, box.width, box.height].map(Math.round),
                     [toggle.x - 4, toggle.y - 4, toggle.width + 8, toggle.height + 8].map(Math.round));
    const bubble1 = await page.locator('.onboarding-bubble').boundingBox();
    assert.ok(bubble1.y < box.y && bubble1.y >= 8, JSON.stringify(bubble1));
    // The frame lets clicks through: the toggle still collapses the sidebar.
    await page.click('#sidebar-toggle');
    await waitInPage(page, 'the sidebar to close', () => !document.getElementById('sidebar').classList.contains('sidebar--open'));
    await page.click('#sidebar-toggle');
    await shot(page, 'frame-tour-step1');

    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText(text('en-US', 'onboarding.s2')).waitFor();
    const bubble2 = await page.locator('.onboarding-bubble').boundingBox();
    const folders = await page.locator('#nav-folders').boundingBox();
    assert.ok(bubble2.y > folders.y + folders.height, 'step 2 bubble below its frame');
    assert.equal(await page.getByRole('button', { name: 'Done' }).count(), 1);
    await page.getByRole('button', { name: 'Skip' }).click();
    assert.equal(await page.locator('#onboarding-root').count(), 0);
    await waitForSetting('onboarding_done', '1');

    // The start-up update check is timed after the tour's delay: once the
    // page has asked for it, a due tour would be up.
    const updateCheck = page.waitForRequest('**/invoke/check_update', { timeout: 60000 });
    await page.reload();
    await waitForFrame(page, 'en-US');
    await updateCheck;
    await painted(page);
    assert.equal(await page.locator('#onboarding-root').count(), 0);

    await page.click('#nav-folders');
    await page.locator('#folder-status', { hasText: /^0 folders$/ }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

function waitForSetting(key, value) {
  return until(`setting ${key} = ${value}`, async () => (await host.invoke('get_setting', { key })) === value,
    { interval: 50 });
}

test('a stored Chinese relabels every static text, also after a reload', async () => {
  const { page, errors, close } = await openPage(host, { lang: 'zh-CN' });
  try {
    await assertLabelled(page, 'zh-CN');
    await page.reload();
    await waitForFrame(page, 'zh-CN');
    await assertLabelled(page, 'zh-CN');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the language buttons relabel the page and store the choice', async () => {
  const { page, errors, close } = await openPage(host, { lang: 'zh-CN' });
  try {
    await page.click('#nav-settings');
    await page.click('#lang-options [data-lang="en-US"]');
    await waitForFrame(page, 'en-US');
    await assertLabelled(page, 'en-US');
    await page.click('#lang-options [data-lang="zh-CN"]');
    await waitForFrame(page, 'zh-CN');
    await assertLabelled(page, 'zh-CN');
    assert.equal(await page.getAttribute('#sidebar-toggle', 'title'), '收起菜单');
    await waitForSetting('language', 'zh-CN');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('theme and effect switches act at once, persist in local storage, and call no setting command', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    await page.click('#nav-settings');
    const settingCalls = [];
    page.on('request', (r) => { if (/\/invoke\/set_setting/.test(r.url())) settingCalls.push(r.postData()); });
    const effects = () => page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      body: ['fx-anim-off', 'fx-shadow-off', 'fx-glass'].filter((c) => document.body.classList.contains(c)),
      states: ['fx-anim-state', 'fx-shadow-state', 'fx-glass-state'].map((id) => document.getElementById(id).textContent),
      store: ['kavo-theme', 'kavo-fx-anim', 'kavo-fx-shadow', 'kavo-fx-glass'].map((k) => localStorage.getItem(k)),
    }));
    assert.deepEqual(await effects(), {
      theme: 'dark', body: ['fx-glass'], states: ['On', 'On', 'On'], store: ['dark', null, null, null],
    });
    await page.click('#theme-options [data-theme="light"]');
    await page.click('#toggle-fx-anim');
    await page.click('#toggle-fx-glass');
    const light = {
      theme: 'light', body: ['fx-anim-off'], states: ['Off', 'On', 'Off'], store: ['light', '0', null, '0'],
    };
    assert.deepEqual(await effects(), light);
    assert.ok(await page.locator('#theme-options [data-theme="light"]').evaluate((b) => b.classList.contains('btn--active')));
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(245, 245, 247)');

    await page.reload();
    await waitForFrame(page, 'en-US');
    await waitInPage(page, 'the light theme', () => document.documentElement.dataset.theme === 'light');
    // The Settings view draws its switches when entered.
    await page.click('#nav-settings');
    assert.deepEqual(await effects(), light);
    await page.click('#toggle-fx-glass');
    await page.click('#toggle-fx-shadow');
    assert.deepEqual((await effects()).body, ['fx-anim-off', 'fx-shadow-off', 'fx-glass']);
    assert.deepEqual(settingCalls, []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the sidebar collapse persists across a reload', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    const state = () => page.evaluate(() => ({
      open: document.getElementById('sidebar').classList.contains('sidebar--open'),
      glyph: document.querySelector('#sidebar-toggle .sidebar__icon').textContent,
      title: document.getElementById('sidebar-toggle').title,
      stored: localStorage.getItem('kavo-sidebar'),
    }));
    assert.deepEqual(await state(), { open: true, glyph: '◀', title: 'Collapse menu', stored: '1' });
    await page.click('#sidebar-toggle');
    assert.deepEqual(await state(), { open: false, glyph: '▶', title: 'Expand menu', stored: '0' });
    await waitInPage(page, 'the sidebar collapsed to 48 px', () => Math.round(document.getElementById('sidebar').getBoundingClientRect().width) === 48);
    assert.equal(await page.locator('#nav-photos .sidebar__label').isVisible(), false);
    assert.equal(Math.round((await page.locator('#sidebar').boundingBox()).width), 48);
    await page.reload();
    await waitForFrame(page, 'en-US');
    assert.deepEqual(await state(), { open: false, glyph: '▶', title: 'Expand menu', stored: '0' });
    await page.click('#sidebar-toggle');
    await page.reload();
    await waitForFrame(page, 'en-US');
    assert.equal((await state()).open, true);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// Records the page's window and shell operations; `fail` maps an operation
// to the error text it is answered with.
async function recordBridge(page, fail = {}) {
  const ops = [];
  await page.route('**/bridge', async (route) => {
    let msg = null;
    try { msg = JSON.parse(route.request().postData() || ''); } catch { /* not ours */ }
    if (!msg) return route.fallback();
    ops.push(msg.url ? `${msg.op} ${msg.url}` : msg.op);
    if (fail[msg.op]) {
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: fail[msg.op] }) });
    }
    return route.fallback();
  });
  return ops;
}

test('window buttons and menu items call their bridge operations; rejections reach the log', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    const ops = await recordBridge(page, { 'window.minimize': 'minimize refused <b>here</b>' });
    await page.click('#btn-win-min');
    await page.click('#btn-win-max');
    await page.click('#btn-win-close');
    await page.click('#btn-app-menu');
    await page.getByRole('button', { name: 'Quit' }).click();
    await page.click('#btn-app-menu-help');
    await page.getByRole('button', { name: 'View GitHub page' }).click();
    await waitInPage(page, 'every title-bar menu to close', () => !document.querySelector('.titlebar__menu-panel:not([hidden])'));
    const made = () => ops.filter((o) => o !== 'window.is_maximized');
    await until('the last operation', () => made().includes('shell.open https://github.com/kavo-photos/kavo'));
    await waitForLog(/kavo: \[webview:titlebar\] minimize refused <b>here<\/b>/);
    assert.deepEqual(made(), [
      'window.minimize', 'window.toggle_maximize', 'window.close', 'window.close',
      'shell.open https://github.com/kavo-photos/kavo',
    ]);

    await page.unroute('**/bridge');
    await recordBridge(page, { 'shell.open': 'no browser' });
    await page.click('#btn-app-menu-help');
    await page.click('#app-menu-github');
    await waitForLog(/kavo: \[webview:menu\] no browser/);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('menus open one at a time, close on an outside click, and the View menu marks the visible view', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    const open = () => page.evaluate(() =>
      [...document.querySelectorAll('.titlebar__menu-panel')].filter((p) => !p.hidden).map((p) => p.id));
    await page.click('#btn-app-menu-view');
    assert.deepEqual(await open(), ['app-menu-view-panel']);
    const marked = () => page.evaluate(() =>
      [...document.querySelectorAll('.titlebar__menu-item--active')].map((p) => p.id));
    assert.deepEqual(await marked(), ['app-menu-view-gallery']);
    await page.click('#btn-app-menu');
    assert.deepEqual(await open(), ['app-menu-panel']);
    await page.click('#btn-app-menu');
    assert.deepEqual(await open(), []);
    await page.click('#btn-app-menu-view');
    await page.click('#app-menu-view-dups');
    assert.deepEqual(await open(), []);
    assert.equal(await page.locator('#view-duplicates').evaluate((v) => v.classList.contains('view--hidden')), false);
    await page.click('#btn-app-menu-view');
    assert.deepEqual(await marked(), ['app-menu-view-dups']);
    await page.click('#view-duplicates', { position: { x: 400, y: 400 } });
    assert.deepEqual(await open(), []);
    await page.click('#nav-folders');
    await page.click('#btn-app-menu-view');
    assert.deepEqual(await marked(), []);
    // A click inside the panel that hits no item leaves it open.
    await page.locator('#app-menu-view-panel').click({ position: { x: 2, y: 2 } });
    assert.deepEqual(await open(), ['app-menu-view-panel']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the maximise button follows the window state through resize notifications', async () => {
  const { page, errors, close } = await openPage(host);
  try {
    let maximized = false;
    await page.route('**/bridge', (route) => {
      const msg = JSON.parse(route.request().postData() || '{}');
      if (msg.op !== 'window.is_maximized') return route.fallback();
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: maximized }) });
    });
    const state = () => page.evaluate(() => ({
      title: document.getElementById('btn-win-max').title,
      shapes: document.querySelectorAll('#btn-win-max svg > *').length,
    }));
    assert.deepEqual(await state(), { title: 'Maximize', shapes: 1 });
    maximized = true;
    // What the shell does when the window's size changes.
    await page.evaluate(() => window.__kavoDispatch('kavo://resize', null));
    await waitInPage(page, 'the maximise button titled Restore', () => document.getElementById('btn-win-max').title === 'Restore');
    assert.deepEqual(await state(), { title: 'Restore', shapes: 2 });
    maximized = false;
    await page.evaluate(() => window.__kavoDispatch('kavo://resize', null));
    await waitInPage(page, 'the maximise button titled Maximize', () => document.getElementById('btn-win-max').title === 'Maximize');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('uncaught errors and unhandled rejections reach the back-end log, cut to 500 characters', async () => {
  const { page, close } = await openPage(host);
  try {
    await page.evaluate(() => {
      const btn = document.createElement('button');
      btn.id = 'boom';
      btn.textContent = 'boom';
      btn.addEventListener('click', () => { throw new Error('frame click failed <i>'); });
      document.body.append(btn);
    });
    await page.click('#boom');
    await waitForLog(/kavo: \[webview:error\] Uncaught Error: frame click failed <i> @ \S+:\d+/);
    await page.evaluate(() => { Promise.reject(new Error('frame promise failed')); });
    await waitForLog(/kavo: \[webview:rejection\] Error: frame promise failed\n?\s*at /);
    await page.evaluate(() => { Promise.reject('x'.repeat(2000)); });
    const all = await waitForLog(/\[webview:rejection\] x{500}/);
    assert.match(all, /\[webview:rejection\] x{500}(?!x)/);
    // A cut through a surrogate pair keeps whole characters, so the report still reads.
    const CUTS = [
      ['a pair across the limit', 'y'.repeat(499) + '\u{1F600}tail', `${'y'.repeat(499)}(?!\\S)`],
      ['a pair just inside it', 'z'.repeat(498) + '\u{1F600}tail', `${'z'.repeat(498)}\u{1F600}(?!\\S)`],
    ];
    for (const [what, message, line] of CUTS) {
      await page.evaluate((m) => { Promise.reject(m); }, message);
      await waitForLog(new RegExp(`\\[webview:rejection\\] ${line}`, 'u')).catch(() => {
        throw new Error(`no report of ${what}`);
      });
    }
    await page.evaluate(() => { Promise.reject(); });
    await waitForLog(/\[webview:rejection\] undefined/);
  } finally {
    await close();
  }
});

// The view's section is shown and has come to rest, painted.
async function viewShown(page, view) {
  await page.locator(`#view-${view}:not(.view--hidden)`).waitFor();
  await animationsDone(page);
  await painted(page);
}

test('a hostile file name never becomes markup in any view', async () => {
  const dir = join(host.dirs.root, 'hostile <b>dir</b>');
  await makePhotoFolder(dir, [{ name: HOSTILE }, { name: 'plain.jpg' }]);
  await addFolder(host, dir);
  const { page, errors, close } = await openPage(host);
  try {
    for (const [nav, view] of [['#nav-folders', 'folders'], ['#nav-tags', 'tags'], ['#nav-settings', 'settings'],
                               ['#nav-photos', 'photos'], ['#btn-rejects-view', 'rejects'],
                               ['#btn-dup-view', 'duplicates'], ['#btn-gallery-view', 'photos']]) {
      await page.click(nav);
      await viewShown(page, view);
    }
    await page.click('#nav-folders');
    await page.locator('#folder-list').getByText(dir).waitFor({ timeout: 10000 });
    await page.click('#nav-photos');
    await page.locator('#photo-grid').getByText(HOSTILE).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('img[src="x"], b').count(), 0);
    assert.doesNotMatch(host.log(), /alert: 1/);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('screenshots of the frame and every view in both themes and languages', async () => {
  for (const lang of ['en-US', 'zh-CN']) {
    for (const theme of ['dark', 'light']) {
      const { page, errors, close } = await openPage(host, { lang, theme });
      try {
        const tag = `${lang}-${theme}`;
        await viewShown(page, 'photos');
        await shot(page, `frame-photos-${tag}`);
        for (const [nav, name] of [['#btn-rejects-view', 'rejects'], ['#btn-dup-view', 'duplicates'],
                                   ['#nav-folders', 'folders'], ['#nav-tags', 'tags'], ['#nav-settings', 'settings']]) {
          await page.click(nav);
          await viewShown(page, name);
          await shot(page, `frame-${name}-${tag}`);
        }
        await page.click('#btn-app-menu-view');
        await page.locator('.titlebar__menu-panel:not([hidden])').waitFor();
        await shot(page, `frame-menu-view-${tag}`);
        await page.click('#btn-app-menu-view');
        await page.click('#sidebar-toggle');
        await waitInPage(page, 'the sidebar collapsed to 48 px', () => Math.round(document.getElementById('sidebar').getBoundingClientRect().width) === 48);
        await animationsDone(page);
        await shot(page, `frame-collapsed-${tag}`);
        await page.click('#sidebar-toggle');
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    }
  }
});
