// The frame in the real window (kavo --automation under Xvfb): the tour,
// the maximise button following a change it did not make, the title bar's
// menus, the sidebar collapse over a reload, and every view in both themes
// and languages on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startWindow } from '../lib/window.mjs';

const VIEWS = [['#btn-rejects-view', 'rejects'], ['#btn-dup-view', 'duplicates'], ['#nav-folders', 'folders'],
               ['#nav-tags', 'tags'], ['#nav-settings', 'settings'], ['#nav-photos', 'photos']];

function visibleView() {
  return [...document.querySelectorAll('.view')].filter((v) => !v.classList.contains('view--hidden')).map((v) => v.id);
}

// Each click waits for its control to be at rest (the sidebar's width
// change moves the icon bar) and each shot for the view to be shown.
async function shootViews(w, tag) {
  for (const [control, name] of VIEWS) {
    await w.showView(control, `view-${name}`);
    await w.shot(`frame-${name}-${tag}`);
  }
}

test('English, dark: the maximise button follows the window, menus, the sidebar collapse, every view', async () => {
  const w = await startWindow({ lang: 'en-US', theme: 'dark' });
  try {
    // The title bar is the window's only frame.
    assert.equal(await w.exec(() => document.getElementById('titlebar').getBoundingClientRect().height), 36);
    assert.equal(await w.exec(() => document.getElementById('btn-win-max').title), 'Maximize');
    // A maximise that the button did not make still reaches it through the resize notification.
    await w.exec(() => window.hostBridge.appWindow.toggleMaximize());
    await w.waitFor(() => document.getElementById('btn-win-max').title === 'Restore');
    assert.equal(await w.exec(() => document.querySelectorAll('#btn-win-max svg > *').length), 2);
    await w.shot('frame-maximised-en-US-dark');
    await w.click('#btn-win-max');
    await w.waitFor(() => document.getElementById('btn-win-max').title === 'Maximize');
    await w.settled();

    await w.click('#btn-app-menu-view');
    await w.waitFor(() => !document.getElementById('app-menu-view-panel').hidden);
    await w.shot('frame-menu-view-en-US-dark');
    await w.click('#app-menu-view-dups');
    await w.waitFor(() => !document.getElementById('view-duplicates').classList.contains('view--hidden'));
    assert.deepEqual(await w.exec(visibleView), ['view-duplicates']);
    assert.equal(await w.exec(() => document.getElementById('app-menu-view-panel').hidden), true);

    await w.click('#sidebar-toggle');
    await w.waitFor(() => Math.round(document.getElementById('sidebar').getBoundingClientRect().width) === 48);
    await w.reload('en-US');
    assert.equal(await w.exec(() => document.getElementById('sidebar').classList.contains('sidebar--open')), false);
    assert.equal(await w.exec(() => document.getElementById('sidebar-toggle').title), 'Expand menu');
    await w.shot('frame-collapsed-en-US-dark');
    await w.click('#sidebar-toggle');

    await shootViews(w, 'en-US-dark');
  } finally {
    await w.close();
  }
});

test('Chinese, light: the tour on a new library, Skip stores the flag, every view', async () => {
  const w = await startWindow({ lang: 'zh-CN', theme: 'light', tour: true });
  try {
    await w.waitFor(() => document.querySelector('.onboarding-bubble__text')?.textContent
      === '点击左下角箭头可展开或收起菜单');
    await w.shot('frame-tour-zh-CN-light');
    await w.click('.onboarding-actions .btn--ghost');
    await w.waitFor(() => document.getElementById('onboarding-root') === null);
    await w.waitFor(() => window.hostBridge.invoke('get_setting', { key: 'onboarding_done' }).then((v) => v === '1'));
    assert.equal(await w.exec(() => document.getElementById('sidebar-toggle').title), '收起菜单');
    await shootViews(w, 'zh-CN-light');
  } finally {
    await w.close();
  }
});
