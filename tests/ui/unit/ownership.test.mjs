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

test('no section of the page writes another section\'s state', () => {
  const result = analyse(readFileSync(APP_JS, 'utf8'));
  assert.ok(result.sections.length >= 20, 'the section markers are found');
  assert.ok(result.refs.length > 100, 'references across sections are seen');
  const outside = result.writes.map((w) => `line ${w.line}: §${w.from} writes §${w.to}'s ${w.name} (${w.how})`);
  assert.deepEqual(outside, []);
  // The figures a reviewer compares before and after a change.
  console.log(JSON.stringify(figures(result)));
});
