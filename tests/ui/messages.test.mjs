// The message tables: both JSON files and messages.js hold the same keys and
// texts, both languages the same placeholders, and every key that the markup
// or a literal t() call names exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { REPO } from './lib/harness.mjs';

const UI = process.env.KAVO_UI_DIR || join(REPO, 'ui');
const readJson = (name) => JSON.parse(readFileSync(join(UI, 'locales', name), 'utf8'));

// [key, text] pairs of a message tree, in document order.
function flatten(tree, prefix = '') {
  return Object.entries(tree).flatMap(([name, v]) => {
    assert.ok(typeof v === 'string' || (v && typeof v === 'object'), `${prefix}${name} is neither text nor group`);
    return typeof v === 'string' ? [[prefix + name, v]] : flatten(v, `${prefix}${name}.`);
  });
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('both JSON tables and messages.js hold the same keys and texts', async () => {
  const { MESSAGES } = await import(pathToFileURL(join(UI, 'locales', 'messages.js')).href);
  assert.deepEqual(Object.keys(MESSAGES), ['zh-CN', 'en-US']);
  const en = flatten(readJson('en-US.json'));
  const zh = flatten(readJson('zh-CN.json'));
  assert.deepEqual(zh.map(([k]) => k), en.map(([k]) => k));
  assert.deepEqual(flatten(MESSAGES['en-US']), en);
  assert.deepEqual(flatten(MESSAGES['zh-CN']), zh);
  const zhText = new Map(zh);
  for (const [key, text] of en) {
    assert.ok(text.length > 0 && zhText.get(key).length > 0, `${key} is empty`);
    assert.deepEqual(placeholders(zhText.get(key)), placeholders(text), `placeholders of ${key}`);
  }
  // The texts that read the same in both languages.
  const same = en.filter(([k, v]) => zhText.get(k) === v).map(([k]) => k);
  assert.deepEqual(same, ['settings.languageZh', 'settings.languageEn', 'settings.aiGpu', 'settings.aiCpu']);
});

test('every key the markup and the script name literally exists', () => {
  const keys = new Set(flatten(readJson('en-US.json')).map(([k]) => k));
  const html = readFileSync(join(UI, 'index.html'), 'utf8');
  const named = [...html.matchAll(/data-i18n(?:-placeholder|-title|-aria)?="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(named.length > 100, `only ${named.length} keyed attributes`);
  const js = readFileSync(join(UI, 'app.js'), 'utf8');
  const called = [...js.matchAll(/\bt\(\s*'([^']+)'/g)].map((m) => m[1]);
  for (const key of [...named, ...called]) assert.ok(keys.has(key), `missing key ${key}`);
});

test('the page files never write markup from text', () => {
  for (const file of ['app.js', 'i18n.js', join('locales', 'messages.js')]) {
    const src = readFileSync(join(UI, file), 'utf8');
    assert.doesNotMatch(src, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/, file);
  }
});
