// Page-side checks of what covers what, shared by the Chromium tests and the
// real window's: each function is self-contained, so it can be handed to
// page.evaluate or to the window's exec.

/**
 * Runs in the page: every control the user may need in the shown view (its
 * search or tool bar, the title bar, the sidebar and icon bar, both
 * selection bars, the update banner) that is not the element found at its
 * own centre, as "<control> under <what is there>". Controls of a scrolled
 * view outside its visible box are left out; a control cut off by the
 * window's edge counts as covered.
 */
export function coveredControls() {
  const name = (el) => (el ? el.id || `${el.tagName.toLowerCase()}.${el.className}` : 'nothing');
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const view = document.querySelector('.view:not(.view--hidden)');
  const box = view.getBoundingClientRect();
  const inView = (el) => {
    const r = el.getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  };
  const own = view.querySelector('.searchbar, .toolbar')
    ? view.querySelectorAll('.searchbar button, .searchbar input, .searchbar select, .toolbar button')
    : view.querySelectorAll('button, input, select');
  const controls = [
    ...[...own].filter(inView),
    ...document.querySelectorAll('#titlebar button, #sidebar button, #iconbar button'),
    ...document.querySelectorAll('.selection-bar button, #update-banner button'),
  ].filter(shown);
  const out = [];
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!inside || !(hit === el || el.contains(hit))) out.push(`${name(el)} under ${name(hit)}`);
  }
  return out;
}

/**
 * Runs in the page: what is wrong with the notices on screen: a progress
 * badge or the update banner not shown in full inside the window, a badge's
 * title or count or the banner's text cut off, the two selection bars' rectangles meeting, or a
 * selection bar over the sidebar or the icon bar.
 */
export function layoutFaults() {
  const out = [];
  const rect = (id) => document.getElementById(id).getBoundingClientRect();
  const within = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  const win = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const cut = (el) => el.scrollWidth > el.clientWidth + 1;
  for (const [badge, count] of [['tagging-badge', 'tagging-count'], ['reject-badge', 'reject-count'], ['update-banner', 'update-text']]) {
    const el = document.getElementById(badge);
    if (el.hidden) { out.push(`${badge} hidden`); continue; }
    const b = rect(badge);
    if (!(b.width > 0) || !within(b, win)) out.push(`${badge} not inside the window`);
    const c = document.getElementById(count);
    const clip = el.parentElement.getBoundingClientRect();
    if (!within(rect(count), b) || !within(rect(count), clip) || cut(c)) out.push(`${count} cut off`);
    const title = el.querySelector('.tagging-badge__title');
    if (title && cut(title)) out.push(`${badge} title cut off`);
  }
  const primary = document.getElementById('selection-bar');
  const secondary = document.getElementById('selection-bar-secondary');
  if (!primary.hidden && !secondary.hidden) {
    const a = primary.getBoundingClientRect();
    const b = secondary.getBoundingClientRect();
    if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.push('selection bars overlap');
  }
  // Nor does a bar run over the sidebar or the icon bar.
  for (const bar of [primary, secondary]) {
    if (bar.hidden) continue;
    const a = bar.getBoundingClientRect();
    for (const id of ['sidebar', 'iconbar']) {
      const b = document.getElementById(id).getBoundingClientRect();
      if (b.width > 0 && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.push(`${bar.id} over the ${id}`);
    }
  }
  return out;
}
