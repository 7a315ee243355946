// The real window (kavo --automation under Xvfb, WebKitWebDriver): start-up
// in both languages, a view switch, the maximise button through the real
// bridge, screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startWindow } from '../lib/window.mjs';

// Runs in the page: whether the element is displayed.
function shown(id) {
  const el = document.getElementById(id);
  return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

test('English: start-up, a view switch, maximise and restore', async () => {
  const w = await startWindow({ lang: 'en-US', theme: 'dark' });
  try {
    assert.equal(await w.exec(() => document.documentElement.lang), 'en-US');
    assert.equal((await w.text('#nav-photos')).trim(), 'Photos');
    assert.equal((await w.text('#nav-folders')).trim(), 'Folders');
    await w.shot('start-photos-dark-en-US');

    await w.click('#nav-folders');
    await w.waitFor(shown, 'view-folders');
    assert.equal(await w.exec(shown, 'view-photos'), false);
    await w.shot('start-folders-dark-en-US');

    // The button goes through the bridge to the real window and back.
    assert.equal(await w.exec(() => window.hostBridge.appWindow.isMaximized()), false);
    const restored = await w.exec(() => [innerWidth, innerHeight]);
    await w.click('#btn-win-max');
    await w.waitFor(() => window.hostBridge.appWindow.isMaximized());
    await w.waitFor((width) => innerWidth > width, restored[0]);
    await w.shot('start-folders-dark-en-US-maximised');
    await w.click('#btn-win-max');
    await w.waitFor(() => window.hostBridge.appWindow.isMaximized().then((m) => !m));
    await w.waitFor((width) => innerWidth === width, restored[0]);
  } finally {
    await w.close();
  }
});

test('Chinese: start-up labelled in the stored language, light theme', async () => {
  const w = await startWindow({ lang: 'zh-CN', theme: 'light' });
  try {
    assert.equal(await w.exec(() => document.documentElement.lang), 'zh-CN');
    assert.equal(await w.exec(() => document.documentElement.getAttribute('data-theme')), 'light');
    assert.equal((await w.text('#nav-photos')).trim(), '照片');
    assert.equal((await w.text('#nav-settings')).trim(), '设置');
    await w.shot('start-photos-light-zh-CN');
    assert.equal(await w.invoke('get_setting', { key: 'language' }), 'zh-CN');
  } finally {
    await w.close();
  }
});

test('without --automation the window lets no WebDriver session in', async () => {
  // Give up once the page has been running a while with the driver knocking.
  let since = 0;
  const err = await startWindow({
    automation: false,
    abortSession: (log) => {
      if (!log.includes('kavo: webview renderer:')) return false;
      since ||= Date.now();
      return Date.now() - since > 8000;
    },
  }).then(async (w) => { await w.close(); return null; }, (e) => e);
  assert.ok(err, 'a session was created');
  assert.match(err.log, /kavo: webview renderer:/);
  assert.doesNotMatch(err.log, /automation session started/);
});
