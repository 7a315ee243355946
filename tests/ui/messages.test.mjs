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
    assert.ok(text.trim().length > 0 && zhText.get(key).trim().length > 0, `${key} is empty`);
    assert.deepEqual(placeholders(zhText.get(key)), placeholders(text), `placeholders of ${key}`);
  }
  // A text left as it is in Chinese is an abbreviation in capitals (GPU) or
  // the name of a language on the language switch, which each language
  // writes in its own script; anything else is a missing translation.
  const html = readFileSync(join(UI, 'index.html'), 'utf8');
  const ownNames = new Set([...html.matchAll(/data-lang="[^"]+"[^>]*data-i18n="([^"]+)"/g)].map((m) => m[1]));
  assert.ok(ownNames.size >= 2, 'the language switch names its languages');
  for (const [key, text] of en) {
    if (zhText.get(key) !== text || ownNames.has(key)) continue;
    assert.match(text, /^[A-Z0-9][A-Z0-9 .+\-/]*$/, `${key} reads "${text}" in Chinese too`);
  }
});

test('every key the markup and the script name literally exists', () => {
  const keys = new Set(flatten(readJson('en-US.json')).map(([k]) => k));
  const html = readFileSync(join(UI, 'index.html'), 'utf8');
  const named = [...html.matchAll(/data-i18n(?:-placeholder|-title|-aria)?="([^"]+)"/g)].map((m) => m[1]);
  // Every keyed attribute of the markup was read.
  assert.ok(named.length > 0);
  assert.equal(named.length, html.match(/data-i18n/g).length, 'a data-i18n attribute the pattern does not read');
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

// A count of one takes the key's singular form where the table has one.
test('a count of one reads in the singular, any other count in the plural', async () => {
  globalThis.window = { hostBridge: { invoke: async () => null } };
  const { t } = await import(pathToFileURL(join(UI, 'i18n.js')).href);
  const cases = [
    ['photos.status.count', 1, '1 photo'],
    ['photos.status.count', 0, '0 photos'],
    ['photos.status.count', 2, '2 photos'],
    ['folders.status.count', 1, '1 folder'],
    ['folders.status.count', 3, '3 folders'],
    ['photos.rated', 1, '1 photo rated'],
    ['photos.selectedCount', 1, '1 selected'],
  ];
  for (const [key, count, want] of cases) assert.equal(t(key, { count }), want, `${key} ${count}`);
  // Every singular form stands beside its plural one.
  const keys = new Set(flatten(readJson('en-US.json')).map(([k]) => k));
  for (const k of keys) if (k.endsWith('One')) assert.ok(keys.has(k.slice(0, -3)), k);
});
