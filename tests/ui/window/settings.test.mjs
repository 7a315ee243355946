// The Settings view in the real window (kavo --automation under Xvfb): both
// languages and themes, the switches through the real bridge, the renderer
// line of the real web view, the log panel; screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startWindow } from '../lib/window.mjs';

// Runs in the page: whether the element is displayed.
function shown(id) {
  const el = document.getElementById(id);
  return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

const CASES = [
  { lang: 'en-US', theme: 'dark', title: 'Settings', on: 'On', off: 'Off', renderer: 'GPU renderer', other: 'zh-CN', otherTitle: '设置' },
  { lang: 'zh-CN', theme: 'light', title: '设置', on: '开', off: '关', renderer: 'GPU 渲染器', other: 'en-US', otherTitle: 'Settings' },
];

for (const c of CASES) {
  test(`Settings in the real window: ${c.lang}, ${c.theme}`, async () => {
    const w = await startWindow({ lang: c.lang, theme: c.theme });
    try {
      await w.click('#nav-settings');
      await w.waitFor(shown, 'view-settings');
      assert.equal((await w.text('.settings__title')).trim(), c.title);
      assert.equal((await w.text('#toggle-hw-decode')).trim(), c.off);
      // The web view's own renderer, read through WebGL, or the fallback text.
      await w.waitFor((prefix) => document.getElementById('gpu-status').textContent.startsWith(prefix), c.renderer);
      await w.waitFor(() => document.getElementById('model-status').textContent !== '…');

      await w.click('#toggle-hw-decode');
      await w.waitFor((on) => document.getElementById('toggle-hw-decode').textContent === on, c.on);
      await w.waitFor(shown, 'hw-decode-hint');
      assert.equal(await w.exec(() => document.getElementById('btn-restart').disabled), false);
      assert.equal(await w.invoke('get_setting', { key: 'hw_decode' }), '1');

      await w.click('#toggle-debug');
      await w.waitFor(shown, 'debug-log');
      await w.waitFor(() => document.getElementById('debug-log').textContent.includes('debug mode on'));
      await w.shot(`settings-${c.theme}-${c.lang}`);

      await w.click(`#lang-options [data-lang="${c.other}"]`);
      await w.waitFor((t) => document.querySelector('.settings__title').textContent === t, c.otherTitle);
      assert.equal(await w.invoke('get_setting', { key: 'language' }), c.other);
      await w.shot(`settings-${c.theme}-${c.other}`);
      await w.click('#toggle-debug');
      await w.waitFor((id) => !document.getElementById(id).getClientRects().length, 'debug-log');
    } finally {
      await w.close();
    }
  });
}
