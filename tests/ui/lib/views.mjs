// Helpers of the view tests: alerts as the host logs them, commands made to
// fail at the bridge, the views' controls.
import { shot } from './harness.mjs';
import { animationsDone, painted, until, waitInPage } from './wait.mjs';

export { until };

/**
 * Runs in the page: [attribute, key, shown text] of every keyed element
 * (texts, placeholders, tooltips, accessible names) under the element with
 * id `root` (the whole document without one); with `shownOnly`, only those
 * that are displayed.
 */
export function keyedIn({ root = null, shownOnly = false } = {}) {
  const scope = root ? document.getElementById(root) : document;
  const out = [];
  for (const [attr, read] of [
    ['data-i18n', (el) => el.textContent],
    ['data-i18n-placeholder', (el) => el.placeholder],
    ['data-i18n-title', (el) => el.title],
    ['data-i18n-aria', (el) => el.getAttribute('aria-label')],
  ]) {
    for (const el of scope.querySelectorAll(`[${attr}]`)) {
      if (!shownOnly || el.getClientRects().length) out.push([attr, el.getAttribute(attr), read(el)]);
    }
  }
  return out;
}

/** Shows the Settings view by its sidebar button. */
export async function openSettings(page) {
  await page.click('#nav-settings');
  await page.locator('.settings__title').waitFor({ state: 'visible' });
}

/** The texts the page has shown in the native message box so far (the host logs "alert: <text>"). */
export function alerts(host) {
  return [...host.log().matchAll(/alert: (.*)$/gm)].map((m) => m[1]);
}

/** Resolves once the page has shown `text` in the message box (`after` alerts already counted). */
export async function waitForAlert(host, text, { after = 0, timeout = 20000 } = {}) {
  await until(`the alert "${text}"`, () => alerts(host).slice(after).includes(text), { timeout, interval: 50 })
    .catch((e) => { throw new Error(`${e.message}; alerts seen: ${JSON.stringify(alerts(host).slice(after))}`); });
}

/**
 * Makes the page's `cmd` calls reject with `error` (the first `times` calls;
 * the others reach the host). `before()` runs before each failing answer.
 * Resolves to a record with the number of failed calls.
 */
export async function failCommand(page, cmd, error, { times = Infinity, before } = {}) {
  const state = { failed: 0 };
  await page.route(`**/invoke/${cmd}`, async (route) => {
    if (state.failed >= times) return route.fallback();
    state.failed += 1;
    if (before) await before();
    return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error }) });
  });
  return state;
}

const NAV = {
  photos: '#nav-photos', folders: '#nav-folders', tags: '#nav-tags', settings: '#nav-settings',
  gallery: '#btn-gallery-view', rejects: '#btn-rejects-view', duplicates: '#btn-dup-view',
};
const SECTION = {
  photos: '#view-photos', folders: '#view-folders', tags: '#view-tags', settings: '#view-settings',
  gallery: '#view-photos', rejects: '#view-rejects', duplicates: '#view-duplicates',
};

/**
 * Clicks the sidebar or icon-bar entry of a view (Playwright's click waits
 * for it to be visible, enabled, at rest and uncovered) and waits until the
 * view is shown as a person sees it: not hidden, laid out, and painted.
 */
export async function go(page, name) {
  await page.click(NAV[name]);
  await waitInPage(page, `the ${name} view shown`, (sel) => {
    const view = document.querySelector(sel);
    return !view.classList.contains('view--hidden') && view.getClientRects().length > 0;
  }, SECTION[name]);
  await painted(page);
}

/** The file names on the cards of a grid, in order. */
export function cardNames(page, grid) {
  return page.locator(`${grid} .card .card__meta-name`).allTextContents();
}

/** Waits until the grid's card names equal `names` (sorted unless `ordered`). */
export async function waitForCards(page, grid, names, { ordered = false, timeout = 20000 } = {}) {
  const want = ordered ? names : [...names].sort();
  await waitInPage(page, `the cards of ${grid} to be ${JSON.stringify(want)}`, ({ g, w, o }) => {
    const got = [...document.querySelectorAll(`${g} .card .card__meta-name`)].map((e) => e.textContent);
    if (!o) got.sort();
    return JSON.stringify(got) === JSON.stringify(w);
  }, { g: grid, w: want, o: ordered }, {
    timeout,
    seen: ({ g }) => [...document.querySelectorAll(`${g} .card .card__meta-name`)].map((e) => e.textContent),
  });
}

/**
 * Screenshots in both themes and both languages (<name>-<lang>-<theme>.png):
 * each look reloads the page and `show(page)` brings the view up. The page
 * is left reloaded in English, dark, at the Photos view.
 */
export async function shotAllLooks(page, name, show) {
  const paths = [];
  for (const lang of ['en-US', 'zh-CN']) {
    await page.evaluate((l) => window.hostBridge.invoke('set_setting', { key: 'language', value: l }), lang);
    for (const theme of ['dark', 'light']) {
      await page.evaluate((th) => localStorage.setItem('kavo-theme', th), theme);
      await page.reload();
      await waitInPage(page, `the page reloaded in ${lang}`, (l) => document.documentElement.lang === l, lang);
      await show(page);
      await animationsDone(page);
      await painted(page);
      paths.push(await shot(page, `${name}-${lang}-${theme}`));
    }
  }
  await page.evaluate(() => {
    localStorage.setItem('kavo-theme', 'dark');
    return window.hostBridge.invoke('set_setting', { key: 'language', value: 'en-US' });
  });
  await page.reload();
  await waitInPage(page, 'the page reloaded in en-US', () => document.documentElement.lang === 'en-US');
  return paths;
}
