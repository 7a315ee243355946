// Reads ui/app.js as a syntax tree (acorn) and tells, per section
// (`// ==== §N Name ====`), which page-level names it declares, which other
// sections' names it uses, which it writes, and where it compares a view's
// name. Used by tests/ui/unit/ownership.test.mjs; run by hand for the
// figures:  node tests/ui/lib/sections.mjs [ui/app.js]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const APP_JS = path.resolve(here, '../../../ui/app.js');

function loadAcorn() {
  const modules = process.env.KAVO_NODE_MODULES || path.resolve(here, '../../../build/node/node_modules');
  return createRequire(path.join(modules, 'noop.js'))('acorn');
}

// Variables that hold a view's name by their own name.
const VIEW_VARIABLE = /^(name|view|before)$|View$/;

// Methods that change the Map, Set or array they are called on.
const MUTATORS = new Set(['set', 'add', 'delete', 'clear', 'push', 'pop', 'shift', 'unshift', 'splice', 'sort',
  'reverse', 'fill']);

function patternNames(node, out = []) {
  if (!node) return out;
  switch (node.type) {
    case 'Identifier': out.push(node.name); break;
    case 'ObjectPattern': for (const p of node.properties) patternNames(p.type === 'RestElement' ? p : p.value, out); break;
    case 'ArrayPattern': for (const e of node.elements) patternNames(e, out); break;
    case 'RestElement': patternNames(node.argument, out); break;
    case 'AssignmentPattern': patternNames(node.left, out); break;
    default: break;
  }
  return out;
}

// The names a block's own statements declare (let, const, function, class).
function blockNames(statements) {
  const names = [];
  for (const s of statements) {
    const decl = s.type === 'ExportNamedDeclaration' ? s.declaration : s;
    if (!decl) continue;
    if (decl.type === 'VariableDeclaration') for (const d of decl.declarations) patternNames(d.id, names);
    else if ((decl.type === 'FunctionDeclaration' || decl.type === 'ClassDeclaration') && decl.id) names.push(decl.id.name);
  }
  return names;
}

// The root identifier of `a.b[c].d`, and how many member steps lead to it.
function memberRoot(node) {
  let depth = 0;
  while (node.type === 'MemberExpression') {
    node = node.object;
    depth++;
  }
  return node.type === 'Identifier' ? { id: node, depth } : null;
}

export function analyse(source, { viewNames = null } = {}) {
  const acorn = loadAcorn();
  const markers = [];
  const ast = acorn.parse(source, {
    ecmaVersion: 'latest',
    sourceType: 'module',
    locations: true,
    onComment: (block, text, start, end, loc) => {
      const m = /^ ==== §(\d+) (.*) ====$/.exec(text);
      if (!block && m) markers.push({ n: Number(m[1]), name: m[2], line: loc.line });
    },
  });
  const sectionAt = (line) => {
    let at = 0;
    for (const m of markers) if (m.line <= line) at = m.n;
    return at; // 0: the preamble (imports, the bridge), owned by no section
  };

  // Page-level names and the section that declares each.
  const owner = new Map();
  for (const s of ast.body) {
    for (const name of blockNames([s])) owner.set(name, sectionAt(s.loc.start.line));
  }
  // The names of the views: the keys of the VIEWS table.
  if (!viewNames) {
    viewNames = new Set();
    for (const s of ast.body) {
      if (s.type !== 'VariableDeclaration') continue;
      for (const d of s.declarations) {
        if (d.id.name === 'VIEWS' && d.init && d.init.type === 'ObjectExpression') {
          for (const p of d.init.properties) viewNames.add(p.key.name || p.key.value);
        }
      }
    }
  }

  const refs = [];    // { from, to, name, line, call }
  const writes = [];  // { from, to, name, line, how }
  const viewChecks = []; // { section, line, view }

  const scopes = [new Set()]; // page level is scopes[0]: its names are in `owner`
  const shadowed = (name) => {
    for (let i = scopes.length - 1; i > 0; i--) if (scopes[i].has(name)) return true;
    return false;
  };
  const pageName = (id) => (owner.has(id.name) && !shadowed(id.name) ? owner.get(id.name) : null);
  // Locals bound to the shown view's name (`const view = visibleView()`).
  const viewLocals = [new Set()];

  function use(id, call) {
    const to = pageName(id);
    if (to === null) return;
    const from = sectionAt(id.loc.start.line);
    if (from !== to && to !== 0 && from !== 0) refs.push({ from, to, name: id.name, line: id.loc.start.line, call });
  }

  function write(target, how) {
    let id = null;
    if (target.type === 'Identifier') id = target;
    else if (target.type === 'MemberExpression') {
      const root = memberRoot(target);
      // `x.prop = v` changes x's own record; `els.a.textContent = v` changes the page.
      if (root && root.depth === 1) id = root.id;
    }
    if (!id) return;
    const to = pageName(id);
    if (to === null) return;
    const from = sectionAt(id.loc.start.line);
    if (from !== to) writes.push({ from, to, name: id.name, line: id.loc.start.line, how });
  }

  const isVisibleViewCall = (n) => n && n.type === 'CallExpression' && n.callee.type === 'Identifier'
    && n.callee.name === 'visibleView' && !shadowed('visibleView');
  // The shown view's name, a local bound to it, or a name handed over as a
  // view (`name`, `view`, `before`, `...View`).
  const denotesView = (n) => isVisibleViewCall(n)
    || (n.type === 'Identifier' && (viewLocals.some((s) => s.has(n.name)) || VIEW_VARIABLE.test(n.name)));
  const viewLiteral = (n) => n && n.type === 'Literal' && typeof n.value === 'string' && viewNames.has(n.value);

  // `isViewShown(els.viewRejects)` or `els.viewPhotos.classList.contains(...)`:
  // a view asked by its element whether it is shown.
  const viewElement = (n) => n && n.type === 'MemberExpression' && !n.computed && n.object.type === 'Identifier'
    && n.object.name === 'els' && /^view[A-Z]/.test(n.property.name) ? n.property.name : null;
  function viewElementCheck(call) {
    const c = call.callee;
    if (c.type === 'Identifier' && c.name === 'isViewShown') return viewElement(call.arguments[0]);
    if (c.type === 'MemberExpression' && !c.computed && c.property.name === 'contains'
      && c.object.type === 'MemberExpression' && c.object.property.name === 'classList') return viewElement(c.object.object);
    return null;
  }

  function checkComparison(node) {
    if (!['===', '!==', '==', '!='].includes(node.operator)) return;
    const [lit, other] = viewLiteral(node.left) ? [node.left, node.right] : [node.right, node.left];
    if (viewLiteral(lit) && denotesView(other)) {
      viewChecks.push({ section: sectionAt(node.loc.start.line), line: node.loc.start.line, view: lit.value });
    }
  }

  function withScope(names, fn) {
    scopes.push(new Set(names));
    viewLocals.push(new Set());
    try {
      fn();
    } finally {
      scopes.pop();
      viewLocals.pop();
    }
  }

  function walkFunction(node) {
    const params = [];
    for (const p of node.params) patternNames(p, params);
    if (node.type === 'FunctionExpression' && node.id) params.push(node.id.name);
    withScope(params, () => {
      for (const p of node.params) walkPattern(p, false);
      if (node.body.type === 'BlockStatement') walkBlock(node.body.body);
      else walk(node.body);
    });
  }

  function walkBlock(statements) {
    withScope(blockNames(statements), () => statements.forEach(walk));
  }

  // A declaration or parameter pattern: only its default values are uses.
  function walkPattern(node, isAssign) {
    if (!node) return;
    switch (node.type) {
      case 'Identifier': if (isAssign) write(node, 'assign'); break;
      case 'MemberExpression': if (isAssign) write(node, 'assign'); walk(node); break;
      case 'ObjectPattern':
        for (const p of node.properties) {
          if (p.type === 'RestElement') walkPattern(p.argument, isAssign);
          else {
            if (p.computed) walk(p.key);
            walkPattern(p.value, isAssign);
          }
        }
        break;
      case 'ArrayPattern': for (const e of node.elements) walkPattern(e, isAssign); break;
      case 'RestElement': walkPattern(node.argument, isAssign); break;
      case 'AssignmentPattern': walkPattern(node.left, isAssign); walk(node.right); break;
      default: walk(node);
    }
  }

  function walk(node) {
    if (!node || typeof node.type !== 'string') return;
    switch (node.type) {
      case 'Program': node.body.forEach(walk); return;
      case 'ImportDeclaration': return;
      case 'FunctionDeclaration': case 'FunctionExpression': case 'ArrowFunctionExpression':
        walkFunction(node); return;
      case 'BlockStatement': case 'StaticBlock': walkBlock(node.body); return;
      case 'SwitchStatement':
        walk(node.discriminant);
        withScope(blockNames(node.cases.flatMap((c) => c.consequent)), () => {
          for (const c of node.cases) {
            if (c.test) {
              walk(c.test);
              if (viewLiteral(c.test) && denotesView(node.discriminant)) {
                viewChecks.push({ section: sectionAt(c.loc.start.line), line: c.loc.start.line, view: c.test.value });
              }
            }
            c.consequent.forEach(walk);
          }
        });
        return;
      case 'ForStatement': case 'ForInStatement': case 'ForOfStatement': {
        const init = node.type === 'ForStatement' ? node.init : node.left;
        const names = init && init.type === 'VariableDeclaration' ? blockNames([init]) : [];
        withScope(names, () => {
          if (node.type === 'ForStatement') {
            walk(node.init); walk(node.test); walk(node.update);
          } else {
            if (init.type === 'VariableDeclaration') walk(init);
            else walkPattern(init, true);
            walk(node.right);
          }
          walk(node.body);
        });
        return;
      }
      case 'CatchClause':
        withScope(patternNames(node.param), () => walkBlock(node.body.body));
        return;
      case 'VariableDeclaration':
        for (const d of node.declarations) {
          walkPattern(d.id, false);
          walk(d.init);
          if (d.id.type === 'Identifier' && isVisibleViewCall(d.init)) viewLocals[viewLocals.length - 1].add(d.id.name);
        }
        return;
      case 'ClassDeclaration': case 'ClassExpression':
        walk(node.superClass); walk(node.body); return;
      case 'MethodDefinition': case 'PropertyDefinition':
        if (node.computed) walk(node.key);
        walk(node.value);
        return;
      case 'Property':
        if (node.computed) walk(node.key);
        if (node.shorthand && node.value.type === 'Identifier') use(node.value, false);
        else walk(node.value);
        return;
      case 'MemberExpression':
        walk(node.object);
        if (node.computed) walk(node.property);
        return;
      case 'LabeledStatement': walk(node.body); return;
      case 'BreakStatement': case 'ContinueStatement': return;
      case 'AssignmentExpression':
        walkPattern(node.left, true);
        walk(node.right);
        if (node.left.type === 'Identifier') use(node.left, false);
        return;
      case 'UpdateExpression':
        write(node.argument, 'update');
        walk(node.argument);
        return;
      case 'UnaryExpression':
        if (node.operator === 'delete') write(node.argument, 'delete');
        walk(node.argument);
        return;
      case 'BinaryExpression':
        checkComparison(node);
        walk(node.left); walk(node.right);
        return;
      case 'CallExpression': case 'NewExpression': {
        const c = node.callee;
        if (c.type === 'Identifier') use(c, true);
        const shownElement = viewElementCheck(node);
        if (shownElement) viewChecks.push({ section: sectionAt(node.loc.start.line), line: node.loc.start.line, view: shownElement });
        else walk(c);
        if (c.type === 'MemberExpression' && !c.computed && MUTATORS.has(c.property.name)) {
          const root = memberRoot(c);
          if (root && root.depth === 1) write(root.id, `${c.property.name}()`);
        }
        node.arguments.forEach(walk);
        return;
      }
      case 'Identifier': use(node, false); return;
      default:
        for (const [key, value] of Object.entries(node)) {
          if (key === 'loc' || key === 'start' || key === 'end') continue;
          if (Array.isArray(value)) value.forEach((v) => v && typeof v.type === 'string' && walk(v));
          else if (value && typeof value.type === 'string') walk(value);
        }
    }
  }
  walk(ast);

  const pairs = new Set(refs.map((r) => `${r.from}>${r.to}`));
  const twoWay = [];
  for (const p of pairs) {
    const [a, b] = p.split('>').map(Number);
    if (a < b && pairs.has(`${b}>${a}`)) twoWay.push([a, b]);
  }
  twoWay.sort((x, y) => x[0] - y[0] || x[1] - y[1]);
  return { sections: markers, owner, refs, writes, viewChecks, twoWay };
}

export function figures(result) {
  const { refs, viewChecks, twoWay, writes } = result;
  return {
    references: refs.length,
    namesUsedAcross: new Set(refs.map((r) => `${r.from}:${r.name}`)).size,
    sectionPairs: new Set(refs.map((r) => `${r.from}>${r.to}`)).size,
    twoWayPairs: twoWay.length,
    viewChecks: viewChecks.length,
    viewCheckSections: new Set(viewChecks.map((c) => c.section)).size,
    outsideWrites: writes.length,
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const file = process.argv[2] || APP_JS;
  const result = analyse(readFileSync(file, 'utf8'));
  console.log(figures(result));
  const name = (n) => `§${n}`;
  for (const [a, b] of result.twoWay) {
    const ab = result.refs.filter((r) => r.from === a && r.to === b).map((r) => r.name);
    const ba = result.refs.filter((r) => r.from === b && r.to === a).map((r) => r.name);
    console.log(`${name(a)} <-> ${name(b)}: ${[...new Set(ab)].join(' ')} | ${[...new Set(ba)].join(' ')}`);
  }
  for (const c of result.viewChecks) console.log(`view check ${name(c.section)} line ${c.line}: '${c.view}'`);
  for (const w of result.writes) console.log(`outside write ${name(w.from)} -> ${name(w.to)} ${w.name} (${w.how}) line ${w.line}`);
}
