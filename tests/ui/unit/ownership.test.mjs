// The page's ownership rule, read from ui/app.js's syntax tree: a section
// alone writes the page-level state it declares; another section calls the
// owner's functions. The checker itself is tried on small fixtures first,
// so that a checker that sees nothing cannot pass the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { APP_JS, analyse, figures } from '../lib/sections.mjs';

const fixture = (body) => `// ==== §1 One ====\nlet count = 0;\nconst seen = new Set();\nconst rec = { a: 1 };\n`
  + `function bump() { count += 1; }\n// ==== §2 Two ====\n${body}\n`;

const CASES = [
  { what: 'an assignment', body: 'function f() { count = 2; }', writes: ['count'] },
  { what: 'an update', body: 'function f() { count++; }', writes: ['count'] },
  { what: 'a mutating method', body: 'function f() { seen.add(1); }', writes: ['seen'] },
  { what: 'a field of a record', body: 'function f() { rec.a = 2; }', writes: ['rec'] },
  { what: 'a destructuring assignment', body: 'function f() { [count] = [3]; }', writes: ['count'] },
  { what: 'a call of the owner', body: 'function f() { bump(); }', writes: [] },
  { what: 'a read', body: 'function f() { return count + seen.size + rec.a; }', writes: [] },
  { what: 'a shadowing parameter', body: 'function f(count) { count = 1; }', writes: [] },
  { what: 'a shadowing local in a block', body: 'function f() { { let seen = []; seen.push(1); } }', writes: [] },
  { what: 'a shadowing catch parameter', body: 'function f() { try { g(); } catch (count) { count = 1; } }', writes: [] },
];

test('the checker tells outside writes from calls, reads and shadowing names', () => {
  for (const { what, body, writes } of CASES) {
    const got = analyse(fixture(body)).writes.map((w) => w.name);
    assert.deepEqual(got, writes, what);
  }
});

// Pairs of sections that use each other both ways, each with its reason.
// A new pair needs one here; a pair that is gone leaves the table.
const TWO_WAY = {
  '2-5': 'views switch the grid that §5 renders into and show the library; §5 adds the Photos hooks and its reaction',
  '2-9': 'leaving the grid family ends select mode; select mode asks which view, and whether a grid view, is shown',
  '2-10': 'moving between Photos and Rejects clears the shared filters; a filter change redraws the view through its hook',
  '2-11': 'leaving the grid family closes the side tools; the panel keeps its width through the storage helpers',
  '2-23': 'a theme change re-covers the window in its new background; the menus switch views and keep the window\'s size',
  '3-21': 'start-up starts the update check; the check reports its errors through §3',
  '3-23': 'start-up shows the window; the window chrome reports its errors through §3',
  '5-6': 'the grid hands its cards to the thumbnail loader, which works on the current grid and its scroller',
  '5-9': 'a repaint updates the selection bar; the selection counts what the shown grid lists',
  '5-10': 'the grid paints its list under the filters; the lens filter\'s hint reads the Photos list',
  '7-8': 'a card opens the preview; the card builds its elements with the shared makeEl',
  '7-11': 'a card click applies the chosen side tool; the tools update the card in place',
  '7-12': 'a card opens the edit dialog; a saved edit redraws the card\'s meta line',
  '8-9': 'the modal layers hide the selection bar; selection opens the preview and asks whether a layer is open',
  '8-24': 'closing the modal layers closes the rate picker; batch actions ask through the confirmation dialog',
  '9-12': 'select mode closes the tag dialogs and edits; the tag picker acts on the selection and its bar',
  '9-24': 'select mode closes the rate picker; batch actions act on the selection and report in its bar',
  '18-20': 'settings show the debug switch and the renderer line; the debug panel redraws with settings helpers',
};

test('every pair of sections that use each other both ways has its reason', () => {
  const result = analyse(readFileSync(APP_JS, 'utf8'));
  const pairs = result.twoWay.map(([a, b]) => `${a}-${b}`);
  assert.deepEqual(pairs.filter((p) => !TWO_WAY[p]), [], 'two-way pairs without a reason in TWO_WAY');
  assert.deepEqual(Object.keys(TWO_WAY).filter((p) => !pairs.includes(p)), [], 'reasons for pairs that are gone');
});

test('the checker finds sections that use each other both ways, and view-name checks', () => {
  const oneWay = analyse(fixture('function f() { bump(); }'));
  assert.deepEqual(oneWay.twoWay, []);
  const both = analyse(`${fixture('function f() { bump(); }')}function h() { return count; }\n`
    .replace('function bump()', 'function g() { f(); }\nfunction bump()'));
  assert.deepEqual(both.twoWay, [[1, 2]]);
  const views = analyse(`// ==== §1 One ====\nconst VIEWS = { photos: {}, tags: {} };\n`
    + `function visibleView() { return 'photos'; }\n// ==== §2 Two ====\n`
    + `function f(mode) { const view = visibleView(); return view === 'tags' || mode === 'tags'; }\n`);
  assert.deepEqual(views.viewChecks.map((c) => [c.section, c.view]), [[2, 'tags']], 'a mode is not a view');
});

test('no section of the page writes another section\'s state', () => {
  const result = analyse(readFileSync(APP_JS, 'utf8'));
  assert.ok(result.sections.length >= 20, 'the section markers are found');
  assert.ok(result.refs.length > 100, 'references across sections are seen');
  const outside = result.writes.map((w) => `line ${w.line}: §${w.from} writes §${w.to}'s ${w.name} (${w.how})`);
  assert.deepEqual(outside, []);
  // The figures a reviewer compares before and after a change.
  console.log(JSON.stringify(figures(result)));
});
