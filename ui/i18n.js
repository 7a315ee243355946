// The current language, its message tree and the texts of the page by key.
import { MESSAGES } from './locales/messages.js';

const { invoke } = window.hostBridge;

export const SUPPORTED = ['en-US', 'zh-CN'];
export const DEFAULT_LANG = 'en-US';

let lang = DEFAULT_LANG;
let tree = loadTree(DEFAULT_LANG);
const listeners = [];

function loadTree(code) {
  const found = MESSAGES[code];
  if (!found) throw new Error(`locale not found: ${code}`);
  return found;
}

export function currentLang() {
  return lang;
}

function lookUp(key) {
  let node = tree;
  for (const name of String(key).split('.')) {
    if (node === null || node === undefined) return undefined;
    node = node[name];
  }
  return typeof node === 'string' ? node : undefined;
}

// The text of `key`, or the key itself when it names no text; every {name}
// of `params` is replaced by its value. A count of one takes the key's
// singular form, `key` + "One", where the table has one ("1 photo").
export function t(key, params) {
  const one = params && Number(params.count) === 1 ? lookUp(`${key}One`) : undefined;
  const node = one !== undefined ? one : lookUp(key);
  if (node === undefined) return key;
  let text = node;
  if (params) {
    for (const name of Object.keys(params)) text = text.split(`{${name}}`).join(String(params[name]));
  }
  return text;
}

// Re-labels every keyed element of the document in the current language.
export function applyStaticI18n() {
  document.documentElement.setAttribute('lang', lang);
  document.title = t('app.title');
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
  for (const el of document.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of document.querySelectorAll('[data-i18n-aria]')) el.setAttribute('aria-label', t(el.dataset.i18nAria));
}

// Loads the stored language; a failed read leaves the current one.
export async function initI18n() {
  let stored = null;
  try {
    stored = await invoke('get_setting', { key: 'language' });
  } catch (e) {
    console.error('language setting', e);
  }
  if (typeof stored === 'string' && stored && SUPPORTED.includes(stored) && stored !== lang) {
    tree = loadTree(stored);
    lang = stored;
  }
}

// Switches, stores and then notifies the listeners in registration order.
export async function setLanguage(code) {
  if (!SUPPORTED.includes(code) || code === lang) return;
  tree = loadTree(code);
  lang = code;
  try {
    await invoke('set_setting', { key: 'language', value: code });
  } catch (e) {
    console.error('language setting', e);
  }
  for (const fn of listeners) {
    try {
      fn();
    } catch (e) {
      console.error(e);
    }
  }
}

export function onLanguageChange(fn) {
  listeners.push(fn);
}
