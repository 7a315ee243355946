// The page: one module of plain functions and page-level state, in sections
// that follow the page's own order, from the element registry to the batch
// actions. The start-up sequence is called at the very end, once every
// section has defined its state.
//
// Each section opens with a marker, `// ==== §N Name ====`, and a line
// "State:" naming the page-level variables it owns. Only the owning section
// writes them; any other section calls the owner's functions.
//
// Contents (grep -n '^// ==== §' ui/app.js):
//   §1  Element registry
//   §2  Views and navigation
//   §3  Start-up and error reporting
//   §4  Localisation
//   §5  Photo grid
//   §6  Thumbnail loading
//   §7  Photo card
//   §8  Preview, context menu, toasts and the confirmation dialog
//   §9  Multi-select
//   §10 Colour labels, ratings and filters
//   §11 Side panel
//   §12 Tag editing
//   §13 Tags view and AI tagging
//   §14 Folders view, import and rescan
//   §15 Search
//   §16 Rejects view and the reject analysis
//   §17 Duplicates view
//   §18 Settings view
//   §19 AI model status and download progress
//   §20 Debug log panel and the renderer report
//   §21 Update banner
//   §22 First-run tour
//   §23 Window chrome
//   §24 Batch actions and the rate picker
//   §25 Start
import {
  t, applyStaticI18n, initI18n, setLanguage, onLanguageChange, currentLang, SUPPORTED, DEFAULT_LANG,
} from './i18n.js';

const { invoke, listen, assetUrl, openDialog, appWindow, openUrl } = window.hostBridge;

// Reports reach the back-end log before anything else of the page runs.
window.addEventListener('error', onWindowError);
window.addEventListener('unhandledrejection', onUnhandledRejection);


// ==== §1 Element registry ====
// els, every element of the page by the camel case of its id; the web view's
// own context menu is suppressed.
// State: els (filled once, here).

function camelCase(id) {
  return id.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase());
}

const els = {};
for (const el of document.querySelectorAll('[id]')) els[camelCase(el.id)] = el;
els.taggingBadgeTitle = document.querySelector('#tagging-badge .tagging-badge__title');

// The web view's own context menu never opens.
document.addEventListener('contextmenu', (e) => e.preventDefault());


// ==== §2 Views and navigation ====
// switchView, the views' table and their hooks, the reactions to library
// changes, the sidebar indicator, the icon bar, the theme and effect
// switches, and the local-storage helpers storageGet and storageSet.
// State: lastGridView, VIEWS (its hooks), libraryWatchers.

const THEME_KEY = 'kavo-theme';
const FX_ANIM_KEY = 'kavo-fx-anim';
const FX_SHADOW_KEY = 'kavo-fx-shadow';
const FX_GLASS_KEY = 'kavo-fx-glass';

// name -> section, lit sidebar entry, lit icon-bar button, lit View-menu
// item, grid (grid family only); `filters`: the view shares the filters
// (Photos and Rejects, which clear them when the user moves between them);
// `deletes`: the selection bar offers Delete there; `chunked`: its grid is
// filled in chunks as it scrolls.
// Each view's own section adds its hooks through setViewHooks:
//   reload()        what showing the view (or the camera entry on it) loads
//   opened()        what opening it does besides
//   refresh()       its list drawn again under changed filters
//   relabel()       its contents drawn again in a new language
//   emptyText()     the message key of its empty grid, when its own
//                   conditions (not the shared filters) emptied it
//   cardChanged(p)  a side tool changed p's card in place: true when the
//                   view has decided whether the card stays
const VIEWS = {
  photos: { section: els.viewPhotos, nav: els.navPhotos, iconBtn: els.btnGalleryView, menu: els.appMenuViewGallery,
    grid: els.photoGrid, filters: true, chunked: true },
  rejects: { section: els.viewRejects, nav: els.navPhotos, iconBtn: els.btnRejectsView, menu: els.appMenuViewRejects,
    grid: els.rejectGrid, filters: true, deletes: true, chunked: true },
  duplicates: { section: els.viewDuplicates, nav: els.navPhotos, iconBtn: els.btnDupView, menu: els.appMenuViewDups,
    grid: els.dupGrid, deletes: true },
  folders: { section: els.viewFolders, nav: els.navFolders, iconBtn: null, menu: null, grid: null },
  tags: { section: els.viewTags, nav: els.navTags, iconBtn: null, menu: null, grid: null },
  settings: { section: els.viewSettings, nav: els.navSettings, iconBtn: null, menu: null, grid: null },
};
const SIDEBAR_NAV = [els.navPhotos, els.navFolders, els.navTags, els.navSettings];
const ICONBAR_VIEW_BTNS = [els.btnGalleryView, els.btnRejectsView, els.btnDupView];

let lastGridView = 'photos';

function setViewHooks(name, hooks) {
  Object.assign(VIEWS[name], hooks);
}

// The view's hook, or a no-op.
function viewHook(name, hook) {
  const fn = VIEWS[name] && VIEWS[name][hook];
  return typeof fn === 'function' ? fn : () => undefined;
}

function shownViewHook(hook) {
  return viewHook(visibleView(), hook);
}

// Reactions to a change of the library, each section redrawing its own
// elements: fn(change), change.files (a scan: files came, went or changed)
// or change.tags (the AI queue ran dry, all tags were cleared). They run in
// the order they were added (section order); one that returns a promise is
// awaited first, so that two grids never paint into each other.
const libraryWatchers = [];

function watchLibrary(fn) {
  libraryWatchers.push(fn);
}

async function libraryChanged(change) {
  for (const fn of libraryWatchers) {
    try {
      await fn(change);
    } catch (e) {
      console.error('a reaction to a library change failed:', e);
    }
  }
}

function storageGet(key, fallback) {
  try {
    const v = localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch {
    return fallback;
  }
}

function storageSet(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // dropped
  }
}

function visibleView() {
  for (const [name, v] of Object.entries(VIEWS)) {
    if (!v.section.classList.contains('view--hidden')) return name;
  }
  return 'photos';
}

function isGridView(name) {
  return !!(VIEWS[name] && VIEWS[name].grid);
}

function switchView(name) {
  const target = VIEWS[name];
  if (!target) return;
  const before = visibleView();
  closeModalLayers();
  for (const v of Object.values(VIEWS)) v.section.classList.toggle('view--hidden', v !== target);
  for (const btn of SIDEBAR_NAV) btn.classList.toggle('sidebar__btn--active', btn === target.nav);
  for (const btn of ICONBAR_VIEW_BTNS) btn.classList.toggle('iconbar__btn--scoped', btn === target.iconBtn);
  const grid = isGridView(name);
  els.iconbar.classList.toggle('iconbar--hidden', !grid);
  if (!grid) closeSideTools();
  if (target.grid) setCurrentGrid(target.grid);
  if (target.filters && lastGridView !== name) clearSharedFilters();
  if (target.filters) lastGridView = name;
  if (isGridView(before) && before !== name && selectMode) setSelectMode(false);
  if (before !== name) viewHook(before, 'left')();
  requestAnimationFrame(() => {
    if (target.chunked) fillGridIfNeeded();
    updateSidebarIndicator();
  });
}

function litSidebarButton() {
  return SIDEBAR_NAV.find((b) => b.classList.contains('sidebar__btn--active')) || els.navPhotos;
}

function indicatorOffset() {
  return `translateY(${litSidebarButton().offsetTop + 6}px)`;
}

function updateSidebarIndicator() {
  els.sidebarIndicator.style.transform = indicatorOffset();
}

function searchInputsEmpty() {
  return !els.searchInput.value.trim() && !els.semanticSearchInput.value.trim();
}

// The Photos entries show the library (under the tree's scope), not a
// folder opened from its row.
function showLibrary() {
  setGridSource({ folderId: null });
  loadPhotos();
}

setViewHooks('photos', {
  reload: () => {
    if (searchInputsEmpty()) showLibrary();
  },
});

// On a page of the grid family the camera entry reloads that page.
function cameraClick() {
  const view = visibleView();
  if (isGridView(view)) {
    viewHook(view, 'reload')();
    return;
  }
  switchView('photos');
  showLibrary();
}

function showView(name) {
  switchView(name);
  viewHook(name, 'reload')();
  viewHook(name, 'opened')();
}

function showPhotosView() {
  showView('photos');
}

function showRejectsView() {
  showView('rejects');
}

function showDuplicatesView() {
  showView('duplicates');
}

function showFoldersView() {
  showView('folders');
}

function showTagsView() {
  showView('tags');
}

function showSettingsView() {
  showView('settings');
}

function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
}

function initTheme() {
  applyTheme(storageGet(THEME_KEY, 'dark') === 'light' ? 'light' : 'dark');
}

function renderThemeButtons() {
  const theme = document.documentElement.getAttribute('data-theme') || 'dark';
  for (const btn of els.themeOptions.querySelectorAll('[data-theme]')) {
    btn.classList.toggle('btn--active', btn.dataset.theme === theme);
  }
}

const FX_SWITCHES = [
  { key: FX_ANIM_KEY, btn: els.toggleFxAnim, state: els.fxAnimState },
  { key: FX_SHADOW_KEY, btn: els.toggleFxShadow, state: els.fxShadowState },
  { key: FX_GLASS_KEY, btn: els.toggleFxGlass, state: els.fxGlassState },
];

function onThemeClick(e) {
  const btn = e.target.closest('[data-theme]');
  if (!btn || !els.themeOptions.contains(btn)) return;
  applyTheme(btn.dataset.theme);
  storageSet(THEME_KEY, btn.dataset.theme);
  renderThemeButtons();
  // The window's next start is covered in this theme's background.
  showWindow();
}

function applyFx() {
  const anim = storageGet(FX_ANIM_KEY, '1') === '1';
  const shadow = storageGet(FX_SHADOW_KEY, '1') === '1';
  const glass = storageGet(FX_GLASS_KEY, '1') === '1';
  document.body.classList.toggle('fx-anim-off', !anim);
  document.body.classList.toggle('fx-shadow-off', !shadow);
  document.body.classList.toggle('fx-glass', glass);
  for (const fx of FX_SWITCHES) {
    const on = storageGet(fx.key, '1') === '1';
    fx.state.textContent = t(on ? 'settings.on' : 'settings.off');
    fx.btn.classList.toggle('btn--active', on);
  }
}

function toggleFx(fx) {
  storageSet(fx.key, storageGet(fx.key, '1') === '1' ? '0' : '1');
  applyFx();
}

els.navPhotos.addEventListener('click', cameraClick);
els.navFolders.addEventListener('click', showFoldersView);
els.navTags.addEventListener('click', showTagsView);
els.navSettings.addEventListener('click', showSettingsView);
els.btnGalleryView.addEventListener('click', showPhotosView);
els.btnRejectsView.addEventListener('click', showRejectsView);
els.btnDupView.addEventListener('click', showDuplicatesView);

els.themeOptions.addEventListener('click', onThemeClick);

for (const fx of FX_SWITCHES) fx.btn.addEventListener('click', () => toggleFx(fx));


// ==== §3 Start-up and error reporting ====
// reportJs, the global error handlers, the start-up sequence and its timers.
// State: none.

const FIRST_FILL_MS = 300;
const SECOND_FILL_MS = 1500;
const FILL_WATCHDOG_MS = 500;
const FILL_WATCHDOG_RUNS = 12;
const ONBOARDING_DELAY_MS = 900;
const UPDATE_CHECK_MS = 2000;
const UPDATE_RETRY_MS = 30000;
const REJECT_WARMUP_MS = 5000;

const REPORT_MAX = 500;

// At most `max` UTF-16 units, never half of a surrogate pair: a lone
// surrogate makes the whole message unreadable to the back end.
function cutText(text, max) {
  let cut = text.slice(0, max);
  if (cut.length < text.length && /[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return typeof cut.toWellFormed === 'function' ? cut.toWellFormed() : cut;
}

// Fire and forget: a report that fails is dropped, never reported again.
function reportJs(kind, message) {
  try {
    invoke('report_js_event', { kind, message: cutText(String(message), REPORT_MAX) }).catch(() => {});
  } catch {
    // dropped
  }
}

function scriptName(url) {
  if (!url) return '?';
  const path = String(url).split(/[?#]/)[0];
  return path.slice(path.lastIndexOf('/') + 1) || '?';
}

function onWindowError(e) {
  const text = e.message || (e.error !== undefined ? String(e.error) : 'error');
  reportJs('error', `${text} @ ${scriptName(e.filename)}:${e.lineno || '?'}`);
}

function onUnhandledRejection(e) {
  const r = e.reason;
  let text;
  if (r && typeof r.stack === 'string' && r.stack) text = r.stack;
  else if (r && typeof r.message === 'string' && r.message) text = r.message;
  else text = String(r);
  reportJs('rejection', text);
}

function startFillWatchdog() {
  let runs = 0;
  const timer = setInterval(() => {
    const { photos, count } = gridPair(els.photoGrid);
    const whole = photos.length > 0 && count >= photos.length;
    const overflows = els.viewPhotos.scrollHeight > els.viewPhotos.clientHeight;
    if (whole || overflows) {
      clearInterval(timer);
      return;
    }
    fillGridIfNeeded();
    runs += 1;
    if (runs >= FILL_WATCHDOG_RUNS) clearInterval(timer);
  }, FILL_WATCHDOG_MS);
}

function snapSidebarIndicator() {
  const ind = els.sidebarIndicator;
  ind.style.transition = 'none';
  ind.style.transform = indicatorOffset();
  requestAnimationFrame(() => {
    ind.style.transition = '';
  });
}

async function startUp() {
  // The debug flag is asked for beside the language, not after it: the
  // first rows wait for one answer of the back end, not two in a row.
  const debugRead = loadDebugMode();
  try {
    await initI18n();
  } catch (e) {
    console.error(e);
  }
  applyStaticI18n();
  applyStateTexts();
  initTheme();
  applyFx();
  showWindow();
  await debugRead;
  loadPhotos();
  loadFolders();
  loadUnwatchedFolders();
  setTimeout(fillGridIfNeeded, FIRST_FILL_MS);
  setTimeout(fillGridIfNeeded, SECOND_FILL_MS);
  startFillWatchdog();
  snapSidebarIndicator();
  els.btnGalleryView.classList.add('iconbar__btn--scoped');
  // A WebGL context holds up the page for a while: made once the labelled
  // frame is on screen.
  requestAnimationFrame(() => setTimeout(detectAndReportRenderer, 0));
  let tourDue = false;
  try {
    tourDue = (await invoke('get_setting', { key: 'onboarding_done' })) !== '1';
  } catch {
    tourDue = false;
  }
  if (tourDue) setTimeout(onboardingShow, ONBOARDING_DELAY_MS);
  setTimeout(async () => {
    if ((await checkForUpdates(false)) === false) setTimeout(() => checkForUpdates(false), UPDATE_RETRY_MS);
  }, UPDATE_CHECK_MS);
  setTimeout(ensureRejectAnalysis, REJECT_WARMUP_MS);
}


// ==== §4 Localisation ====
// Static texts from the catalogue, the language switch and its redraw.
// State: none (the language is i18n.js's).

// Texts that depend on state, set again after every re-labelling.
function applyStateTexts() {
  applySidebarTexts();
  drawWinMaxBtn();
  for (const box of [els.selectionColorDots, els.colorFilterDots]) {
    const dots = box.querySelectorAll('.color-dot');
    dots.forEach((dot, i) => {
      const label = dot.dataset.color || COLOR_ORDER[i];
      if (label) dot.title = t(`colors.${label}`);
    });
  }
}

// Every text of the page again, in the language of now.
function relabelPage() {
  applyStaticI18n();
  applyStateTexts();
  initTheme();
  requestAnimationFrame(updateSidebarIndicator);
  drawTaggingBadge();
  drawUpdateBanner();
  drawWatchBanner();
  shownViewHook('relabel')();
}

onLanguageChange(relabelPage);


// ==== §5 Photo grid ====
// The render state, the windowed rendering, viewport and scroll fills, the scrolling mark, the Photos view.
// State: currentGrid, currentScroll, currentPhotos, renderedCount, gridLists, gridWindows, allPhotos,
// fillScheduled, photosGridSeq, photosIncomplete, scrollRestTimer, lastScrollAt, scrollFrame, lastScrollFrame,
// heldPlace, gridWidths, body class "scrolling", the windowed grids' padding, heldFocus and focusHold,
// gridSource, gridSourceWatchers, queryRunner, gridLoads, photosWholeKey, lookedAt.

const CARD_W = 180;
const CARD_H = 184;
const GRID_GAP = 12;
const GRID_SIDES = 32;

let currentGrid = els.photoGrid;
let currentScroll = els.viewPhotos;
let currentPhotos = [];
let renderedCount = 0;
// Each grid's own list and rendered count while it is not the current one.
const gridLists = new Map();
let allPhotos = [];
let fillScheduled = false;
// One sequence for everything that fills the Photos grid, loads and
// searches alike: an answer whose number is no longer the latest is dropped,
// so a late answer of either never paints over a newer one.
let photosGridSeq = 0;
// The library comes in two answers: a first page, enough for the first
// screens at any window size, painted at once, then the rest.
const FIRST_PAGE = 300;
// Set while the Photos grid shows a first page and the rest is on its way:
// the status line waits for the whole list rather than show a wrong total.
let photosIncomplete = false;
// The folder or scope whose whole list the Photos grid shows (null: none,
// or a search's answer): a reload of it keeps that list, and with it the
// selection's count and what the actions act on, until the new one is whole.
let photosWholeKey = null;
// Per grid, the loads and searches that will paint it and have not ended,
// and who waits for them: an action on the list waits until it is whole.
const gridLoads = new Map();

// A load that will paint `grid` starts; the function it returns ends it.
function startGridLoad(grid) {
  let loads = gridLoads.get(grid);
  if (!loads) {
    loads = { running: 0, waiters: [] };
    gridLoads.set(grid, loads);
  }
  loads.running += 1;
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    loads.running -= 1;
    if (loads.running > 0) return;
    const waiters = loads.waiters.splice(0);
    for (const done of waiters) done();
  };
}

function isGridSettled(grid) {
  const loads = gridLoads.get(grid);
  return !loads || loads.running === 0;
}

// Resolves once no load of `grid` is running: its list is then the whole one.
function whenGridSettled(grid) {
  if (isGridSettled(grid)) return Promise.resolve();
  return new Promise((done) => gridLoads.get(grid).waiters.push(done));
}

// Starts a run that fills the Photos grid; its number is checked with
// isLatestPhotosRun before anything is painted.
function nextPhotosRun() {
  return ++photosGridSeq;
}

function isLatestPhotosRun(seq) {
  return seq === photosGridSeq;
}

// Makes `grid` the render target; its own list and count come with it and
// the previous grid keeps its pair.
function setCurrentGrid(grid) {
  if (grid === currentGrid) return;
  gridLists.set(currentGrid, { photos: currentPhotos, count: renderedCount });
  const next = gridLists.get(grid) || { photos: [], count: 0 };
  currentGrid = grid;
  currentScroll = grid.closest('.view');
  currentPhotos = next.photos;
  renderedCount = next.count;
}

// The list and rendered count that belong to `grid`.
function gridPair(grid) {
  if (grid === currentGrid) return { photos: currentPhotos, count: renderedCount };
  return gridLists.get(grid) || { photos: [], count: 0 };
}

// For a grid that its own renderer has built (the Duplicates groups): the
// list it shows and how many of its records have cards.
function setGridList(grid, photos, count) {
  if (grid === currentGrid) {
    currentPhotos = photos;
    renderedCount = count;
  } else {
    gridLists.set(grid, { photos, count });
  }
}

// Paints a list into `grid` even while another grid is current: that grid is
// current for the synchronous render only.
function paintGrid(grid, photos, opts = {}) {
  const previous = currentGrid;
  setCurrentGrid(grid);
  try {
    renderPhotos(photos, opts);
  } finally {
    setCurrentGrid(previous);
  }
}

function isViewShown(view) {
  return !!view && !view.classList.contains('view--hidden');
}

function cardsPerRow() {
  const width = currentGrid.clientWidth || 1200;
  return Math.max(1, Math.floor((width - GRID_SIDES + GRID_GAP) / (CARD_W + GRID_GAP)));
}

// The Photos and Rejects grids are windowed: the document holds the cards of
// the visible rows and WINDOW_ROWS rows above and below them, and the grid's
// top and bottom padding stand in for the rows outside, so the grid has the
// height of the whole list and the view's scroll bar covers every photo.
// Every row is ROW_H high, so a row's place follows from its index alone and
// nothing is measured per card.
const ROW_H = CARD_H + GRID_GAP;
const WINDOW_ROWS = 6;
// The window moves once the visible rows come within this many rows of its
// edge: a steady scroll then builds a few rows at a time, not one a frame.
const WINDOW_SLACK = 2;
// Per windowed grid: the list indices [start, end) that have cards, the cards
// per row they were placed with, whether the first screen is still to be
// drawn (its cards play the entry animation), and `hold`, set while a render
// at the top waits for its first rows to be painted before it builds more.
const gridWindows = new Map();

function isWindowed(grid) {
  return grid === els.photoGrid || grid === els.rejectGrid;
}

function windowOf(grid) {
  let w = gridWindows.get(grid);
  if (!w) {
    w = { start: 0, end: 0, perRow: 0, firstScreen: false, hold: null };
    gridWindows.set(grid, w);
  }
  return w;
}

// The spacers above and below the built rows: the grid's ::before and
// ::after, sized by the rows they stand for. Not the grid's own padding: a
// change of the grid's box repaints every card in it, and the window moves
// every few rows of a scroll.
function placeWindow(w) {
  const rows = Math.ceil(currentPhotos.length / w.perRow);
  const above = Math.floor(w.start / w.perRow);
  const below = Math.max(0, rows - Math.max(above, Math.ceil(w.end / w.perRow)));
  currentGrid.style.setProperty('--rows-above', String(above));
  currentGrid.style.setProperty('--rows-below', String(below));
}

function buildCards(from, to, animate) {
  const part = document.createDocumentFragment();
  for (let i = from; i < to; i++) {
    const card = buildCard(currentPhotos[i]);
    if (animate) {
      card.classList.add('card--first');
      card.style.setProperty('--i', String(i - from));
    } else {
      card.classList.add('card--still');
    }
    showCachedThumb(card._img, currentPhotos[i]);
    part.append(card);
  }
  return part;
}

// The keyboard focus inside a card that leaves the document (its row
// scrolled far away, or the grid painted again): a focused element that is
// removed drops the focus to the body, so the card waits out of sight in
// `focusHold`, beside its grid, still focused, until its photo's card is
// built again and takes the focus over, or until the focus goes elsewhere.
const focusHold = document.createElement('div');
focusHold.className = 'focus-hold';
// { grid, id (the photo's), cls (the focused element's class) } while a card waits.
let heldFocus = null;

function dropHeldFocus() {
  heldFocus = null;
  focusHold.replaceChildren();
  focusHold.remove();
}

focusHold.addEventListener('focusout', () => {
  queueMicrotask(() => {
    if (heldFocus && !focusHold.contains(document.activeElement)) dropHeldFocus();
  });
});

// Tab from a card waiting out of sight goes on from the rows on screen:
// the next element after the hold is the first card built, rows above the
// view, and the view would jump up to it. Shift+Tab takes the last card on
// screen.
focusHold.addEventListener('keydown', (e) => {
  if (e.key !== 'Tab' || !heldFocus || heldFocus.grid !== currentGrid || !isWindowed(currentGrid)) return;
  const w = windowOf(currentGrid);
  if (!w.perRow || !currentPhotos.length) return;
  const view = currentScroll;
  const top = view.scrollTop - gridTopInView();
  const firstRow = Math.max(0, Math.ceil(top / ROW_H));
  const lastRow = Math.floor((top + view.clientHeight) / ROW_H) - 1;
  const at = e.shiftKey ? Math.min(currentPhotos.length, (lastRow + 1) * w.perRow) - 1 : firstRow * w.perRow;
  const card = at >= w.start && at < w.end ? currentGrid.children[at - w.start] : null;
  const target = card && card.querySelector('.card__edit');
  if (!target) return;
  e.preventDefault();
  target.focus({ preventScroll: true });
});

// `cards` leave the current grid: the one holding the focus moves into the
// hold, before the grid when it was above the window (Tab goes on into the
// rows shown) and after it otherwise. Returns the others.
function holdFocusOf(cards, above) {
  const active = document.activeElement;
  const card = active && active !== document.body ? cards.find((c) => c.contains(active)) : null;
  if (!card) return cards;
  if (focusHold.isConnected) focusHold.replaceChildren();
  heldFocus = { grid: currentGrid, id: card._photo.id, cls: active.className };
  if (above) currentGrid.before(focusHold);
  else currentGrid.after(focusHold);
  focusHold.append(card);
  active.focus({ preventScroll: true });
  return cards.filter((c) => c !== card);
}

// Hands the held focus to the card of its photo when [start, end) built one.
function takeHeldFocus(start, end) {
  if (!heldFocus || heldFocus.grid !== currentGrid) return;
  for (let i = start; i < end; i++) {
    const p = currentPhotos[i];
    if (p.id !== heldFocus.id) continue;
    const card = p._card && p._card.parentNode === currentGrid ? p._card : null;
    const target = card && heldFocus.cls ? card.getElementsByClassName(heldFocus.cls.split(' ')[0])[0] : null;
    if (target) target.focus({ preventScroll: true });
    dropHeldFocus();
    return;
  }
}

// Makes the cards of list indices [start, end) the grid's children, keeping
// the cards of the old window that the new one shares.
function showRange(start, end, animate = false) {
  const w = windowOf(currentGrid);
  const grid = currentGrid;
  if (end <= w.start || start >= w.end) {
    const gone = [...grid.children];
    holdFocusOf(gone, start >= w.end);
    grid.replaceChildren(buildCards(start, end, animate));
    forgetCardThumbs(gone);
  } else {
    const gone = [];
    const kids = grid.children;
    const head = Math.max(0, start - w.start);
    for (let n = head; n > 0; n--) gone.push(kids[gone.length]);
    const tail = Math.max(0, w.end - end);
    for (let n = 0; n < tail; n++) gone.push(kids[kids.length - 1 - n]);
    const rest = holdFocusOf(gone.slice(0, head), true);
    for (const card of [...rest, ...holdFocusOf(gone.slice(head), false)]) card.remove();
    if (start < w.start) grid.prepend(buildCards(start, w.start, animate));
    if (end > w.end) grid.append(buildCards(w.end, end, animate));
    forgetCardThumbs(gone);
  }
  w.start = start;
  w.end = end;
  renderedCount = end - start;
  placeWindow(w);
  takeHeldFocus(start, end);
}

// The grid's top inside its scrolled view (the view is its offset parent).
function gridTopInView() {
  return currentGrid.offsetTop;
}

// The rows the view shows: [first, last).
function visibleRows(perRow) {
  const view = currentScroll;
  const rows = Math.ceil(currentPhotos.length / perRow);
  const height = view.clientHeight || window.innerHeight;
  const top = view.scrollTop - gridTopInView();
  const first = Math.min(rows, Math.max(0, Math.floor(top / ROW_H)));
  const last = Math.min(rows, Math.max(first, Math.ceil((top + height) / ROW_H)));
  return { first, last, rows };
}

// New row breaks: every card's row changes, so the window starts empty
// (the spacers alone, at the list's height for `perRow`).
function clearWindow(w, perRow) {
  const gone = [...currentGrid.children];
  holdFocusOf(gone, true);
  forgetCardThumbs(gone);
  currentGrid.replaceChildren();
  Object.assign(w, { start: 0, end: 0, perRow });
  renderedCount = 0;
  placeWindow(w);
}

// Moves the window of the current grid to the rows in view; runs in an
// animation frame or a render, where the layout it reads is already clean.
function updateWindow() {
  if (!isWindowed(currentGrid) || !currentPhotos.length) return;
  const w = windowOf(currentGrid);
  if (w.hold) return;
  const perRow = cardsPerRow();
  if (perRow !== w.perRow) clearWindow(w, perRow);
  const { first, last, rows } = visibleRows(perRow);
  const fromRow = Math.floor(w.start / perRow);
  const toRow = Math.ceil(w.end / perRow);
  const covered = w.end > w.start && fromRow <= Math.max(0, first - WINDOW_SLACK)
    && toRow >= Math.min(rows, last + WINDOW_SLACK) && (toRow < rows || w.end === currentPhotos.length);
  if (covered) return;
  const start = Math.max(0, first - WINDOW_ROWS) * perRow;
  const end = Math.min(currentPhotos.length, Math.min(rows, last + WINDOW_ROWS) * perRow);
  // Cards of the first screen, drawn in the frame after the first rows, still animate in.
  const animate = w.firstScreen;
  w.firstScreen = false;
  if (!animate) {
    showRange(start, end);
    return;
  }
  // Only the rows on screen animate; the margin shows at once.
  showRange(Math.max(start, w.start), Math.min(end, Math.max(w.end, last * perRow)), true);
  showRange(start, end);
}

// The first card wholly inside the scrolled view, and its offset from the
// view's scroll position; null at the top, where new photos are meant to
// appear above. Found from the rows' fixed height: no card is measured.
function scrollAnchor() {
  const view = currentScroll;
  if (view.scrollTop <= 0 || !isViewShown(view) || !isWindowed(currentGrid) || !currentPhotos.length) return null;
  const perRow = cardsPerRow();
  const gridTop = gridTopInView();
  const row = Math.max(0, Math.ceil((view.scrollTop - gridTop) / ROW_H));
  const at = row * perRow;
  if (at >= currentPhotos.length) return null;
  return { id: currentPhotos[at].id, offset: gridTop + row * ROW_H - view.scrollTop };
}

// Scrolls so that the anchor's card is back at its offset; false when the
// new list no longer holds it.
function restoreAnchor(anchor) {
  const at = currentPhotos.findIndex((p) => p.id === anchor.id);
  if (at < 0) return false;
  const w = windowOf(currentGrid);
  const perRow = cardsPerRow();
  if (perRow !== w.perRow) clearWindow(w, perRow);
  const view = currentScroll;
  view.scrollTop = gridTopInView() + Math.floor(at / perRow) * ROW_H - anchor.offset;
  updateWindow();
  anchor.restoredTop = view.scrollTop;
  return true;
}

// The photo the user looked at before a repaint hid it (a filter), while the
// view has not moved since: { grid, id, offset, top (the view's offset after
// that repaint) }. A later repaint that shows it again (the filter cleared)
// brings it back to where it was.
let lookedAt = null;

// After a repaint with an anchor: the photo looked at when it is shown, else
// the anchor's photo, else the nearest photo before it in the list shown
// before (`before`), else the top. False when the view stays where it is.
function keepLookedAt(anchor, held, before) {
  if (held && restoreAnchor(held)) {
    lookedAt = null;
    return true;
  }
  const keep = held || anchor;
  const note = () => {
    lookedAt = { ...keep, grid: currentGrid, top: currentScroll.scrollTop };
  };
  if (restoreAnchor(anchor)) {
    if (held) note();
    return true;
  }
  const shown = new Set(currentPhotos.map((p) => p.id));
  let i = before.findIndex((p) => p.id === anchor.id);
  while (--i >= 0 && !shown.has(before[i].id));
  if (i >= 0) restoreAnchor({ id: before[i].id, offset: anchor.offset });
  else {
    currentScroll.scrollTop = 0;
    updateWindow();
  }
  note();
  return true;
}

// opts.scrollTop: where the view scrolls to; opts.anchor: a reload, which
// keeps the first fully visible card where it is on screen.
function renderPhotos(photos, opts = {}) {
  const anchor = opts.anchor && typeof opts.scrollTop !== 'number' ? scrollAnchor() : null;
  // Only this grid's own place goes: the rejects list is also painted while
  // Photos is shown, between a panel opening and closing.
  if (heldPlace && heldPlace.grid === currentGrid) heldPlace = null;
  const shownAt = currentScroll.scrollTop;
  const before = currentPhotos;
  const held = anchor && lookedAt && lookedAt.grid === currentGrid && Math.abs(lookedAt.top - shownAt) < 1
    ? lookedAt : null;
  if (!held) lookedAt = null;
  const target = typeof opts.scrollTop === 'number' ? opts.scrollTop : shownAt;
  if (currentGrid === els.photoGrid) photosIncomplete = !!opts.incomplete;
  resetGridThumbs(currentGrid);
  currentPhotos = photos;
  renderedCount = 0;
  holdFocusOf([...currentGrid.children], true);
  currentGrid.replaceChildren();
  currentGrid.style.removeProperty('--rows-above');
  currentGrid.style.removeProperty('--rows-below');
  if (!photos.length) {
    const key = shownViewHook('emptyText')() || (hasActiveFilters() ? 'photos.filterEmpty' : 'photos.empty');
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = opts.emptyText || t(key);
    currentGrid.append(empty);
    gridWindows.delete(currentGrid);
    if (anchor) lookedAt = { ...(held || anchor), grid: currentGrid, top: currentScroll.scrollTop };
    if (currentGrid === els.photoGrid) renderPhotoStatus();
    updateSelectionBar();
    return;
  }
  const w = windowOf(currentGrid);
  Object.assign(w, { start: 0, end: 0, perRow: cardsPerRow(), firstScreen: true, hold: null });
  // A view at the top that stays there is left alone: reading its offsets
  // would lay the new cards out now, and the frame would do it again. Its
  // first five rows are built at once, the rest of the window next frame.
  const moves = target > 0 || shownAt > 0 || !!anchor;
  if (!moves) {
    showRange(0, Math.min(photos.length, w.perRow * 5), true);
    holdFirstRows(currentGrid, w);
  } else {
    // The spacers give the grid its whole height before the view scrolls.
    placeWindow(w);
    currentScroll.scrollTop = target;
    if (!(anchor && keepLookedAt(anchor, held, before))) updateWindow();
  }
  if (currentGrid === els.photoGrid) renderPhotoStatus();
  queueFirstScreenful(moves);
  if (!w.hold) pumpThumbs();
  updateSelectionBar();
  if (isViewShown(currentScroll)) scheduleScrollFill();
}

// The rest of the window (the margin rows, and the rows of a view taller
// than five) waits for the frame after the one that shows the first rows,
// and the thumbnail calls (queued already, in their order) for the task
// after that: made before the first frame they would hold up its paint, and
// right after it the task that follows the paint.
function holdFirstRows(grid, w) {
  const hold = {};
  w.hold = hold;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    setTimeout(pumpThumbs, 0);
    if (w.hold !== hold) return;
    w.hold = null;
    if (grid === currentGrid && isViewShown(currentScroll)) updateWindow();
  }));
}

// The grid's list grown by later pages: when the cards shown are the start
// of the new list, they stay as they are and only the list, the spacers and
// the status line change; otherwise the grid is painted again in place.
function extendGrid(grid, photos) {
  const { photos: shown } = gridPair(grid);
  // An empty list shows the empty message, which cards must not join.
  const prefix = shown.length > 0 && shown.length <= photos.length && shown.every((p, i) => p.id === photos[i].id);
  if (!prefix) {
    paintGrid(grid, photos, { anchor: true });
    return;
  }
  const previous = currentGrid;
  setCurrentGrid(grid);
  try {
    currentPhotos = photos;
    const w = windowOf(grid);
    if (w.perRow) placeWindow(w);
    if (currentGrid === els.photoGrid) {
      photosIncomplete = false;
      renderPhotoStatus();
    }
    // A view at the end of the shorter list shows the rows it now has.
    if (grid === previous && isViewShown(currentScroll)) scheduleScrollFill();
  } finally {
    setCurrentGrid(previous);
  }
  updateSelectionBar();
}

// A card a side-panel tool takes out of the shown list (the photo no longer
// passes the filters): it leaves the list too, so scrolling back does not
// build it again, and the cards after it move up a place.
function removeCardInPlace(grid, p) {
  if (!isWindowed(grid)) {
    if (p._card) p._card.remove();
    return;
  }
  const { photos } = gridPair(grid);
  if (!photos.includes(p)) return;
  const previous = currentGrid;
  setCurrentGrid(grid);
  try {
    currentPhotos = photos.filter((x) => x !== p);
    const w = windowOf(grid);
    const { start, end } = w;
    forgetCardThumbs([...grid.children]);
    grid.replaceChildren();
    Object.assign(w, { start: 0, end: 0 });
    if (currentPhotos.length) showRange(Math.min(start, currentPhotos.length), Math.min(end, currentPhotos.length));
    else placeWindow(w);
  } finally {
    setCurrentGrid(previous);
  }
  updateSelectionBar();
}

// The line counts every photo of the list, built or not; over a first page
// it says that the rest is coming rather than show a wrong total.
function renderPhotoStatus() {
  const { photos } = gridPair(els.photoGrid);
  els.photoStatus.textContent = photosIncomplete
    ? t('photos.status.loading') : t('photos.status.count', { count: photos.length });
}

// The markup's text is "loading": once a list is painted the line is the count again.
onLanguageChange(() => {
  if (photosIncomplete || photosWholeKey !== null || gridPair(els.photoGrid).photos.length) renderPhotoStatus();
});

function fillGridIfNeeded() {
  if (!isViewShown(els.viewPhotos) && !isViewShown(els.viewRejects)) return;
  // No layout yet: the visible rows cannot be told.
  if (currentScroll.clientHeight === 0) {
    if (currentPhotos.length) requestAnimationFrame(fillGridIfNeeded);
    return;
  }
  updateWindow();
}

// Builds the rows the view scrolled to (once a frame, from the frame's callback).
function scrollToViewport() {
  updateWindow();
}

function scheduleScrollFill() {
  if (fillScheduled) return;
  fillScheduled = true;
  requestAnimationFrame(() => {
    fillScheduled = false;
    scrollToViewport();
  });
}

// Reads nothing: the frame's callback measures once, on a clean layout.
function onGridScroll(e) {
  if (e.currentTarget !== currentScroll) return;
  // A view scrolled before the frame that fills the first screen shows other
  // rows: they appear at once, without the first screen's entry animation
  // (scroll events run before that frame's callbacks).
  // Nor do they wait for the first rows' frame to be drawn.
  if (isWindowed(currentGrid)) Object.assign(windowOf(currentGrid), { firstScreen: false, hold: null });
  scheduleScrollFill();
}

els.viewPhotos.addEventListener('scroll', onGridScroll, { passive: true });
els.viewRejects.addEventListener('scroll', onGridScroll, { passive: true });

// While a grid view scrolls the body carries "scrolling": the glass over the
// grid then shows a plain tint instead of blurring the moving cards again in
// every frame, and blurs once the view has rested. The class is set at the
// first scroll event and cleared once, when SCROLL_REST_MS have passed and
// two frames have gone by without one: frames longer than the rest time
// must not make it flip at every frame.
const SCROLL_REST_MS = 150;
let scrollRestTimer = 0;
let lastScrollAt = 0;
let scrollFrame = 0;
let lastScrollFrame = 0;
// The views scrolled since they last rested: each then says again whether
// it rests at its top ("view--top": its search bar's glass has nothing to
// blur there, see the glass rules of the style sheet).
const scrolledViews = new Set();

function markTops() {
  for (const view of scrolledViews) view.classList.toggle('view--top', view.scrollTop <= 0);
  scrolledViews.clear();
}

function markScrolling(e) {
  lastScrollAt = performance.now();
  lastScrollFrame = scrollFrame;
  scrolledViews.add(e.currentTarget);
  if (scrollRestTimer) return;
  document.body.classList.add('scrolling');
  const check = () => {
    scrollFrame++;
    const quiet = performance.now() - lastScrollAt;
    if (quiet >= SCROLL_REST_MS && scrollFrame - lastScrollFrame >= 2) {
      scrollRestTimer = 0;
      document.body.classList.remove('scrolling');
      markTops();
      holdPlace();
      return;
    }
    scrollRestTimer = setTimeout(() => requestAnimationFrame(check), Math.max(0, SCROLL_REST_MS - quiet));
  };
  scrollRestTimer = setTimeout(() => requestAnimationFrame(check), SCROLL_REST_MS);
}

// The first fully visible card of the current grid, read once the view rests
// (never in the scroll listener) and before the side panel changes the
// grid's width: a width change reflows the rows, and this card is then put
// back where it was.
let heldPlace = null;

function holdPlace() {
  // While only the restore has moved the view since a width change, the
  // held card stays held at its offset.
  const prev = heldPlace;
  const same = prev && prev.grid === currentGrid;
  if (same && isViewShown(currentScroll) && Math.abs(currentScroll.scrollTop - prev.restoredTop) < 1) return;
  const anchor = isViewShown(currentScroll) ? scrollAnchor() : null;
  // After a reflow the held card may sit mid-row: while that row is still the
  // first fully visible one it stays held, or each width change would hold
  // an earlier card and the place would creep up a row per panel toggle.
  if (anchor && same && prev.id !== anchor.id) {
    const perRow = cardsPerRow();
    const rowOf = (id) => Math.floor(currentPhotos.findIndex((p) => p.id === id) / perRow);
    if (rowOf(prev.id) === rowOf(anchor.id)) anchor.id = prev.id;
  }
  heldPlace = anchor;
  if (heldPlace) heldPlace.grid = currentGrid;
}

// Only a new width: cards appended by the fills change the height alone.
const gridWidths = new Map();

function keepPlaceOnResize(entries) {
  let widthChanged = false;
  for (const e of entries) {
    const width = e.contentRect.width;
    if (gridWidths.get(e.target) !== width && e.target === currentGrid) widthChanged = true;
    gridWidths.set(e.target, width);
  }
  if (!widthChanged) return;
  if (heldPlace && heldPlace.grid === currentGrid) restoreAnchor(heldPlace);
  // New row breaks: the window is placed again.
  else scheduleScrollFill();
}

const gridResizes = new ResizeObserver(keepPlaceOnResize);
gridResizes.observe(els.photoGrid);
gridResizes.observe(els.rejectGrid);

for (const view of [els.viewPhotos, els.viewRejects, els.viewDuplicates]) {
  view.classList.add('view--top');
  view.addEventListener('scroll', markScrolling, { passive: true });
}
window.addEventListener('resize', () => requestAnimationFrame(fillGridIfNeeded));

// What the Photos grid shows, one record: a library folder opened from its
// row in the Folders view (`folderId`), the folder tree's scope (`scope`,
// null or {rootId, path}) and the query of the search boxes (`query`, null
// or {text, name, mode}). Every entry point changes it through
// setGridSource, and every reload reads it, so a library change never loses
// the folder shown.
let gridSource = { folderId: null, scope: null, query: null };
const gridSourceWatchers = [];
// The search section's runner of a query source: (query, opts) => promise.
let queryRunner = null;

// fn(source, before) runs after every change of the source: each section
// redraws its own controls (the tree's scope, the duplicate finder).
function watchGridSource(fn) {
  gridSourceWatchers.push(fn);
}

function runQueriesWith(fn) {
  queryRunner = fn;
}

// `change` holds the fields that change. An opened folder and a tree scope
// exclude each other: whichever is set last is shown.
function setGridSource(change) {
  const before = gridSource;
  const next = { ...before, ...change };
  if (change.folderId != null) next.scope = null;
  if (change.scope) next.folderId = null;
  gridSource = next;
  for (const fn of gridSourceWatchers) fn(next, before);
}

// Loads what the source names: the query's results, else the folder (or
// the scope's, or the whole library). opts.scrollTop as for loadPhotos.
function loadGridSource(opts = {}) {
  if (gridSource.query && queryRunner) return queryRunner(gridSource.query, opts);
  return loadPhotos(opts);
}

// The records of `list` inside the folder scope (by default the current one).
function inFolderScope(list, scope = gridSource.scope) {
  const records = Array.isArray(list) ? list : [];
  if (!scope || !scope.path) return records;
  // A root is shown as the user gave it, which may end in "/".
  const prefix = scope.path.endsWith('/') ? scope.path : `${scope.path}/`;
  return records.filter((p) => typeof p.path === 'string' && p.path.startsWith(prefix));
}

// Every photo of the folder or the library, newest first: `onFirst` gets the
// first page as soon as it is there, the promise the whole list (later
// pages joined without repeats). Resolves null once `current()` turns false.
async function fetchPhotos(folderId, current, onFirst) {
  const first = await invoke('get_photos', { folderId, limit: FIRST_PAGE });
  if (!current()) return null;
  if (first.length < FIRST_PAGE) return first;
  onFirst(first);
  const rest = await invoke('get_photos', { folderId, offset: FIRST_PAGE });
  if (!current()) return null;
  const seen = new Set(first.map((p) => p.id));
  return first.concat(rest.filter((p) => !seen.has(p.id)));
}

// The source's folder, scope or whole library, without its query.
// opts.scrollTop: where the grid scrolls to; without it the grid keeps the
// user's place.
async function loadPhotos(opts = {}) {
  const end = startGridLoad(els.photoGrid);
  try {
    await loadPhotosList(opts);
  } finally {
    end();
  }
}

async function loadPhotosList(opts) {
  const seq = nextPhotosRun();
  const { scope, folderId } = gridSource;
  const inScope = (list) => inFolderScope(list, scope);
  const paintOpts = { anchor: true, ...opts };
  const key = JSON.stringify({ folderId: scope ? null : folderId, scope });
  // The first page is painted ahead only where the view shows the top, and
  // not over the whole list of the same folder (a reload): a scrolled view
  // keeps its cards until the whole list can keep its place, and a reload
  // keeps the list that the selection and the filters act on.
  const fromTop = (opts.scrollTop === 0 || els.viewPhotos.scrollTop <= 0) && key !== photosWholeKey;
  let painted = false;
  let list;
  try {
    list = await fetchPhotos(scope ? scope.rootId : folderId, () => isLatestPhotosRun(seq), (first) => {
      if (!fromTop) return;
      // A first page with nothing past the filters would say "no photos"
      // until the rest came: the grid keeps what it shows instead.
      const shown = applyFilters(inScope(first));
      if (!shown.length) return;
      allPhotos = inScope(first);
      paintGrid(els.photoGrid, shown, { ...paintOpts, incomplete: true });
      photosWholeKey = null;
      painted = true;
      requestAnimationFrame(fillGridIfNeeded);
    });
  } catch (e) {
    console.error('get_photos failed:', e);
    // The first page stays; its status line is its own.
    if (painted && isLatestPhotosRun(seq)) extendGrid(els.photoGrid, gridPair(els.photoGrid).photos);
    return;
  }
  if (!list) return;
  allPhotos = inScope(list);
  if (painted) extendGrid(els.photoGrid, applyFilters(allPhotos));
  else paintGrid(els.photoGrid, applyFilters(allPhotos), paintOpts);
  photosWholeKey = key;
  requestAnimationFrame(fillGridIfNeeded);
}

// A new list for the Photos view (a search's answer), painted under the
// filters, which are applied to it again on every change.
function showPhotosList(list, opts) {
  photosWholeKey = null;
  allPhotos = list;
  paintGrid(els.photoGrid, applyFilters(allPhotos), opts);
  requestAnimationFrame(fillGridIfNeeded);
}

// The Photos view's list is gone (a failed search): a filter change must not
// bring the earlier one back.
function dropPhotosList() {
  photosWholeKey = null;
  allPhotos = [];
}

setViewHooks('photos', {
  // Over a first page the filters wait for the rest: no "nothing matches" yet.
  refresh: () => renderPhotos(applyFilters(allPhotos), photosIncomplete
    ? { anchor: true, incomplete: true, emptyText: t('photos.status.loading') } : { anchor: true }),
  relabel: () => renderPhotos(currentPhotos),
});

// A change on disk reloads the source; changed tags reload the shown
// library (a query's results stay as they are).
watchLibrary((change) => {
  if (change.files) return loadGridSource();
  if (change.tags && isViewShown(els.viewPhotos) && searchInputsEmpty()) return loadPhotos();
  return undefined;
});

// A deleted photo leaves the Photos grid at once, before any reload.
function forgetPhotos(ids) {
  const gone = new Set(ids);
  const kept = (list) => list.filter((p) => !gone.has(p.id));
  allPhotos = kept(allPhotos);
  const { photos } = gridPair(els.photoGrid);
  if (photos.some((p) => gone.has(p.id))) paintGrid(els.photoGrid, kept(photos));
}


// ==== §6 Thumbnail loading ====
// The queue, at most four calls in flight, the address cache.
// State: thumbInFlight, thumbQueue, thumbSrcCache, thumbObservers.

const THUMB_MAX_INFLIGHT = 4;
let thumbInFlight = 0;
// Waiting requests, the next one first: { photo, imgs } where imgs are the
// image elements (of any grid) that wait for this photo's thumbnail.
let thumbQueue = [];
// Thumbnail URL by photo path and modification time ('' records a failure).
// A file changed on disk has a new time, so it is asked for again.
const thumbSrcCache = new Map();

function thumbKey(photo) {
  return photo.path + '\u0000' + String(photo.mtime ?? '');
}

// Forgets failures, so that files fixed on disk are asked for again.
function dropFailedThumbs() {
  for (const [key, url] of thumbSrcCache) {
    if (!url) thumbSrcCache.delete(key);
  }
}

// Forgets every address: the thumbnails on disk were cleared.
function forgetThumbUrls() {
  thumbSrcCache.clear();
}

// An address found outside the queue (by the preview) serves the grids too.
function storeThumbUrl(key, url) {
  thumbSrcCache.set(key, url);
}

// A card within the margin but not yet on screen asks behind the cards on
// screen: the look-ahead must not hold up what the user sees.
function onThumbsSeen(entries) {
  let queued = false;
  for (let i = entries.length - 1; i >= 0; i--) {
    const entry = entries[i];
    if (!entry.isIntersecting) continue;
    const area = entry.target;
    if (!area._img || !area._photo) continue;
    const root = entry.rootBounds;
    const r = entry.boundingClientRect;
    const ahead = !!root && (r.bottom <= root.top + THUMB_AHEAD_PX || r.top >= root.bottom - THUMB_AHEAD_PX);
    if (enqueueThumb(area._img, area._photo, ahead)) queued = true;
  }
  if (queued) pumpThumbs();
}

// One observer per scrolling view, with the view as its root: the view
// clips its cards, so with the page as the root the 300 px margin never
// reached past the view's edge and a row asked only once it showed.
const thumbObservers = new Map();
const THUMB_AHEAD_PX = 300;

function thumbObserverOf(view) {
  let observer = thumbObservers.get(view);
  if (!observer) {
    observer = new IntersectionObserver(onThumbsSeen, { root: view, rootMargin: `${THUMB_AHEAD_PX}px` });
    thumbObservers.set(view, observer);
  }
  return observer;
}

// observe(area, view): a card's thumbnail area, in `view` (by default the
// current grid's, which every card builder of the grid renders into).
const thumbObserver = {
  observe(area, view = currentScroll) {
    const observer = thumbObserverOf(view);
    area._observer = observer;
    observer.observe(area);
  },
  unobserve(area) {
    if (area._observer) area._observer.unobserve(area);
    area._observer = null;
  },
};

// `behind`: a look-ahead request, which waits behind the others and is not
// moved to the front.
function enqueueThumb(img, photo, behind = false) {
  const key = thumbKey(photo);
  if (thumbSrcCache.has(key)) {
    const url = thumbSrcCache.get(key);
    if (!url) showPlaceholder(img, photo);
    else if (img.getAttribute('src') !== url) img.src = url;
    return false;
  }
  const at = thumbQueue.findIndex((e) => thumbKey(e.photo) === key);
  if (at >= 0) {
    const entry = thumbQueue[at];
    if (!entry.imgs.includes(img)) entry.imgs.push(img);
    if (!img._initial && !behind && at > 0) {
      thumbQueue.splice(at, 1);
      thumbQueue.unshift(entry);
    }
    return false;
  }
  if (img._initial) return false;
  if (behind) thumbQueue.push({ photo, imgs: [img] });
  else thumbQueue.unshift({ photo, imgs: [img] });
  return true;
}

function setThumb(img, photo) {
  if (enqueueThumb(img, photo)) pumpThumbs();
}

function pumpThumbs() {
  while (thumbInFlight < THUMB_MAX_INFLIGHT && thumbQueue.length) {
    const { photo, imgs } = thumbQueue.shift();
    const key = thumbKey(photo);
    thumbInFlight++;
    invoke('get_thumbnail', { path: photo.path }).then((file) => {
      if (!file) {
        thumbSrcCache.set(key, '');
        for (const img of imgs) showPlaceholder(img, photo);
        return;
      }
      let url = '';
      try {
        url = assetUrl(file);
      } catch (e) {
        url = '';
      }
      thumbSrcCache.set(key, url);
      if (!url) return;
      for (const img of imgs) {
        if (img.isConnected) img.src = url;
      }
    }, (e) => {
      thumbSrcCache.set(key, '');
      for (const img of imgs) showPlaceholder(img, photo);
      reportJs('thumb-fail', `${photo.path}: ${e}`);
    }).finally(() => {
      thumbInFlight--;
      pumpThumbs();
    });
  }
}

function showPlaceholder(img, photo) {
  if (!img.isConnected) return;
  const area = img.parentElement;
  const name = document.createElement('span');
  name.className = 'card__thumb-name';
  name.textContent = photo.filename;
  img.replaceWith(name);
  area.classList.add('card__thumb--placeholder');
}

// A card built for a photo whose address is known shows it at once, with
// no round through the observer.
function showCachedThumb(img, photo) {
  const url = thumbSrcCache.get(thumbKey(photo));
  if (url) img.src = url;
}

// Cards that left a windowed grid: they leave the observer, and their
// waiting requests are dropped, so what scrolled far away is not loaded.
function forgetCardThumbs(cards) {
  if (!cards.length) return;
  for (const card of cards) {
    const area = card._img && card._img.parentElement;
    if (area) thumbObserver.unobserve(area);
  }
  if (!thumbQueue.length) return;
  thumbQueue = thumbQueue.filter((entry) => {
    entry.imgs = entry.imgs.filter((img) => img.isConnected);
    return entry.imgs.length > 0;
  });
}

// Before a grid is emptied: its cards leave the observer and the queue.
function resetGridThumbs(grid) {
  for (const area of grid.querySelectorAll('.card__thumb')) thumbObserver.unobserve(area);
  if (!thumbQueue.length) return;
  thumbQueue = thumbQueue.filter((entry) => {
    entry.imgs = entry.imgs.filter((img) => !grid.contains(img));
    return entry.imgs.length > 0;
  });
}

// Queues the cards of the rows on screen bottom-up, so the first card is
// served first; the window's margin rows load when the observer reports
// them. At the top (`measured` false) nothing is measured: the cards built
// are the first rows.
function queueFirstScreenful(measured) {
  const w = windowOf(currentGrid);
  let from = w.start;
  let to = w.end;
  if (measured && w.perRow) {
    const { first, last } = visibleRows(w.perRow);
    from = Math.max(from, first * w.perRow);
    to = Math.min(to, last * w.perRow);
  }
  const cards = currentGrid.children;
  for (let i = to - 1; i >= from; i--) {
    const card = cards[i - w.start];
    const img = card && card._img;
    const photo = card && card._photo;
    if (!img || !photo) continue;
    try {
      enqueueThumb(img, photo);
      img._initial = true;
    } catch (e) {
      reportJs('enqueue', String(e));
    }
  }
}

listen('scan-complete', () => dropFailedThumbs());


// ==== §7 Photo card ====
// Building a card, its stars, its in-place refresh.
// State: none.

const STAR_COUNT = 5;

function makeEl(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function buildCard(p) {
  const card = makeEl('div', 'card');
  if (selectedIds.has(p.id)) card.classList.add('card--selected');
  const colors = p.colors || [];

  const area = makeEl('div', 'card__thumb');
  const img = document.createElement('img');
  img.alt = p.filename;
  img.loading = 'lazy';
  // Decoded as it is drawn, not apart: a decode of its own draws the card
  // once more when it is done, and in a scroll that second raster of every
  // new card (its shadow reaching into its neighbours) cost the real
  // window's raster threads 3-4 ms a frame.
  img.draggable = false;
  img.addEventListener('error', () => onCardImgError(img, p));
  const check = makeEl('span', 'card__check');
  check.hidden = !selectMode;
  const reject = makeEl('span', 'card__reject');
  reject.title = t('colors.reject');
  reject.hidden = !colors.includes('reject');
  area.append(img, check, reject);
  if (debugMode && typeof p.score === 'number') {
    area.append(makeEl('span', 'card__score', 'AI ' + p.score.toFixed(3)));
  }
  area._img = img;
  area._photo = p;

  const stars = makeEl('div', 'card__stars');
  stars.title = t('card.rating.title');
  for (let n = 1; n <= STAR_COUNT; n++) {
    const star = makeEl('span', 'card__star', '★');
    star.dataset.n = String(n);
    star.title = t('card.rating.star', { n });
    stars.append(star);
  }
  renderCardStars(stars, p.rating || 0);
  stars.addEventListener('click', (e) => onStarClick(e, p));
  stars.addEventListener('mouseover', (e) => hoverStars(stars, e));
  stars.addEventListener('mouseleave', () => {
    for (const s of stars.children) s.classList.remove('card__star--hover');
  });

  const meta = makeEl('div', 'card__meta');
  const row = makeEl('div', 'card__meta-row');
  const name = makeEl('span', 'card__meta-name', p.filename);
  name.title = p.path;
  const dots = makeEl('span', 'card__colors');
  renderCardColors(dots, colors);
  const edit = makeEl('button', 'card__edit', '✎');
  edit.type = 'button';
  edit.title = t('card.edit.title');
  edit.addEventListener('click', (e) => onEditClick(e, p));
  row.append(name, dots, edit);
  meta.append(row);
  const tagText = (p.tags || []).join(', ');
  if (tagText) {
    const desc = makeEl('div', 'card__desc', tagText);
    desc.title = tagText;
    meta.append(desc);
  }

  card.append(area, stars, meta);
  card._photo = p;
  card._img = img;
  p._card = card;
  card.addEventListener('click', () => onCardClick(p, card));
  thumbObserver.observe(area);
  return card;
}

// A source that fails gives the file's name in its place; an image never
// given a source is still waiting for it.
function onCardImgError(img, p) {
  if (img.getAttribute('src')) showPlaceholder(img, p);
}

function onStarClick(e, p) {
  e.stopPropagation();
  const star = e.target.closest('.card__star');
  if (star) setPhotoRating(p, Number(star.dataset.n));
}

function hoverStars(stars, e) {
  const star = e.target.closest('.card__star');
  if (!star) return;
  const n = Number(star.dataset.n);
  for (const s of stars.children) s.classList.toggle('card__star--hover', Number(s.dataset.n) <= n);
}

function onEditClick(e, p) {
  e.stopPropagation();
  openEditDialog(p);
}

function onCardClick(p, card) {
  if (selectMode) return toggleSelect(p);
  if (sideMode === 'eraser') return applyEraser(p);
  if (sideMode === 'tags' && sideTag) return applySideTag(p);
  if (sideMode === 'colors' && sideColor) return applySideColor(p);
  try {
    setThumb(card._img, p);
  } catch (e) {
    reportJs('click', String(e));
  }
  preview.open(p);
}

function renderCardStars(row, rating) {
  for (const star of row.children) {
    star.classList.toggle('card__star--on', Number(star.dataset.n) <= rating);
  }
}

async function setPhotoRating(p, n) {
  const value = p.rating === n ? 0 : n;
  let record;
  try {
    record = await invoke('set_rating', { fileId: p.id, rating: value });
  } catch (e) {
    alert(String(e));
    return;
  }
  p.rating = (record && record.rating) || 0;
  const row = p._card && p._card.querySelector('.card__stars');
  if (row) renderCardStars(row, p.rating);
  if (activeRatings.size > 0) refreshCurrentView();
}

function renderCardColors(el, colors) {
  el.replaceChildren();
  for (const color of colors || []) {
    if (color === 'reject') continue;
    const dot = makeEl('span', 'card__color');
    dot.style.background = COLOR_HEX[color] || '#888';
    dot.title = t(`colors.${color}`);
    el.append(dot);
  }
}

function renderCardMeta(card, p) {
  const meta = card.querySelector('.card__meta');
  if (!meta) return;
  for (const line of meta.querySelectorAll('.card__desc')) line.remove();
  const dots = meta.querySelector('.card__colors');
  if (dots) renderCardColors(dots, p.colors);
  const tagText = (p.tags || []).join(', ');
  if (tagText) {
    const desc = makeEl('div', 'card__desc', tagText);
    desc.title = tagText;
    meta.append(desc);
  }
}

function updateCardInPlace(p) {
  const card = p._card;
  if (!card) return;
  const meta = card.querySelector('.card__meta');
  const tagText = (p.tags || []).join(', ');
  let desc = meta && meta.querySelector('.card__desc');
  if (tagText && meta) {
    if (!desc) {
      desc = makeEl('div', 'card__desc');
      meta.append(desc);
    }
    desc.textContent = tagText;
    desc.title = tagText;
  } else if (desc) {
    desc.remove();
  }
  const dots = card.querySelector('.card__colors');
  if (dots) renderCardColors(dots, p.colors);
  const reject = card.querySelector('.card__reject');
  if (reject) reject.hidden = !(p.colors || []).includes('reject');
}


// ==== §8 Preview, context menu, toasts and the confirmation dialog ====
// The preview, the card's context menu, toasts, the confirmation dialog and
// the modal layers that hold the page while open.
// State: preview, contextMenu, confirmCallback, modalWatchers.

const TOAST_MS = 2200;

function formatSize(bytes) {
  if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MB';
  if (bytes >= 1024) return Math.round(bytes / 1024) + ' KB';
  return bytes + ' B';
}

function formatFocal(f) {
  return Number.isInteger(f) ? String(f) : f.toFixed(1);
}

// `shown` counts opens: a late answer for an earlier open or after a close
// is dropped. `thumbShown` is the thumbnail flag: a thumbnail source is set
// and has not failed to load.
const preview = {
  overlay: els.previewOverlay,
  img: els.previewImg,
  name: els.previewName,
  error: els.previewError,
  meta: els.previewMeta,
  photo: null,
  shown: 0,
  thumbShown: false,
  thumbUrl: '',
  fullFailed: false,
  full: null,

  addMeta(text, className) {
    const line = makeEl('div', className || 'preview__line', text);
    line.title = text;
    this.meta.append(line);
  },

  showError() {
    this.img.hidden = true;
    this.error.hidden = false;
  },

  async open(photo) {
    const seq = ++this.shown;
    const live = () => seq === this.shown && this.photo === photo;
    this.dropFull();
    this.photo = photo;
    this.name.textContent = photo.filename;
    this.name.title = photo.path;
    this.meta.replaceChildren();
    this.addMeta(`${photo.filename} · ${formatSize(photo.size || 0)}`);
    const lens = typeof photo.lens === 'string' ? photo.lens.trim() : '';
    if (lens && lens !== '----') this.addMeta(t('preview.lens', { lens: photo.lens }));
    if (typeof photo.focal_length === 'number') {
      this.addMeta(t('preview.focal', { focal: formatFocal(photo.focal_length) }));
    }
    this.error.hidden = true;
    this.error.textContent = t('preview.error');
    this.img.removeAttribute('src');
    this.img.hidden = false;
    this.thumbShown = false;
    this.thumbUrl = '';
    this.fullFailed = false;
    this.overlay.hidden = false;

    this.loadFull(photo, live);

    const key = thumbKey(photo);
    let url = thumbSrcCache.get(key) || '';
    if (!url) {
      try {
        const file = await invoke('get_thumbnail', { path: photo.path });
        if (file) {
          url = assetUrl(file);
          storeThumbUrl(key, url);
        }
      } catch (e) {
        url = '';
      }
    }
    if (!url || !live() || this.img.getAttribute('src')) return;
    this.thumbUrl = url;
    this.thumbShown = true;
    this.img.src = url;
    this.img.hidden = false;
    this.error.hidden = true;
  },

  loadFull(photo, live) {
    const full = new Image();
    this.full = full;
    const failed = () => {
      if (!live()) return;
      this.fullFailed = true;
      if (!this.thumbShown) return this.showError();
      // A thumbnail stands in for a file the web view cannot decode, but
      // not for one that is gone or unreadable: get_thumbnail then answers
      // no path (or rejects).
      const gone = () => {
        if (live()) this.showError();
      };
      invoke('get_thumbnail', { path: photo.path }).then((file) => {
        if (!file) gone();
      }, gone);
    };
    const loaded = () => {
      if (!live()) return;
      if (!(full.naturalWidth > 0 && full.naturalHeight > 0)) return failed();
      this.thumbShown = false;
      this.img.src = full.src;
      this.img.hidden = false;
      this.addMeta(t('preview.resolution', { width: full.naturalWidth, height: full.naturalHeight }),
        'preview__line preview__res');
    };
    full.onload = loaded;
    full.onerror = failed;
    try {
      full.src = assetUrl(photo.path);
    } catch (e) {
      failed();
    }
  },

  dropFull() {
    if (!this.full) return;
    this.full.onload = null;
    this.full.onerror = null;
    this.full.removeAttribute('src');
    this.full = null;
  },

  // The image failed: a thumbnail that is gone leaves the full-size file to
  // come; with nothing left to show the error text takes its place.
  onImgError() {
    if (this.overlay.hidden || !this.img.getAttribute('src')) return;
    const wasThumb = this.img.getAttribute('src') === this.thumbUrl;
    this.thumbShown = false;
    this.img.hidden = true;
    if (!wasThumb || this.fullFailed) this.showError();
  },

  close() {
    this.shown++;
    this.dropFull();
    this.photo = null;
    this.overlay.hidden = true;
    this.thumbShown = false;
    this.thumbUrl = '';
    this.img.removeAttribute('src');
  },

  isOpen() {
    return !this.overlay.hidden;
  },
};

preview.img.addEventListener('error', () => preview.onImgError());
els.previewClose.addEventListener('click', () => preview.close());

let contextMenu = null;

function hideContextMenu() {
  if (!contextMenu) return;
  contextMenu.remove();
  contextMenu = null;
}

function runContextItem(e, run) {
  e.stopPropagation();
  hideContextMenu();
  run();
}

function showContextMenu(x, y, photo) {
  hideContextMenu();
  const menu = makeEl('div', 'ctx-menu');
  const item = (key, run) => {
    const btn = makeEl('button', 'ctx-menu__item', t(key));
    btn.type = 'button';
    btn.addEventListener('click', (e) => runContextItem(e, run));
    menu.append(btn);
  };
  item('menu.reveal', () => {
    invoke('reveal_in_folder', { path: photo.path }).catch((e) => alert(String(e)));
  });
  item('menu.wallpaper', () => {
    invoke('set_wallpaper', { path: photo.path })
      .then(() => toast(t('menu.wallpaperSet')), (e) => alert(String(e)));
  });
  document.body.append(menu);
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = Math.max(4, Math.min(x, window.innerWidth - w - 8)) + 'px';
  menu.style.top = Math.max(4, Math.min(y, window.innerHeight - h - 8)) + 'px';
  contextMenu = menu;
}

function onWindowContextMenu(e) {
  e.preventDefault();
  const card = e.target instanceof Element ? e.target.closest('.card') : null;
  if (card && card._photo) showContextMenu(e.clientX, e.clientY, card._photo);
  else hideContextMenu();
}

window.addEventListener('contextmenu', onWindowContextMenu);

// Captured, so that a press whose own handler stops it (a star, a filter
// button, a title-bar menu) still closes the menu; presses on the menu keep it.
function hideContextMenuOutside(e) {
  if (contextMenu && !(e.target instanceof Node && contextMenu.contains(e.target))) hideContextMenu();
}
window.addEventListener('pointerdown', hideContextMenuOutside, true);
window.addEventListener('click', hideContextMenuOutside, true);
document.addEventListener('scroll', hideContextMenu, { capture: true, passive: true });

function toast(message) {
  const el = makeEl('div', 'toast', message);
  document.body.append(el);
  setTimeout(() => el.remove(), TOAST_MS);
}

let confirmCallback = null;

function confirmDialog(message, onOk) {
  els.confirmText.textContent = message;
  confirmCallback = onOk;
  els.confirmOverlay.hidden = false;
  setSelectionBarVisible(false);
}

function closeConfirmDialog() {
  confirmCallback = null;
  els.confirmOverlay.hidden = true;
  if (selectMode) setSelectionBarVisible(true);
}

function onConfirmOk() {
  const action = confirmCallback;
  closeConfirmDialog();
  if (action) action();
}

els.confirmOk.addEventListener('click', onConfirmOk);
els.confirmCancel.addEventListener('click', () => closeConfirmDialog());
els.confirmOverlay.addEventListener('click', (e) => {
  if (e.target === els.confirmOverlay) closeConfirmDialog();
});

// The layers that hold the page while open: the preview and the dialogs.
const MODAL_LAYERS = [els.previewOverlay, els.editOverlay, els.tagpickOverlay, els.rateOverlay, els.confirmOverlay];
const appRow = document.querySelector('.app');
const modalWatchers = [];

function modalOpen() {
  return MODAL_LAYERS.some((el) => !el.hidden);
}

// fn(open) runs after any modal layer opens or closes, `open` telling whether
// one is open now: each section closes or locks its own controls.
function watchModalLayers(fn) {
  modalWatchers.push(fn);
}

function notifyModalWatchers() {
  const open = modalOpen();
  for (const fn of modalWatchers) fn(open);
}

const modalObserver = new MutationObserver(notifyModalWatchers);
for (const el of MODAL_LAYERS) modalObserver.observe(el, { attributes: true, attributeFilter: ['hidden'] });

// Behind an open layer no control takes a click, the focus or a key.
watchModalLayers((open) => {
  appRow.inert = open;
});

// Cancels every open layer, and a tag dialog still loading: nothing they
// were about to do happens.
function closeModalLayers() {
  if (!els.confirmOverlay.hidden) closeConfirmDialog();
  if (!els.rateOverlay.hidden) closeRatePicker();
  if (!els.tagpickOverlay.hidden) closeTagPicker();
  if (!els.editOverlay.hidden || editPhoto) closeEditDialog(false);
  if (preview.isOpen()) preview.close();
}

// Escape closes the context menu and, outside select mode (whose own Escape
// chain closes the preview), the preview.
function onPreviewEscape(e) {
  if (e.key !== 'Escape') return;
  hideContextMenu();
  if (!selectMode && preview.isOpen()) preview.close();
}

document.addEventListener('keydown', onPreviewEscape);


// ==== §9 Multi-select ====
// Select mode, the rubber band, Ctrl+A, the Escape chain, the selection bars.
// State: selectMode, selectedIds, dragSel, selectionHintTimer, selectionHintEl, swallowNextClick, listedIdsOf,
// selectAllPending.

let selectMode = false;
const selectedIds = new Set();
let dragSel = null;
let selectionHintTimer = null;
let selectionHintEl = null;
// A drag that moved ends with a click on whatever lies under the release;
// that click must not toggle a card.
let swallowNextClick = false;
// The grid whose every photo Ctrl+A selects once its list is whole (a load
// is still bringing the rest), else null.
let selectAllPending = null;

function gridCards(grid) {
  const list = grid.classList.contains('dup-grid') ? grid.querySelectorAll('.card') : grid.children;
  return Array.prototype.filter.call(list, (el) => el._photo);
}

function markCardSelected(card, on) {
  card.classList.toggle('card--selected', on);
}

function applySelectionToGrid(grid) {
  for (const card of gridCards(grid)) markCardSelected(card, selectedIds.has(card._photo.id));
}

function setSelectMode(on) {
  if (selectMode === on) return;
  selectMode = on;
  for (const btn of [els.btnSelectMode, els.btnSelectModeRejects, els.btnDupSelect]) {
    btn.textContent = t(on ? 'photos.selectDone' : 'photos.selectMode');
    btn.classList.toggle('searchbar__select--active', on);
  }
  els.selectionBar.hidden = !on;
  els.selectionBarSecondary.hidden = !on;
  if (!on) {
    selectedIds.clear();
    selectAllPending = null;
  }
  for (const grid of [els.photoGrid, els.rejectGrid, els.dupGrid]) {
    grid.classList.toggle('selecting', on);
    for (const card of grid.querySelectorAll('.card')) {
      const p = card._photo;
      if (!p) continue;
      markCardSelected(card, selectedIds.has(p.id));
      const check = card.querySelector('.card__check');
      if (check) check.hidden = !on;
      const badge = card.querySelector('.card__reject');
      if (badge) badge.hidden = !(p.colors || []).includes('reject');
    }
  }
  updateSelectionBar();
}

function toggleSelect(photo) {
  selectAllPending = null;
  if (selectedIds.has(photo.id)) selectedIds.delete(photo.id);
  else selectedIds.add(photo.id);
  if (photo._card) markCardSelected(photo._card, selectedIds.has(photo.id));
  updateSelectionBar();
}

// Ids that leave the selection (their files are gone); the caller updates the bar.
function deselect(ids) {
  for (const id of ids) selectedIds.delete(id);
}

// Ids of the list the shown grid holds, built once per list.
let listedIdsOf = { photos: null, ids: new Set() };

function shownGridIds() {
  const view = VIEWS[visibleView()];
  const photos = view && view.grid ? gridPair(view.grid).photos : [];
  if (listedIdsOf.photos !== photos) listedIdsOf = { photos, ids: new Set(photos.map((p) => p.id)) };
  return listedIdsOf.ids;
}

// The selection as the actions see it: the selected ids that the shown grid
// lists, in selection order. The bar's count, the buttons' enabled state and
// every batch action use this one set, so a photo hidden by a filter or a
// new search is neither counted nor acted on; it is still selected when it
// shows again.
function visibleSelectedIds() {
  const listed = shownGridIds();
  return [...selectedIds].filter((id) => listed.has(id));
}

function shownGrid() {
  const view = VIEWS[visibleView()];
  return view && view.grid ? view.grid : null;
}

// The ids an action acts on: while the shown grid's list is still arriving
// (a first page, or a reload under way) the action waits for the whole list,
// so it never acts on part of it nor on records about to be replaced.
async function settledSelectedIds() {
  const grid = shownGrid();
  if (grid) await whenGridSettled(grid);
  return selectAllPending ? [] : visibleSelectedIds();
}

function updateSelectionBar() {
  if (!selectMode) return;
  const pending = selectAllPending !== null;
  const n = pending ? 0 : visibleSelectedIds().length;
  els.selectionCount.textContent = pending ? t('photos.selectingAll') : t('photos.selectedCount', { count: n });
  for (const btn of [els.btnSelectionTag, els.btnSelectionClearTags, els.btnSelectionRate,
    els.btnSelectionExport, els.btnSelectionDelete]) btn.disabled = n === 0;
  els.btnSelectionDelete.hidden = !VIEWS[visibleView()].deletes;
}

function setSelectionBarVisible(visible) {
  const show = visible && selectMode;
  els.selectionBar.hidden = !show;
  els.selectionBarSecondary.hidden = !show;
}

// A hint that says what failed and why stays long enough to be read.
const FAILURE_HINT_MS = 8000;

function showSelectionHint(text, ms = 2500) {
  if (selectionHintEl) selectionHintEl.remove();
  clearTimeout(selectionHintTimer);
  const el = document.createElement('div');
  el.className = 'toast selection-toast';
  el.textContent = text;
  document.body.appendChild(el);
  if (!els.selectionBar.hidden) {
    try {
      const top = els.selectionBar.getBoundingClientRect().top;
      el.style.bottom = `${Math.max(8, window.innerHeight - top + 10)}px`;
    } catch {
      // the offset of the style sheet applies
    }
  }
  selectionHintEl = el;
  selectionHintTimer = setTimeout(() => {
    el.remove();
    if (selectionHintEl === el) selectionHintEl = null;
    selectionHintTimer = null;
  }, ms);
}

function selectionRect(a, b) {
  return { left: Math.min(a.x, b.x), top: Math.min(a.y, b.y), right: Math.max(a.x, b.x), bottom: Math.max(a.y, b.y) };
}

function overlaps(r, box) {
  return r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top;
}

function onGridMouseDown(event) {
  if (!selectMode || event.button !== 0) return;
  if (event.target.closest('button, input, select, .card__edit, .card__stars')) return;
  const grid = event.currentTarget;
  const gr = grid.getBoundingClientRect();
  if (event.clientX > gr.left + gr.width - 16) return;
  event.preventDefault();
  const box = document.createElement('div');
  box.className = 'selection-box';
  box.hidden = true;
  document.body.appendChild(box);
  dragSel = { x: event.clientX, y: event.clientY, box, moved: false, rect: null, grid };

  const onMove = (e) => {
    const d = dragSel;
    if (!d) return;
    if (!d.moved && Math.abs(e.clientX - d.x) <= 4 && Math.abs(e.clientY - d.y) <= 4) return;
    d.moved = true;
    const r = selectionRect(d, { x: e.clientX, y: e.clientY });
    d.rect = r;
    Object.assign(d.box.style, {
      left: `${r.left}px`, top: `${r.top}px`, width: `${r.right - r.left}px`, height: `${r.bottom - r.top}px`,
    });
    d.box.hidden = false;
    for (const card of gridCards(d.grid)) {
      card.classList.toggle('card--sel-hover', overlaps(card.getBoundingClientRect(), r));
    }
  };
  const onUp = () => {
    window.removeEventListener('mousemove', onMove);
    window.removeEventListener('mouseup', onUp);
    const d = dragSel;
    dragSel = null;
    if (!d) return;
    d.box.remove();
    const cards = gridCards(d.grid);
    for (const card of cards) card.classList.remove('card--sel-hover');
    if (!d.moved) return;
    swallowNextClick = true;
    setTimeout(() => { swallowNextClick = false; }, 0);
    selectAllPending = null;
    for (const card of cards) {
      const p = card._photo;
      if (selectedIds.has(p.id) || !overlaps(card.getBoundingClientRect(), d.rect)) continue;
      selectedIds.add(p.id);
      markCardSelected(card, true);
    }
    updateSelectionBar();
  };
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
}

for (const grid of [els.photoGrid, els.rejectGrid, els.dupGrid]) grid.addEventListener('mousedown', onGridMouseDown);

function swallowDragClick(e) {
  if (!swallowNextClick) return;
  swallowNextClick = false;
  e.stopPropagation();
  e.preventDefault();
}

window.addEventListener('click', swallowDragClick, true);

for (const btn of [els.btnSelectMode, els.btnSelectModeRejects, els.btnDupSelect]) {
  btn.addEventListener('click', () => setSelectMode(!selectMode));
}
els.btnSelectionCancel.addEventListener('click', () => setSelectMode(false));

// Every photo of the shown list: while a load still brings the rest of it,
// the bar says so and the selection is made once the list is whole.
function selectAll() {
  if (!selectMode) setSelectMode(true);
  const grid = currentGrid;
  if (!isGridSettled(grid)) {
    const pending = grid;
    selectAllPending = pending;
    updateSelectionBar();
    whenGridSettled(grid).then(() => {
      if (selectAllPending !== pending || !selectMode || currentGrid !== grid) return;
      selectAllPending = null;
      selectAll();
    });
    return;
  }
  selectAllPending = null;
  selectedIds.clear();
  for (const p of currentPhotos) selectedIds.add(p.id);
  applySelectionToGrid(currentGrid);
  updateSelectionBar();
}

function isTextTarget(el) {
  if (!el || el.nodeType !== 1) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || el.isContentEditable;
}

// The first open layer closes; only with none open does select mode end.
function escapeInSelectMode() {
  if (!els.tagpickOverlay.hidden) closeTagPicker();
  else if (!els.editOverlay.hidden || editPhoto) closeEditDialog(false);
  else if (preview.isOpen()) preview.close();
  else if (!els.rateOverlay.hidden) closeRatePicker();
  else if (!els.confirmOverlay.hidden) els.confirmCancel.click();
  else setSelectMode(false);
}

function onSelectKeys(e) {
  if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
    if (isTextTarget(e.target) || !isGridView(visibleView())) return;
    e.preventDefault();
    if (!modalOpen()) selectAll();
    return;
  }
  if (e.key === 'Escape' && selectMode && !e.defaultPrevented) {
    e.preventDefault();
    escapeInSelectMode();
  }
}

// Captured at the window so that a layer closed here is already closed when
// the layers' own Escape handlers run, and one Escape does one step.
window.addEventListener('keydown', onSelectKeys, true);


// ==== §10 Colour labels, ratings and filters ====
// Colour labels, and the colour, lens, focal-length and rating filters shared
// by the three grids, with their dropdown panels.
// State: activeColorFilters, activeLensFilters, focalMin, focalMax, activeRatings, lensCache.

const COLOR_ORDER = ['red', 'orange', 'yellow', 'green', 'blue', 'purple', 'reject'];
const COLOR_HEX = {
  red: '#ff3b30', orange: '#ff9500', yellow: '#ffcc00', green: '#34c759', blue: '#0a84ff', purple: '#af52de',
};

const activeColorFilters = new Set();
const activeLensFilters = new Set();
let focalMin = null;
let focalMax = null;
const activeRatings = new Set();
let lensCache = null;

const FILTER_BUTTONS = [els.btnColorFilter, els.btnColorFilterRejects, els.btnColorFilterDup];
const RATING_BUTTONS = [els.btnRatingFilter, els.btnRatingFilterRejects, els.btnRatingFilterDup];

function styleColorDot(dot, label) {
  if (label === 'reject') dot.classList.add('color-dot--reject');
  else dot.style.background = COLOR_HEX[label];
  dot.dataset.color = label;
  dot.title = t(`colors.${label}`);
}

function applyFilters(photos) {
  const lensOn = activeLensFilters.size > 0;
  const focalOn = focalMin !== null || focalMax !== null;
  return photos.filter((p) => {
    if (activeColorFilters.size && !(p.colors || []).some((c) => activeColorFilters.has(c))) return false;
    if (lensOn) {
      const lens = typeof p.lens === 'string' ? p.lens.trim() : '';
      if (!lens || !activeLensFilters.has(lens)) return false;
    }
    if (focalOn) {
      if (typeof p.focal_length !== 'number') return false;
      if (focalMin !== null && p.focal_length < focalMin) return false;
      if (focalMax !== null && p.focal_length > focalMax) return false;
    }
    if (activeRatings.size && !activeRatings.has(p.rating || 0)) return false;
    return true;
  });
}

function hasActiveFilters() {
  return activeColorFilters.size > 0 || activeLensFilters.size > 0 || focalMin !== null || focalMax !== null
    || activeRatings.size > 0;
}

// Every filter off, with the controls that show them.
function resetFilters() {
  activeColorFilters.clear();
  activeLensFilters.clear();
  focalMin = null;
  focalMax = null;
  activeRatings.clear();
  els.filterFocalMin.value = '';
  els.filterFocalMax.value = '';
  renderFilterDots();
  renderRatingButtons();
  updateFilterButton();
}

function clearSharedFilters() {
  els.ratingPanel.hidden = true;
  resetFilters();
}

// A view without a refresh of its own (outside the grid family) redraws Photos.
function refreshCurrentView() {
  const view = visibleView();
  viewHook(VIEWS[view].refresh ? view : 'photos', 'refresh')();
}

function positionPanel(panel, button) {
  const r = button.getBoundingClientRect();
  panel.hidden = false;
  const width = panel.offsetWidth || 240;
  let left = Math.max(8, r.left);
  if (left + width > window.innerWidth - 8) left = Math.max(8, window.innerWidth - width - 8);
  panel.style.left = `${left}px`;
  panel.style.top = `${r.bottom + 6}px`;
}

function renderFilterDots() {
  els.colorFilterDots.replaceChildren();
  for (const label of COLOR_ORDER) {
    const dot = document.createElement('button');
    dot.type = 'button';
    dot.className = 'color-dot color-dot--filter';
    if (activeColorFilters.has(label)) dot.classList.add('color-dot--on');
    styleColorDot(dot, label);
    dot.addEventListener('click', (e) => toggleColorFilter(e, label));
    els.colorFilterDots.appendChild(dot);
  }
}

function toggleColorFilter(e, label) {
  e.stopPropagation();
  if (activeColorFilters.has(label)) activeColorFilters.delete(label);
  else activeColorFilters.add(label);
  renderFilterDots();
  updateFilterButton();
  refreshCurrentView();
}

function renderRatingButtons() {
  for (const btn of RATING_BUTTONS) btn.classList.toggle('searchbar__filter--active', activeRatings.size > 0);
}

function updateFilterButton() {
  const on = hasActiveFilters();
  for (const btn of FILTER_BUTTONS) btn.classList.toggle('searchbar__filter--active', on);
}

// The lens names may have changed (a scan): the next open asks again.
watchLibrary((change) => {
  if (change.files) dropLensList();
});

function dropLensList() {
  lensCache = null;
}

async function ensureLensList() {
  if (lensCache !== null) return lensCache;
  try {
    const names = await invoke('get_lens_list');
    lensCache = Array.isArray(names) ? names : [];
  } catch (e) {
    reportJs('get-lenses', String(e));
    lensCache = [];
  }
  return lensCache;
}

function drawLensList(names) {
  els.colorFilterLens.replaceChildren();
  if (!names.length) {
    const empty = document.createElement('div');
    empty.className = 'tagpick-empty';
    empty.textContent = t('photos.filterLensEmpty');
    els.colorFilterLens.appendChild(empty);
    return;
  }
  for (const name of names) {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'filter-lens__item';
    if (activeLensFilters.has(name)) item.classList.add('filter-lens__item--on');
    item.textContent = name;
    item.title = name;
    item.addEventListener('click', (e) => toggleLensFilter(e, name, names));
    els.colorFilterLens.appendChild(item);
  }
}

// `names`: the list shown, drawn again with the new ticks.
function toggleLensFilter(e, name, names) {
  e.stopPropagation();
  if (activeLensFilters.has(name)) activeLensFilters.delete(name);
  else activeLensFilters.add(name);
  drawLensList(names);
  updateFilterButton();
  const shown = applyFilters(allPhotos);
  refreshCurrentView();
  if (activeLensFilters.size && !shown.length && allPhotos.length && allPhotos.some((p) => p.lens)) {
    reportJs('lens-filter', JSON.stringify({
      active: [...activeLensFilters],
      sample: allPhotos.slice(0, 5).map((p) => (p.lens === undefined ? { id: p.id } : { id: p.id, lens: p.lens })),
    }));
  }
}

async function renderFilterLens() {
  drawLensList(await ensureLensList());
}

function readFocalFilters() {
  const read = (input) => {
    const text = input.value.trim();
    if (!text) return null;
    const n = parseFloat(text);
    return Number.isNaN(n) ? 0 : n;
  };
  const min = read(els.filterFocalMin);
  focalMin = min === null ? null : Math.max(0, min);
  focalMax = read(els.filterFocalMax);
}

function renderRatingPanel() {
  els.ratingPanelItems.replaceChildren();
  for (let level = 0; level <= 5; level++) {
    const row = document.createElement('label');
    row.className = 'rating-panel__item';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = activeRatings.has(level);
    box.addEventListener('click', (e) => e.stopPropagation());
    box.addEventListener('change', () => tickRatingLevel(level, box.checked));
    const stars = document.createElement('span');
    stars.className = 'rating-panel__stars';
    stars.textContent = level === 0 ? t('photos.ratingNone') : '★'.repeat(level);
    if (level === 0) stars.classList.add('rating-panel__stars--none');
    row.append(box, stars);
    els.ratingPanelItems.appendChild(row);
  }
}

function tickRatingLevel(level, on) {
  if (on) activeRatings.add(level);
  else activeRatings.delete(level);
  renderRatingButtons();
  updateFilterButton();
  refreshCurrentView();
}

function toggleRatingPanel(button) {
  if (!els.ratingPanel.hidden) {
    els.ratingPanel.hidden = true;
    return;
  }
  positionPanel(els.ratingPanel, button);
  renderRatingPanel();
}

function onFilterButtonClick(e) {
  e.stopPropagation();
  if (!els.colorFilter.hidden) {
    els.colorFilter.hidden = true;
    return;
  }
  positionPanel(els.colorFilter, e.currentTarget);
  renderFilterLens();
}

function onRatingButtonClick(e) {
  e.stopPropagation();
  toggleRatingPanel(e.currentTarget);
}

function onFocalInput() {
  readFocalFilters();
  updateFilterButton();
  refreshCurrentView();
}

// The panel's Clear: every filter off, the panels stay open.
function onFiltersClear(e) {
  e.stopPropagation();
  resetFilters();
  // Also after a scan dropped the cached names: the shown list must lose its ticks.
  renderFilterLens();
  if (!els.ratingPanel.hidden) renderRatingPanel();
  refreshCurrentView();
}

function onRatingClear(e) {
  e.stopPropagation();
  activeRatings.clear();
  renderRatingPanel();
  renderRatingButtons();
  updateFilterButton();
  refreshCurrentView();
}

function closeFilterPanelsOutside(e) {
  for (const panel of [els.colorFilter, els.ratingPanel]) {
    if (!panel.hidden && !panel.contains(e.target)) panel.hidden = true;
  }
}

for (const btn of FILTER_BUTTONS) btn.addEventListener('click', onFilterButtonClick);
for (const btn of RATING_BUTTONS) btn.addEventListener('click', onRatingButtonClick);
for (const input of [els.filterFocalMin, els.filterFocalMax]) input.addEventListener('input', onFocalInput);
els.btnColorFilterClear.addEventListener('click', onFiltersClear);
els.btnRatingClear.addEventListener('click', onRatingClear);
document.addEventListener('click', closeFilterPanelsOutside);

watchModalLayers((open) => {
  if (!open) return;
  els.colorFilter.hidden = true;
  els.ratingPanel.hidden = true;
});
renderFilterDots();


// ==== §11 Side panel ====
// The folder tree and its scope, the tag, colour and eraser tools, the divider.
// State: sideMode, sidePanelBtn, sideTag, sideColor, treeExpanded, treeCache, sideRenderSeq,
// sideTagsSeq, sideTagsReady, sidePanelWidth.

const SIDE_PANEL_W_KEY = 'kavo-sidepanel-w';
const SIDE_PANEL_MIN_W = 120;
const SIDE_PANEL_MAX_W = 560;

let sideMode = null;
let sidePanelBtn = null;
let sideTag = null;
let sideColor = null;
const treeExpanded = new Set();
let treeCache = null;
// Renders of the panel are not serialised: each takes a number, and an
// answer that arrives after a newer render has started is dropped.
let sideRenderSeq = 0;
let sideTagsSeq = 0;
// Settles when the tag list of the latest "tags" render has been checked
// against `sideTag`, so a card click never applies a tag that is gone.
let sideTagsReady = Promise.resolve();

function clampSidePanelWidth(w) {
  return Math.min(SIDE_PANEL_MAX_W, Math.max(SIDE_PANEL_MIN_W, w));
}

function readSidePanelWidth() {
  const n = parseInt(storageGet(SIDE_PANEL_W_KEY, null), 10);
  return Number.isNaN(n) || n === 0 ? 190 : clampSidePanelWidth(n);
}

let sidePanelWidth = readSidePanelWidth();

function syncTreeIcon() {
  els.btnPanelTree.classList.toggle('iconbar__btn--scoped', gridSource.scope !== null);
}

watchLibrary((change) => {
  if (change.files) markTreeDirty();
});

// The scope is the grid's source: a folder opened from its row lifts it.
watchGridSource((source, before) => {
  if (source.scope === before.scope) return;
  syncTreeIcon();
  if (sideMode === 'tree') renderSidePanel('tree');
});

function markTreeDirty() {
  treeCache = null;
  if (sideMode === 'tree') renderSidePanel('tree');
}

// A removed folder takes the scope inside it, or its opened self, with it.
function leaveRemovedFolder(rootId) {
  const { scope, folderId } = gridSource;
  if (scope && scope.rootId === rootId) setGridSource({ scope: null });
  if (folderId === rootId) setGridSource({ folderId: null });
}

// Opening or closing changes the grid's width: its place is held first.
function closeSidePanel() {
  if (els.sidePanel.classList.contains('sidepanel--open')) holdPlace();
  els.sidePanel.classList.remove('sidepanel--open');
  els.panelResizer.classList.remove('panel-resizer--on');
  if (sidePanelBtn) sidePanelBtn.classList.remove('iconbar__btn--active');
  sidePanelBtn = null;
}

// Outside the grid views no tool is active and the panel is closed.
function closeSideTools() {
  closeSidePanel();
  els.btnPanelEraser.classList.remove('iconbar__btn--active');
  sideMode = null;
}

function toggleSidePanel(btn, mode) {
  if (sideMode === 'eraser') els.btnPanelEraser.classList.remove('iconbar__btn--active');
  if (btn === sidePanelBtn) {
    closeSidePanel();
    sideMode = null;
    return;
  }
  if (!els.sidePanel.classList.contains('sidepanel--open')) holdPlace();
  els.sidePanel.classList.add('sidepanel--open');
  els.sidePanel.style.setProperty('--sp-w', `${sidePanelWidth}px`);
  els.panelResizer.classList.add('panel-resizer--on');
  if (sidePanelBtn) sidePanelBtn.classList.remove('iconbar__btn--active');
  btn.classList.add('iconbar__btn--active');
  sidePanelBtn = btn;
  sideMode = mode;
  renderSidePanel(mode);
}

function toggleEraser() {
  if (sideMode === 'eraser') {
    els.btnPanelEraser.classList.remove('iconbar__btn--active');
    sideMode = null;
    return;
  }
  if (sidePanelBtn) closeSidePanel();
  sideMode = 'eraser';
  els.btnPanelEraser.classList.add('iconbar__btn--active');
}

function sideItem(text, active) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'sidepanel__item';
  if (active) btn.classList.add('sidepanel__item--active');
  if (text !== null) btn.textContent = text;
  return btn;
}

function sideEmpty(text) {
  const el = document.createElement('div');
  el.className = 'sidepanel__empty';
  el.textContent = text;
  return el;
}

// A fresh list of the library's tags: a chosen tag that is no longer in it
// was deleted, and must not be re-created by the next card click.
function noteFreshTagList(names) {
  if (sideTag !== null && !names.includes(sideTag)) sideTag = null;
}

async function renderSidePanel(mode) {
  const seq = ++sideRenderSeq;
  const panel = els.sidePanel;
  const current = () => seq === sideRenderSeq && sideMode === mode;
  panel.replaceChildren();
  if (mode === 'tags') {
    const tagsSeq = ++sideTagsSeq;
    let settle;
    sideTagsReady = new Promise((resolve) => { settle = resolve; });
    let names = [];
    try {
      const answer = await invoke('get_all_tags');
      names = Array.isArray(answer) ? answer : [];
    } catch (e) {
      reportJs('side-tags', String(e));
    }
    if (tagsSeq === sideTagsSeq) noteFreshTagList(names);
    settle();
    if (!current()) return;
    if (!names.length) {
      panel.appendChild(sideEmpty(t('sidepanel.noTags')));
      return;
    }
    for (const name of names) {
      const btn = sideItem(name, name === sideTag);
      btn.title = name;
      btn.addEventListener('click', () => {
        sideTag = sideTag === name ? null : name;
        renderSidePanel('tags');
      });
      panel.appendChild(btn);
    }
  } else if (mode === 'colors') {
    for (const label of COLOR_ORDER) {
      const btn = sideItem(null, label === sideColor);
      const dot = document.createElement('span');
      dot.className = 'color-dot color-dot--filter';
      styleColorDot(dot, label);
      const text = document.createElement('span');
      text.className = 'sidepanel__label';
      text.textContent = t(`colors.${label}`);
      btn.append(dot, text);
      btn.addEventListener('click', () => {
        sideColor = sideColor === label ? null : label;
        renderSidePanel('colors');
      });
      panel.appendChild(btn);
    }
  } else if (mode === 'tree') {
    const all = sideItem(t('sidepanel.all'), gridSource.scope === null);
    all.addEventListener('click', () => chooseFolderScope(null));
    panel.appendChild(all);
    let roots = treeCache;
    if (roots === null) {
      try {
        const answer = await invoke('get_folder_tree');
        roots = Array.isArray(answer) ? answer : [];
        if (seq === sideRenderSeq) treeCache = roots;
      } catch (e) {
        reportJs('side-tree', String(e));
        roots = [];
      }
      if (!current()) return;
    }
    for (const node of roots) renderTreeNode(node, 0, panel);
  }
}

function renderTreeNode(node, depth, parent) {
  const kids = Array.isArray(node.children) ? node.children : [];
  const row = document.createElement('div');
  row.className = 'sidepanel__row';
  let container = null;
  if (kids.length) {
    const open = treeExpanded.has(node.path);
    const tri = document.createElement('button');
    tri.type = 'button';
    tri.className = 'sidepanel__tri';
    tri.textContent = '▶';
    tri.classList.toggle('sidepanel__tri--open', open);
    tri.title = t(open ? 'sidepanel.collapse' : 'sidepanel.expand');
    tri.addEventListener('click', (e) => toggleTreeNode(e, node.path, tri, container));
    row.appendChild(tri);
  } else {
    const spacer = document.createElement('span');
    spacer.className = 'sidepanel__tri-spacer';
    row.appendChild(spacer);
  }
  const btn = sideItem(null, gridSource.scope !== null && gridSource.scope.path === node.path);
  btn.classList.add('sidepanel__item--tree');
  // The indent moves the triangle with its node.
  row.style.paddingLeft = `${3 + 10 * depth}px`;
  btn.title = node.path;
  const label = document.createElement('span');
  label.className = 'sidepanel__label';
  label.textContent = node.name;
  btn.appendChild(label);
  if (node.count > 0) {
    const pill = document.createElement('span');
    pill.className = 'sidepanel__count';
    pill.textContent = String(node.count);
    pill.title = t('folders.count', { count: node.count });
    btn.appendChild(pill);
  }
  btn.addEventListener('click', () => chooseFolderScope({ rootId: node.root_id, path: node.path }));
  row.appendChild(btn);
  parent.appendChild(row);
  if (kids.length) {
    container = document.createElement('div');
    container.className = 'sidepanel__kids';
    container.hidden = !treeExpanded.has(node.path);
    for (const kid of kids) renderTreeNode(kid, depth + 1, container);
    parent.appendChild(container);
  }
}

// `kids`: the node's children, shown or hidden.
function toggleTreeNode(e, path, tri, kids) {
  e.stopPropagation();
  const nowOpen = !treeExpanded.has(path);
  if (nowOpen) treeExpanded.add(path);
  else treeExpanded.delete(path);
  kids.hidden = !nowOpen;
  tri.classList.toggle('sidepanel__tri--open', nowOpen);
  tri.title = t(nowOpen ? 'sidepanel.collapse' : 'sidepanel.expand');
}

// "All" lifts an opened folder as well: the whole library is shown.
function chooseFolderScope(scope) {
  setGridSource({ scope, folderId: null });
  loadGridSource();
}

// After a one-card change the card leaves when the photo no longer passes
// the active filters, unless the shown view decides for its own cards.
function dropCardIfFilteredOut(p) {
  if (shownViewHook('cardChanged')(p)) return;
  const card = p._card;
  if (hasActiveFilters() && !applyFilters([p]).length && card && card.parentNode) removeCardInPlace(card.parentNode, p);
}

async function applyEraser(p) {
  try {
    await invoke('clear_tags_from_files', { fileIds: [p.id] });
  } catch (e) {
    alert(String(e));
    return;
  }
  p.tags = [];
  p.colors = [];
  updateCardInPlace(p);
  dropCardIfFilteredOut(p);
}

async function applySideTag(p) {
  await sideTagsReady;
  const tag = sideTag;
  if (sideMode !== 'tags' || tag === null) return;
  try {
    await invoke('add_tags_to_files', { fileIds: [p.id], tags: [tag] });
  } catch (e) {
    alert(String(e));
    return;
  }
  if (!Array.isArray(p.tags)) p.tags = [];
  if (!p.tags.includes(tag)) p.tags.push(tag);
  updateCardInPlace(p);
}

async function applySideColor(p) {
  const color = sideColor;
  let has;
  try {
    has = await invoke('toggle_color_tag', { fileIds: [p.id], color });
  } catch (e) {
    alert(String(e));
    return;
  }
  const colors = Array.isArray(p.colors) ? p.colors : [];
  if (has) {
    if (!colors.includes(color)) colors.push(color);
  } else {
    const i = colors.indexOf(color);
    if (i >= 0) colors.splice(i, 1);
  }
  p.colors = colors;
  updateCardInPlace(p);
  dropCardIfFilteredOut(p);
}

els.btnPanelTree.addEventListener('click', () => toggleSidePanel(els.btnPanelTree, 'tree'));
els.btnPanelTag.addEventListener('click', () => toggleSidePanel(els.btnPanelTag, 'tags'));
els.btnPanelColors.addEventListener('click', () => toggleSidePanel(els.btnPanelColors, 'colors'));
els.btnPanelEraser.addEventListener('click', toggleEraser);

function startSidePanelResize(e) {
  if (!els.sidePanel.classList.contains('sidepanel--open')) return;
  e.preventDefault();
  e.stopPropagation();
  const startX = e.clientX;
  const startW = sidePanelWidth;
  els.sidePanel.classList.add('sidepanel--resizing');
  const onMove = (ev) => {
    sidePanelWidth = clampSidePanelWidth(startW + (ev.clientX - startX));
    els.sidePanel.style.setProperty('--sp-w', `${sidePanelWidth}px`);
  };
  const onUp = () => {
    window.removeEventListener('mousemove', onMove);
    window.removeEventListener('mouseup', onUp);
    els.sidePanel.classList.remove('sidepanel--resizing');
    storageSet(SIDE_PANEL_W_KEY, String(sidePanelWidth));
  };
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
}

els.panelResizer.addEventListener('mousedown', startSidePanelResize);


// ==== §12 Tag editing ====
// The tag dialog of one card and the tag picker of the selection.
// State: editPhoto, editManual, editAiTags, editSuggestAll, editLoadFailed, editOpenSeq, tagpickAll.

let editPhoto = null;
let editManual = [];
let editAiTags = [];
let editSuggestAll = [];
// The file's stored tags could not be read: a Save would replace them with
// a list the dialog never loaded, so the dialog can only be cancelled.
let editLoadFailed = false;
let editOpenSeq = 0;
let tagpickAll = [];

function tagEmpty(text) {
  const el = document.createElement('div');
  el.className = 'tagpick-empty';
  el.textContent = text;
  return el;
}

async function openEditDialog(photo) {
  const seq = ++editOpenSeq;
  editPhoto = photo;
  editManual = [];
  editAiTags = [];
  editLoadFailed = false;
  let loadError = '';
  try {
    const tags = await invoke('get_file_tags', { fileId: photo.id });
    for (const tag of Array.isArray(tags) ? tags : []) {
      if (tag.source === 0) editManual.push(tag.name);
      else if (tag.source === 1) editAiTags.push(tag.name);
    }
  } catch (e) {
    reportJs('get-tags', String(e));
    editLoadFailed = true;
    loadError = String(e);
  }
  let all = [];
  if (!editLoadFailed) {
    try {
      const answer = await invoke('get_all_tags');
      all = Array.isArray(answer) ? answer : [];
      noteFreshTagList(all);
    } catch {
      all = [];
    }
  }
  if (seq !== editOpenSeq || editPhoto !== photo) return;
  editSuggestAll = all;
  els.editInput.value = '';
  els.editInput.disabled = editLoadFailed;
  els.editSave.hidden = editLoadFailed;
  els.editOverlay.classList.toggle('edit-overlay--failed', editLoadFailed);
  if (editLoadFailed) {
    const msg = tagEmpty(loadError);
    msg.classList.add('edit-error');
    els.editChips.replaceChildren(msg);
    els.editSuggest.replaceChildren();
  } else {
    renderEditChips();
    renderEditSuggest();
  }
  setSelectionBarVisible(false);
  els.editOverlay.hidden = false;
  (editLoadFailed ? els.editCancel : els.editInput).focus();
}

function renderEditChips() {
  els.editChips.replaceChildren();
  for (const name of editManual) {
    const chip = document.createElement('span');
    chip.className = 'edit-chip';
    const text = document.createElement('span');
    text.textContent = name;
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'edit-chip__del';
    del.textContent = '×';
    del.title = t('card.edit.remove');
    del.addEventListener('click', () => removeEditTag(name));
    chip.append(text, del);
    els.editChips.appendChild(chip);
  }
  for (const name of editAiTags) {
    const chip = document.createElement('span');
    chip.className = 'edit-chip edit-chip--ai';
    chip.textContent = name;
    els.editChips.appendChild(chip);
  }
  if (!editManual.length && !editAiTags.length) els.editChips.appendChild(tagEmpty(t('card.edit.noTags')));
}

function renderEditSuggest() {
  els.editSuggest.replaceChildren();
  const candidates = editSuggestAll.filter((n) => !editManual.includes(n) && !editAiTags.includes(n));
  if (!candidates.length) {
    els.editSuggest.appendChild(tagEmpty(t('card.edit.noSuggest')));
    return;
  }
  for (const name of candidates) {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'edit-suggest__item';
    item.textContent = `+ ${name}`;
    item.addEventListener('click', () => addSuggestedTag(name));
    els.editSuggest.appendChild(item);
  }
}

function removeEditTag(name) {
  editManual = editManual.filter((n) => n !== name);
  renderEditChips();
  renderEditSuggest();
  // The clicked button is gone with the redraw; the focus stays in the dialog.
  els.editInput.focus();
}

function addSuggestedTag(name) {
  if (!editManual.includes(name)) editManual.push(name);
  renderEditChips();
  renderEditSuggest();
  els.editInput.focus();
}

function addEditTag(name) {
  const trimmed = String(name).trim();
  if (!trimmed || editManual.includes(trimmed)) return;
  editManual.push(trimmed);
  renderEditChips();
  renderEditSuggest();
}

async function closeEditDialog(save) {
  const photo = editPhoto;
  const tags = editManual.slice();
  const canSave = save && !editLoadFailed;
  editPhoto = null;
  editOpenSeq++;
  const wasOpen = !els.editOverlay.hidden;
  els.editOverlay.hidden = true;
  if (wasOpen) setSelectionBarVisible(true);
  if (!canSave || !photo) return;
  let record;
  try {
    record = await invoke('update_tags', { fileId: photo.id, tags });
  } catch (e) {
    alert(String(e));
    return;
  }
  photo.tags = record && Array.isArray(record.tags) ? record.tags : [];
  if (photo._card) renderCardMeta(photo._card, photo);
  runSearch();
}

function onEditInputKey(e) {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  addEditTag(els.editInput.value);
  els.editInput.value = '';
}

// Wherever the focus is: on a button of the dialog, or nowhere after a click.
function onEditEscape(e) {
  if (e.key !== 'Escape' || e.defaultPrevented || els.editOverlay.hidden) return;
  e.preventDefault();
  closeEditDialog(false);
}

els.editInput.addEventListener('keydown', onEditInputKey);
document.addEventListener('keydown', onEditEscape);
els.editCancel.addEventListener('click', () => closeEditDialog(false));
els.editSave.addEventListener('click', () => closeEditDialog(true));
els.editOverlay.addEventListener('click', (e) => {
  if (e.target === els.editOverlay) closeEditDialog(false);
});

function renderTagPickList() {
  els.tagpickList.replaceChildren();
  if (!tagpickAll.length) {
    els.tagpickList.appendChild(tagEmpty(t('tags.pickEmpty')));
    return;
  }
  const query = els.tagpickSearch.value.trim().toLowerCase();
  const shown = tagpickAll.filter((n) => n.toLowerCase().includes(query));
  if (!shown.length) {
    els.tagpickList.appendChild(tagEmpty(t('tags.pickNoMatch')));
    return;
  }
  for (const name of shown) {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'btn btn--ghost tagpick-item';
    item.textContent = name;
    item.addEventListener('click', () => pickTag(name));
    els.tagpickList.appendChild(item);
  }
}

async function openTagPicker() {
  if (!visibleSelectedIds().length) return;
  let names;
  try {
    const answer = await invoke('get_all_tags');
    names = Array.isArray(answer) ? answer : [];
  } catch (e) {
    alert(String(e));
    return;
  }
  noteFreshTagList(names);
  tagpickAll = names;
  setSelectionBarVisible(false);
  els.tagpickSearch.value = '';
  renderTagPickList();
  els.tagpickOverlay.hidden = false;
  els.tagpickSearch.focus();
}

function closeTagPicker() {
  els.tagpickOverlay.hidden = true;
  setSelectionBarVisible(true);
}

async function pickTag(name) {
  closeTagPicker();
  const ids = await settledSelectedIds();
  if (!ids.length) return;
  try {
    await invoke('add_tags_to_files', { fileIds: ids, tags: [name] });
  } catch (e) {
    alert(String(e));
    return;
  }
  showSelectionHint(t('photos.tagsAdded', { count: ids.length, tag: name }));
  const sent = new Set(ids);
  for (const p of currentPhotos) {
    if (!sent.has(p.id)) continue;
    if (!Array.isArray(p.tags)) p.tags = [];
    if (p.tags.includes(name)) continue;
    p.tags.push(name);
    if (p._card) renderCardMeta(p._card, p);
  }
}

els.btnSelectionTag.addEventListener('click', openTagPicker);
els.tagpickSearch.addEventListener('input', renderTagPickList);
els.tagpickCancel.addEventListener('click', closeTagPicker);
els.tagpickOverlay.addEventListener('click', (e) => {
  if (e.target === els.tagpickOverlay) closeTagPicker();
});


// ==== §13 Tags view and AI tagging ====
// Custom tags with their thresholds, AI tagging of the ticked tags, clearing all tags.
// State: selectedTagIds, taggingStatusTimer.

// Ids in the order they were ticked (a Set keeps insertion order).
const selectedTagIds = new Set();
let taggingStatusTimer = null;
const tagEls = { input: els.tagInput, threshold: els.tagThreshold, add: els.btnAddTag, list: els.tagList };
const TAG_DEFAULT_THRESHOLD = 0.06;
const TAG_STATUS_MS = 6000;

// The bare text of a rejection (the bridge rejects with text; other code may throw Errors).
function failureText(e) {
  return e instanceof Error ? e.message : String(e);
}

async function renderTags() {
  let tags = null;
  try {
    tags = await invoke('get_custom_tags');
  } catch (e) {
    reportJs('get-tags', failureText(e));
  }
  const list = Array.isArray(tags) ? tags : [];
  // A tick of a tag that no longer exists would make AI Tagging queue photos for nothing.
  if (tags) {
    const ids = new Set(list.map((tag) => tag.id));
    for (const id of [...selectedTagIds]) if (!ids.has(id)) selectedTagIds.delete(id);
  }
  tagEls.list.replaceChildren();
  if (!list.length) {
    const empty = document.createElement('li');
    empty.className = 'tags__empty';
    empty.textContent = t('tags.empty');
    tagEls.list.append(empty);
    return;
  }
  for (const tag of list) tagEls.list.append(buildTagItem(tag));
}

function buildTagItem(tag) {
  const item = document.createElement('li');
  item.className = 'tags__item';
  const check = document.createElement('input');
  check.type = 'checkbox';
  check.className = 'tags__check';
  check.checked = selectedTagIds.has(tag.id);
  check.addEventListener('change', () => tickTag(tag.id, check.checked));
  const name = document.createElement('span');
  name.className = 'tags__name';
  name.textContent = tag.name;
  const meta = document.createElement('span');
  meta.className = 'tags__meta';
  meta.textContent = `${t('tags.tagThreshold')}: ${Number(tag.threshold).toFixed(2)} · ${t('tags.tagCount', { count: tag.photo_count })}`;
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'btn btn--ghost tags__remove';
  remove.textContent = t('tags.removeTag');
  remove.addEventListener('click', () => removeCustomTag(tag.id));
  item.append(check, name, meta, remove);
  return item;
}

function tickTag(id, on) {
  if (on) selectedTagIds.add(id);
  else selectedTagIds.delete(id);
}

async function addCustomTag() {
  const name = tagEls.input.value.trim();
  const threshold = parseFloat(tagEls.threshold.value) || TAG_DEFAULT_THRESHOLD;
  if (!name) {
    alert(t('tags.nameRequired'));
    return;
  }
  try {
    await invoke('add_custom_tag', { name, threshold });
  } catch (e) {
    alert(failureText(e));
    return;
  }
  tagEls.input.value = '';
  renderTags();
}

async function removeCustomTag(id) {
  try {
    await invoke('delete_custom_tag', { id });
  } catch (e) {
    alert(failureText(e));
    return;
  }
  selectedTagIds.delete(id);
  renderTags();
}

function showTaggingStatus(text) {
  els.taggingStatus.textContent = text;
  els.taggingStatus.hidden = false;
  clearTimeout(taggingStatusTimer);
  taggingStatusTimer = setTimeout(() => {
    els.taggingStatus.hidden = true;
    taggingStatusTimer = null;
  }, TAG_STATUS_MS);
}

async function runAiTagging() {
  if (!selectedTagIds.size) {
    showTaggingStatus(t('tags.selectFirst'));
    return;
  }
  try {
    const count = await invoke('run_ai_tagging', { tagIds: [...selectedTagIds] });
    showTaggingStatus(t('tags.runStarted', { count }));
  } catch (e) {
    const text = failureText(e);
    if (text.includes('no tags defined')) showTaggingStatus(t('tags.runNoTags'));
    else alert(text);
  }
}

function clearAllTags() {
  confirmDialog(t('tags.clearAllConfirm'), async () => {
    try {
      await invoke('clear_all_tags');
    } catch (e) {
      alert(failureText(e));
      return;
    }
    selectedTagIds.clear();
    libraryChanged({ tags: true });
  });
}

setViewHooks('tags', { reload: renderTags, relabel: renderTags });
watchLibrary((change) => {
  if (change.tags) renderTags();
});

tagEls.add.addEventListener('click', addCustomTag);
tagEls.input.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') tagEls.add.click();
});
els.btnRunTagging.addEventListener('click', runAiTagging);
els.btnClearTags.addEventListener('click', clearAllTags);


// ==== §14 Folders view, import and rescan ====
// The folder list, import, rescan and removal, what a finished scan refreshes,
// and the banner naming folders that are not followed live.
// State: folderCache, folderDirty, unwatchedTold, unwatchedShown.

let folderCache = null;
let folderDirty = true;

function markFoldersDirty() {
  folderDirty = true;
}

async function loadFolders() {
  if (folderCache && !folderDirty) {
    renderFolders(folderCache);
    return;
  }
  try {
    const folders = await invoke('get_folders');
    folderCache = Array.isArray(folders) ? folders : [];
    folderDirty = false;
    renderFolders(folderCache);
  } catch (e) {
    console.error('get_folders failed:', e);
  }
}

function renderFolders(folders) {
  els.folderList.replaceChildren();
  if (!folders.length) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = t('folders.empty');
    els.folderList.append(empty);
  }
  for (const folder of folders) els.folderList.append(buildFolderRow(folder));
  els.folderStatus.textContent = t('folders.status.count', { count: folders.length });
}

function buildFolderRow(folder) {
  const row = document.createElement('div');
  row.className = 'folder-item';
  const text = document.createElement('div');
  text.className = 'folder-item__text';
  const path = document.createElement('div');
  path.className = 'folder-item__path';
  path.textContent = folder.path;
  path.title = folder.path;
  const count = document.createElement('div');
  count.className = 'folder-item__count';
  count.textContent = t('folders.count', { count: folder.photo_count });
  text.append(path, count);
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'folder-item__remove';
  remove.textContent = t('folders.remove');
  remove.addEventListener('click', (e) => onRemoveFolderClick(e, folder.id));
  row.append(text, remove);
  row.addEventListener('click', () => openFolder(folder.id));
  return row;
}

function onRemoveFolderClick(e, id) {
  e.stopPropagation();
  removeFolder(id);
}

// A folder row opens the Photos view on that folder, from the top; it
// replaces a tree scope and a query.
function openFolder(id) {
  switchView('photos');
  setGridSource({ folderId: id, query: null });
  loadGridSource({ scrollTop: 0 });
}

setViewHooks('folders', {
  reload: loadFolders,
  relabel: () => {
    if (folderCache) renderFolders(folderCache);
  },
});

watchLibrary((change) => {
  if (!change.files) return;
  markFoldersDirty();
  loadFolders();
});

async function removeFolder(id) {
  try {
    await invoke('remove_folder', { id });
  } catch (e) {
    console.error('remove_folder failed:', e);
    alert(failureText(e));
    return;
  }
  leaveRemovedFolder(id);
  // The back end drops the removed folder's queued AI work without an event.
  els.taggingBadge.hidden = true;
  libraryChanged({ files: true });
}

// The back end's refusals of a folder, said in the page's language; any
// other failure is shown as it came.
const FOLDER_REFUSALS = [
  [/^This folder is already in the library as (.+)$/s, 'folders.refused.as'],
  [/^This folder is already in the library inside (.+)$/s, 'folders.refused.inside'],
  [/^This folder holds (.+), already in the library under another path$/s, 'folders.refused.holds'],
  [/^Path does not exist or not a directory$/, 'folders.refused.missing'],
];

function refusalText(e) {
  const text = failureText(e);
  for (const [pattern, key] of FOLDER_REFUSALS) {
    const m = text.match(pattern);
    if (m) return t(key, { path: m[1] });
  }
  return text;
}

async function importFolderFlow() {
  try {
    let path = await window.hostBridge.openDialog({ directory: true, multiple: false });
    if (Array.isArray(path)) path = path[0];
    if (!path) return;
    await invoke('add_folder', { path });
    await libraryChanged({ files: true });
  } catch (e) {
    console.error('import failed:', e);
    alert(refusalText(e));
  }
}

async function refreshFolders() {
  els.btnRefresh.disabled = true;
  try {
    await invoke('scan_folders');
    markFoldersDirty();
    await loadFolders();
    await reloadPhotosView();
  } catch (e) {
    console.error('scan_folders failed:', e);
  } finally {
    els.btnRefresh.disabled = false;
  }
}

els.btnAddFolder.addEventListener('click', importFolderFlow);
els.btnRefresh.addEventListener('click', refreshFolders);
listen('scan-complete', () => libraryChanged({ files: true }));

// Folders the back end could not watch whole: each is told once per page,
// and the banner names those told since it was last closed.
const unwatchedTold = new Set();
let unwatchedShown = [];

function drawWatchBanner() {
  const key = unwatchedShown.length > 1 ? 'folders.unwatched.textMany' : 'folders.unwatched.text';
  els.watchText.textContent = unwatchedShown.length ? t(key, { path: unwatchedShown.join(', ') }) : '';
}

function tellUnwatched(path) {
  if (typeof path !== 'string' || !path || unwatchedTold.has(path)) return;
  unwatchedTold.add(path);
  unwatchedShown.push(path);
  drawWatchBanner();
  els.watchBanner.hidden = false;
}

// The watcher starts before the page: what it found by then is read once.
async function loadUnwatchedFolders() {
  try {
    const folders = await invoke('get_unwatched_folders');
    if (Array.isArray(folders)) folders.forEach(tellUnwatched);
  } catch (e) {
    console.error('get_unwatched_folders failed:', e);
  }
}

els.btnWatchOk.addEventListener('click', () => {
  unwatchedShown = [];
  els.watchBanner.hidden = true;
});
listen('folder-not-watched', (ev) => tellUnwatched(ev && ev.payload));
// A folder added where a library folder's disk came back took that folder's
// photos: the user is told whose they are.
listen('folder-found', (ev) => {
  const path = ev && ev.payload;
  if (typeof path === 'string' && path) toast(t('folders.found', { path }));
});


// ==== §15 Search ====
// Name search, semantic and tag search in the Photos view, debounced.
// State: searchTimer, searchFailKey.

const SEARCH_DEBOUNCE_MS = 500;
let searchTimer = null;
// The message key of the failed search whose empty grid is shown, else ''.
let searchFailKey = '';

function scheduleSearch() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    runSearch();
  }, SEARCH_DEBOUNCE_MS);
}

// The query the boxes hold, as the grid's source keeps it; null when both are empty.
function boxQuery() {
  const text = els.semanticSearchInput.value.trim();
  const name = els.searchInput.value.trim();
  return text || name ? { text, name, mode: els.searchMode.value } : null;
}

// The boxes' query becomes the grid's source and is shown from the top; an
// empty one shows the folder or library again, at the user's place.
function runSearch() {
  const query = boxQuery();
  setGridSource({ query });
  return loadGridSource(query ? { scrollTop: 0 } : {});
}

// opts.scrollTop: where the grid scrolls to; without it (a re-run after a
// library change) the grid keeps the user's place.
// Searches take their numbers from the Photos grid's one sequence, so a
// late library load never replaces a newer search, nor the other way round.
async function searchFor({ text: query, name: nameQuery, mode }, opts = {}) {
  const seq = nextPhotosRun();
  const paintOpts = typeof opts.scrollTop === 'number' ? { scrollTop: opts.scrollTop } : { anchor: true };
  searchFailKey = '';
  if (query) {
    let result;
    try {
      result = await invoke('search', { query, mode });
    } catch (e) {
      if (!isLatestPhotosRun(seq)) return;
      console.error('search failed:', e);
      searchFailKey = 'search.tag.error';
      if (mode === 'semantic') {
        searchFailKey = failureText(e).includes('not ready') ? 'search.semantic.unavailable' : 'search.semantic.error';
      }
      dropPhotosList();
      paintSearchFailure();
      return;
    }
    if (!isLatestPhotosRun(seq)) return;
    showPhotosList(inFolderScope(result), paintOpts);
    return;
  }
  let result;
  try {
    result = await invoke('search_files', { query: nameQuery });
  } catch (e) {
    if (!isLatestPhotosRun(seq)) return;
    console.error('search_files failed:', e);
    return;
  }
  if (!isLatestPhotosRun(seq)) return;
  showPhotosList(inFolderScope(result), paintOpts);
}

runQueriesWith(searchFor);

// A failed search empties the grid under its reason, not under the empty
// library's text.
function paintSearchFailure() {
  paintGrid(els.photoGrid, [], { scrollTop: 0, emptyText: t(searchFailKey) });
  els.photoStatus.textContent = t(searchFailKey);
}

// Paints the failure again (in the language of now); false when the Photos
// grid shows something else.
function redrawSearchFailure() {
  if (!searchFailKey || searchInputsEmpty() || gridPair(els.photoGrid).photos.length) return false;
  paintSearchFailure();
  return true;
}

// A reload of the Photos view after a library change: the grid's source as
// it stands (the query, else the opened folder, the scope or the library).
async function reloadPhotosView() {
  await loadGridSource();
}

// Back in the Photos view without a reload (a query is shown): the switch may
// have cleared the shared filters, so the shown list is drawn again under them.
function redrawShownSearch() {
  // After the control's own handler, which may be registered later.
  setTimeout(() => {
    if (visibleView() !== 'photos' || searchInputsEmpty()) return;
    if (!redrawSearchFailure()) renderPhotos(applyFilters(allPhotos));
  }, 0);
}

els.searchInput.addEventListener('input', scheduleSearch);
els.semanticSearchInput.addEventListener('input', scheduleSearch);
els.searchMode.addEventListener('change', scheduleSearch);
els.btnGalleryView.addEventListener('click', redrawShownSearch);
els.appMenuViewGallery.addEventListener('click', redrawShownSearch);


// ==== §16 Rejects view and the reject analysis ====
// Likely rejects by the chosen conditions, their search, and the back end's
// analysis with its progress badge.
// State: activeRejectConds, allRejects, rejectAnalysisTriggered, rejectSearchTimer, rejectsGridSeq, rejectShownCount,
// rejectsPainted, rejectProgress.

const REJECT_CONDS = [
  { key: 'blur', label: 'rejects.blur' },
  { key: 'under', label: 'rejects.under' },
  { key: 'over', label: 'rejects.over' },
  { key: 'eyes', label: 'rejects.eyes' },
  { key: 'rejected', label: 'rejects.rejected' },
];
const activeRejectConds = new Set(REJECT_CONDS.map((c) => c.key));
let allRejects = [];
let rejectAnalysisTriggered = false;
let rejectSearchTimer = null;
// One sequence for the Rejects grid's loads and searches, as for Photos.
let rejectsGridSeq = 0;
// The number of photos of the last paint, for the status line after a failed analysis.
let rejectShownCount = 0;
// Whether a list has been painted: until then the line says it is loading.
let rejectsPainted = false;
// The analysis's last progress ({done, total}) while its badge is up, else null.
let rejectProgress = null;

function applyRejectConds(photos) {
  if (!activeRejectConds.size) return photos;
  const has = (key) => activeRejectConds.has(key);
  return photos.filter((p) =>
    (has('over') && p.overexposed === 1) ||
    (has('under') && p.underexposed === 1) ||
    (has('eyes') && p.eyes_closed === 1) ||
    (has('rejected') && Array.isArray(p.colors) && p.colors.includes('reject')));
}

// While the analysis runs the line tells its progress, also over a repaint
// of the list (a reload or a search answered between two progress events).
function renderRejectStatus(n) {
  els.rejectStatus.textContent = rejectProgress
    ? t('rejects.analyzing', rejectProgress)
    : t('photos.status.count', { count: n });
}

function renderRejectsList(shown, opts) {
  paintGrid(els.rejectGrid, shown, opts);
  rejectsPainted = true;
  rejectShownCount = shown.length;
  renderRejectStatus(shown.length);
}

// A reload keeps the photo at the top of the view where it is.
function showRejects(list) {
  allRejects = Array.isArray(list) ? list : [];
  renderRejectsList(applyRejectConds(applyFilters(allRejects)), { anchor: true });
  requestAnimationFrame(fillGridIfNeeded);
}

// Only the whole library is painted: the rejects of a first page would be a
// few of them, their count wrong and the user's place lost, or "nothing
// matches" where the rest holds many.
async function loadRejects() {
  const seq = ++rejectsGridSeq;
  const end = startGridLoad(els.rejectGrid);
  try {
    const list = await fetchPhotos(null, () => seq === rejectsGridSeq, () => {});
    if (list) showRejects(list);
  } catch (e) {
    console.error('get_photos failed:', e);
  } finally {
    end();
  }
}

// A deleted photo leaves the Rejects grid at once, before any reload.
function forgetRejects(ids) {
  const gone = new Set(ids);
  if (!allRejects.some((p) => gone.has(p.id))) return;
  allRejects = allRejects.filter((p) => !gone.has(p.id));
  renderRejectsList(applyRejectConds(applyFilters(allRejects)));
}

async function runRejectSearch() {
  const query = els.rejectSearchInput.value.trim();
  if (!query) {
    await loadRejects();
    return;
  }
  const seq = ++rejectsGridSeq;
  let result;
  try {
    result = await invoke('search', { query, mode: 'semantic' });
  } catch (e) {
    if (seq !== rejectsGridSeq) return;
    console.error('rejects search failed:', e);
    renderRejectsList([]);
    els.rejectStatus.textContent = t('search.semantic.error');
    return;
  }
  if (seq !== rejectsGridSeq) return;
  showRejects(result);
}

// A reload after a library change: the query of the search box, else the library.
async function reloadRejectsView() {
  if (els.rejectSearchInput.value.trim()) await runRejectSearch();
  else await loadRejects();
}

setViewHooks('rejects', {
  reload: loadRejects,
  opened: () => {
    renderRejectConds();
    ensureRejectAnalysis();
  },
  refresh: () => renderRejectsList(applyRejectConds(applyFilters(allRejects)), { anchor: true }),
  relabel: () => {
    renderPhotos(currentPhotos);
    renderRejectConds();
  },
  emptyText: () => (activeRejectConds.size > 0 ? 'photos.filterEmpty' : null),
  cardChanged: dropRejectCardIfCleared,
});

// After a one-card change (a side tool): the card leaves when the photo no
// longer meets the conditions, and the count follows.
function dropRejectCardIfCleared(p) {
  if (applyRejectConds([p]).length) return true;
  const card = p._card;
  if (card && card.parentNode === els.rejectGrid) removeCardInPlace(els.rejectGrid, p);
  renderRejectStatus(applyRejectConds(applyFilters(allRejects)).length);
  return true;
}

// New files need their reject metrics; the grid reloads after the Photos grid's.
watchLibrary((change) => {
  if (!change.files) return undefined;
  rearmRejectAnalysis();
  return reloadRejectsView();
});

function updateRejectCondButton() {
  els.btnRejectCond.classList.toggle('searchbar__filter--active', activeRejectConds.size > 0);
}

function renderRejectConds() {
  els.rejectCondItems.replaceChildren();
  for (const cond of REJECT_CONDS) {
    const item = document.createElement('label');
    item.className = 'reject-cond__item';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = activeRejectConds.has(cond.key);
    box.addEventListener('click', (e) => e.stopPropagation());
    // The box shows its own state: no redraw, so a box toggled by key keeps the focus.
    box.addEventListener('change', () => tickRejectCond(cond.key, box.checked));
    const label = document.createElement('span');
    label.textContent = t(cond.label);
    item.append(box, label);
    els.rejectCondItems.append(item);
  }
}

function tickRejectCond(key, on) {
  if (on) activeRejectConds.add(key);
  else activeRejectConds.delete(key);
  updateRejectCondButton();
  loadRejects();
}

// New files need their metrics (a scan): the next visit analyses again.
function rearmRejectAnalysis() {
  rejectAnalysisTriggered = false;
}

async function ensureRejectAnalysis() {
  if (rejectAnalysisTriggered) return;
  rejectAnalysisTriggered = true;
  try {
    await invoke('compute_reject_metrics');
  } catch (e) {
    console.error('compute_reject_metrics failed:', e);
    // No completion event follows a failure: take the progress down again.
    if (!els.rejectBadge.hidden) {
      els.rejectBadge.hidden = true;
      rejectProgress = null;
      renderRejectStatus(rejectShownCount);
    }
  }
}

function onRejectProgress(payload) {
  const done = Number(payload && payload.done) || 0;
  const total = Number(payload && payload.total) || 0;
  if (total <= 0) return;
  rejectProgress = { done, total };
  renderRejectStatus(rejectShownCount);
  els.rejectCount.textContent = `${done}/${total}`;
  els.rejectFill.style.width = `${Math.round((done / total) * 100)}%`;
  els.rejectBadge.hidden = false;
}

function onRejectComplete() {
  els.rejectBadge.hidden = true;
  rejectProgress = null;
  renderRejectStatus(rejectShownCount);
  loadRejects();
}

function scheduleRejectSearch() {
  clearTimeout(rejectSearchTimer);
  rejectSearchTimer = setTimeout(() => {
    rejectSearchTimer = null;
    runRejectSearch();
  }, SEARCH_DEBOUNCE_MS);
}

function toggleRejectCondPanel(e) {
  e.stopPropagation();
  if (els.rejectCondPanel.hidden) positionPanel(els.rejectCondPanel, els.btnRejectCond);
  else els.rejectCondPanel.hidden = true;
}

function clearRejectConds() {
  activeRejectConds.clear();
  renderRejectConds();
  updateRejectCondButton();
  loadRejects();
}

function closeRejectCondPanelOutside(e) {
  if (els.rejectCondPanel.hidden) return;
  if (els.rejectCondPanel.contains(e.target) || els.btnRejectCond.contains(e.target)) return;
  els.rejectCondPanel.hidden = true;
}

els.rejectSearchInput.addEventListener('input', scheduleRejectSearch);
els.btnRejectCond.addEventListener('click', toggleRejectCondPanel);
els.btnRejectCondClear.addEventListener('click', clearRejectConds);
document.addEventListener('click', closeRejectCondPanelOutside);
watchModalLayers((open) => {
  if (open) els.rejectCondPanel.hidden = true;
});
listen('reject-analysis-progress', (ev) => onRejectProgress(ev && ev.payload));
// The markup's text is "loading": once a list is painted the line is its count again.
onLanguageChange(() => {
  if (rejectsPainted) renderRejectStatus(rejectShownCount);
});
listen('reject-analysis-complete', onRejectComplete);
renderRejectConds();
updateRejectCondButton();


// ==== §17 Duplicates view ====
// Groups of identical photos, one per row, within the folder scope and the filters.
// State: dupGroups, dupSeq, dupBusy, dupAgain, dupSoonTimer.

let dupGroups = [];
// Analyses are numbered; the answer of one that a newer analysis has overtaken is dropped.
let dupSeq = 0;
// The newest analysis has not answered yet.
let dupBusy = false;
// The library changed while that analysis ran: it may have read it before.
let dupAgain = false;
let dupSoonTimer = 0;
// Every rescanned folder sends its own "scan-complete", all at about the same
// time (one delete across folders sends one per folder): they are answered by
// one analysis, once none came for this long.
const DUP_RESCAN_QUIET_MS = 1000;

async function loadDuplicates() {
  const seq = ++dupSeq;
  clearTimeout(dupSoonTimer);
  dupSoonTimer = 0;
  dupBusy = true;
  dupAgain = false;
  els.dupStatus.textContent = t('duplicates.analyzing');
  const { scope: tree } = gridSource;
  const scope = tree ? { folder_id: tree.rootId, path: tree.path } : null;
  let groups;
  let failure;
  let failed = false;
  try {
    groups = await invoke('find_duplicates', { scope });
  } catch (e) {
    failure = e;
    failed = true;
  }
  if (seq !== dupSeq) return;
  dupBusy = false;
  if (failed) {
    console.error('find_duplicates failed:', failure);
    els.dupStatus.textContent = t('duplicates.error');
  } else {
    dupGroups = Array.isArray(groups) ? groups : [];
    renderDupGroups();
  }
  if (dupAgain && visibleView() === 'duplicates') loadDuplicates();
}

// Its cards go when the view is left: every visit analyses again, and
// hundreds of hidden cards would only hold memory.
function dropDupCards() {
  resetGridThumbs(els.dupGrid);
  els.dupGrid.replaceChildren();
  setGridList(els.dupGrid, [], 0);
}

// Back in the view, the groups found last show at once while the finder runs again.
setViewHooks('duplicates', {
  reload: () => {
    renderDupGroups();
    return loadDuplicates();
  },
  refresh: renderDupGroups,
  relabel: renderDupGroups,
  left: dropDupCards,
});

watchLibrary((change) => {
  if (change.files && isViewShown(els.viewDuplicates)) reanalyseDuplicatesSoon();
});

// The tree's scope narrows the finder too.
watchGridSource((source, before) => {
  if (source.scope !== before.scope && isViewShown(els.viewDuplicates)) loadDuplicates();
});

// After a library change on disk, while the view is visible.
function reanalyseDuplicatesSoon() {
  clearTimeout(dupSoonTimer);
  dupSoonTimer = setTimeout(() => {
    dupSoonTimer = 0;
    if (visibleView() !== 'duplicates') return;
    if (dupBusy) dupAgain = true;
    else loadDuplicates();
  }, DUP_RESCAN_QUIET_MS);
}

// A deleted photo leaves its group at once; a group left with one member
// is no longer a group of duplicates.
function forgetDuplicates(ids) {
  const gone = new Set(ids);
  if (!dupGroups.some((g) => g.some((p) => gone.has(p.id)))) return;
  dupGroups = dupGroups.map((g) => g.filter((p) => !gone.has(p.id))).filter((g) => g.length > 1);
  renderDupGroups();
}

function renderDupGroups() {
  if (!isViewShown(els.viewDuplicates)) return;
  const shownGroups = [];
  for (const group of dupGroups) {
    const kept = group.filter((p) => applyFilters([p]).length === 1);
    if (kept.length) shownGroups.push(kept);
  }
  const members = shownGroups.flat();
  resetGridThumbs(els.dupGrid);
  els.dupGrid.replaceChildren();
  for (const group of shownGroups) {
    const row = document.createElement('div');
    row.className = 'dup-group';
    for (const p of group) row.append(buildDupCard(p));
    els.dupGrid.append(row);
  }
  // The grid's own list is the members shown; another current grid keeps its own.
  setGridList(els.dupGrid, members, members.length);
  els.dupStatus.textContent = shownGroups.length
    ? t('duplicates.summary', { count: shownGroups.length })
    : t('duplicates.none');
  els.dupStatusbar.textContent = t('photos.status.count', { count: members.length });
  pumpThumbs();
  updateSelectionBar();
}

// The folder holding a path: up to its last separator, "/" or "\", unless
// there is none or it is the first character.
function dupFolderLine(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : path;
}

function buildDupCard(photo) {
  const card = document.createElement('div');
  card.className = 'card card--dup';
  if (selectedIds.has(photo.id)) card.classList.add('card--selected');
  const thumb = document.createElement('div');
  thumb.className = 'card__thumb';
  const img = document.createElement('img');
  img.alt = '';
  img.loading = 'lazy';
  img.draggable = false;
  const check = document.createElement('span');
  check.className = 'card__check';
  check.hidden = !selectMode;
  thumb.append(img, check);
  const meta = document.createElement('div');
  meta.className = 'card__meta';
  const name = document.createElement('span');
  name.className = 'card__meta-name';
  name.textContent = photo.filename;
  name.title = photo.path;
  const folder = document.createElement('span');
  folder.className = 'card__dup-path';
  folder.textContent = dupFolderLine(String(photo.path));
  folder.title = photo.path;
  meta.append(name, folder);
  card.append(thumb, meta);
  card._photo = photo;
  card._img = img;
  thumb._photo = photo;
  thumb._img = img;
  photo._card = card;
  thumbObserver.observe(thumb, els.viewDuplicates);
  card.addEventListener('click', () => onDupCardClick(photo, img));
  return card;
}

function onDupCardClick(photo, img) {
  if (selectMode) {
    toggleSelect(photo);
    return;
  }
  try {
    setThumb(img, photo);
  } catch (e) {
    reportJs('click', failureText(e));
  }
  preview.open(photo);
}


// ==== §18 Settings view ====
// Language, theme, effects, hardware decoding with restart, the thumbnail
// cache and the AI engine.
// State: hwDecodeValue, hwDecodePending, aiProvider, cacheHintTimer.

let hwDecodeValue = null;
let hwDecodePending = false;
let aiProvider = null;
let cacheHintTimer = null;
const CACHE_HINT_MS = 3000;

setViewHooks('settings', { reload: renderSettings, relabel: renderSettings });

// A stored setting, or the fallback when it is missing, empty or unreadable.
async function settingOr(key, fallback) {
  try {
    const value = await invoke('get_setting', { key });
    return value == null || value === '' ? fallback : String(value);
  } catch (e) {
    return fallback;
  }
}

function markChoice(group, attr, value) {
  for (const b of group.querySelectorAll(`[${attr}]`)) b.classList.toggle('btn--active', b.getAttribute(attr) === value);
}

// Writes a switch's On/Off text and active look.
function renderSwitch(button, on) {
  button.textContent = t(on ? 'settings.on' : 'settings.off');
  button.classList.toggle('btn--active', on);
}

async function renderSettings() {
  if (hwDecodeValue === null) {
    const value = await settingOr('hw_decode', '0');
    if (hwDecodeValue === null) hwDecodeValue = value;
  }
  markChoice(els.langOptions, 'data-lang', currentLang());
  renderThemeButtons();
  applyFx();
  renderHwDecode();
  detectAndReportRenderer();
  refreshModelStatus();
  renderDebug();
  if (aiProvider === null) {
    const value = await settingOr('ai_provider', 'auto');
    if (aiProvider === null) aiProvider = value;
  }
  renderAiProvider();
}

function renderHwDecode() {
  renderSwitch(els.toggleHwDecode, hwDecodeValue === '1');
  els.hwDecodeHint.hidden = !hwDecodePending;
  els.btnRestart.disabled = !hwDecodePending;
}

// A stored "coreml" (no button on Linux) runs on the CPU, and shows so.
function renderAiProvider() {
  markChoice(els.aiProviderOptions, 'data-provider', aiProvider === 'coreml' ? 'cpu' : aiProvider);
}

// The grid last rendered, drawn again by its own renderer: the duplicates
// grid keeps its groups, the rejects grid its status line.
function rerenderCurrentGrid() {
  if (currentGrid === els.dupGrid) renderDupGroups();
  else if (currentGrid === els.rejectGrid) renderRejectsList(currentPhotos);
  else renderPhotos(currentPhotos);
}

function onLanguageClick(e) {
  const button = e.target.closest('[data-lang]');
  if (button) setLanguage(button.getAttribute('data-lang'));
}

async function toggleHwDecode() {
  const next = hwDecodeValue === '1' ? '0' : '1';
  try {
    await invoke('set_setting', { key: 'hw_decode', value: next });
  } catch (e) {
    alert(String(e));
    return;
  }
  hwDecodeValue = next;
  hwDecodePending = true;
  renderHwDecode();
}

function restartApp() {
  invoke('restart_app').catch((e) => console.error('restart_app', e));
}

async function clearThumbnailCache() {
  try {
    await invoke('clear_cache');
  } catch (e) {
    alert(String(e));
    return;
  }
  forgetThumbUrls();
  rerenderCurrentGrid();
  els.cacheHint.textContent = t('settings.cacheCleared');
  els.cacheHint.hidden = false;
  clearTimeout(cacheHintTimer);
  cacheHintTimer = setTimeout(() => { els.cacheHint.hidden = true; }, CACHE_HINT_MS);
}

async function onAiProviderClick(e) {
  const button = e.target.closest('[data-provider]');
  if (!button) return;
  const provider = button.getAttribute('data-provider');
  if (provider === aiProvider) return;
  try {
    await invoke('set_ai_provider', { provider });
  } catch (err) {
    alert(String(err));
    return;
  }
  aiProvider = provider;
  renderAiProvider();
  refreshModelStatus();
}

els.langOptions.addEventListener('click', onLanguageClick);
els.toggleHwDecode.addEventListener('click', toggleHwDecode);
els.btnRestart.addEventListener('click', restartApp);
els.btnClearCache.addEventListener('click', clearThumbnailCache);
els.aiProviderOptions.addEventListener('click', onAiProviderClick);


// ==== §19 AI model status and download progress ====
// The model and engine line of Settings with its Retry, and the AI queue's floating badge.
// State: modelBaseText, aiProgress.

let modelBaseText = '…';
let aiProgress = null;
const taggingBadgeTitle = els.taggingBadge.querySelector('.tagging-badge__title');

// x × 100 to the nearest integer, halves upward, without binary noise
// (0.285 gives 29, not 28).
function percent(x) {
  return Math.round(Math.round(x * 1e6) / 1e4);
}

// A failure says so in the page's language and offers Retry; the back end's
// reason goes to the log, never to the page.
function setModelStatus(text, failed = false) {
  modelBaseText = text;
  els.btnModelRetry.hidden = !failed;
  renderModelStatus();
}

function renderModelStatus() {
  let line = modelBaseText;
  if (aiProgress && aiProgress.remaining > 0) {
    line += ' · ' + t('settings.aiProgress', { done: aiProgress.done, remaining: aiProgress.remaining });
  }
  // A download sends an event per chunk; the line changes once per percent.
  if (els.modelStatus.textContent !== line) els.modelStatus.textContent = line;
}

function backendLabel(status) {
  const label = status.slice(status.indexOf(':') + 1).trim().toUpperCase();
  return `${t('settings.modelLocked')} (${label})`;
}

async function refreshModelStatus() {
  let text;
  try {
    text = String(await invoke('get_ai_status'));
  } catch (e) {
    console.error('get_ai_status', e);
    return;
  }
  if (text.startsWith('locked')) setModelStatus(backendLabel(text));
  else if (text.startsWith('degraded: ')) setModelStatus(t('settings.modelError'), true);
  else setModelStatus(text);
}

async function retryModels() {
  els.btnModelRetry.hidden = true;
  try {
    await invoke('retry_models');
  } catch (e) {
    console.error('retry_models', e);
  }
  refreshModelStatus();
}

function onModelDownload(p) {
  if (p.status === 'locked') {
    setModelStatus(t('settings.modelLocked'));
  } else if (p.status === 'downloading') {
    let text = t('settings.modelDownloading') + ' ' + (p.file_name == null ? '' : String(p.file_name));
    if (typeof p.progress === 'number') text += ' ' + percent(p.progress) + '%';
    setModelStatus(text.trim());
  } else if (p.status === 'error') {
    setModelStatus(t('settings.modelError'), true);
  } else if (p.status === 'verifying') {
    setModelStatus(t('settings.modelVerifying'));
  } else {
    setModelStatus('');
  }
}

// The badge's texts in the current language, for the last queue status.
function drawTaggingBadge() {
  if (!aiProgress || aiProgress.remaining <= 0) return;
  const { done, remaining, tagging } = aiProgress;
  taggingBadgeTitle.textContent = t(tagging ? 'tagging.badge' : 'tagging.indexing');
  els.taggingCount.textContent = t(tagging ? 'tagging.remaining' : 'tagging.indexingRemaining', { count: remaining });
  els.taggingFill.style.width = percent(done / (done + remaining)) + '%';
}

function onAiQueueStatus(p) {
  const remaining = Number(p.remaining) || 0;
  const done = Number(p.done) || 0;
  aiProgress = { done, remaining, tagging: p.tagging === true };
  renderModelStatus();
  els.taggingBadge.hidden = remaining <= 0;
  if (remaining > 0) {
    drawTaggingBadge();
    return;
  }
  libraryChanged({ tags: true });
}

els.btnModelRetry.addEventListener('click', retryModels);
listen('model-download', (ev) => onModelDownload((ev && ev.payload) || {}));
listen('ai-queue-status', (ev) => onAiQueueStatus((ev && ev.payload) || {}));


// ==== §20 Debug log panel and the renderer report ====
// The debug switch, the live log tail, AI scores on cards, the graphics renderer line.
// State: debugMode, debugValue, logPollTimer.

// The live debug flag: cards show their AI score while it is on.
let debugMode = false;
let debugValue = null;
let logPollTimer = null;
const LOG_POLL_MS = 1000;
const LOG_LIMIT = 300;
const LOG_BOTTOM_SLACK = 24;

// At start-up, before the first cards are built.
async function loadDebugMode() {
  try {
    debugMode = (await invoke('get_setting', { key: 'debug' })) === '1';
  } catch {
    debugMode = false;
  }
}

async function renderDebug() {
  if (debugValue === null) {
    const value = await settingOr('debug', '0');
    if (debugValue === null) debugValue = value;
  }
  const on = debugValue === '1';
  debugMode = on;
  renderSwitch(els.toggleDebug, on);
  els.debugLog.hidden = !on;
  if (on) startLogPolling();
  else stopLogPolling();
}

function startLogPolling() {
  stopLogPolling();
  pollLogs();
  logPollTimer = setInterval(pollLogs, LOG_POLL_MS);
}

function stopLogPolling() {
  if (logPollTimer !== null) clearInterval(logPollTimer);
  logPollTimer = null;
}

async function pollLogs() {
  const panel = els.debugLog;
  if (debugValue !== '1' || panel.hidden) return;
  let lines;
  try {
    lines = await invoke('get_logs', { limit: LOG_LIMIT });
  } catch (e) {
    return;
  }
  const atBottom = panel.scrollTop + panel.clientHeight >= panel.scrollHeight - LOG_BOTTOM_SLACK;
  panel.textContent = Array.from(lines, String).reverse().join('\n');
  if (atBottom) panel.scrollTop = panel.scrollHeight;
}

async function toggleDebugMode() {
  const next = debugValue === '1' ? '0' : '1';
  try {
    await invoke('set_debug_mode', { enabled: next === '1' });
  } catch (e) {
    alert(String(e));
    return;
  }
  debugValue = next;
  await renderDebug();
  rerenderCurrentGrid();
}

els.toggleDebug.addEventListener('click', toggleDebugMode);

function webglRenderer() {
  try {
    const canvas = document.createElement('canvas');
    const gl = canvas.getContext('webgl') || canvas.getContext('experimental-webgl');
    if (!gl) return null;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const text = info
      ? `${gl.getParameter(info.UNMASKED_VENDOR_WEBGL)} / ${gl.getParameter(info.UNMASKED_RENDERER_WEBGL)}`
      : 'WebGL available';
    // Every render of the view asks again: give the context back at once.
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return text;
  } catch (e) {
    return null;
  }
}

// Renderers that draw on the CPU.
const SOFTWARE_RENDERER = /llvmpipe|softpipe|swiftshader|software rasterizer/i;

// WebGL's name goes to the log only: WebKitGTK masks it. The line shows the
// renderer that the shell finds, which report_renderer answers.
async function detectAndReportRenderer() {
  const webgl = webglRenderer();
  let found = null;
  try {
    found = await invoke('report_renderer', { renderer: webgl === null ? 'unknown' : webgl });
  } catch (e) {
    console.error('report_renderer', e);
  }
  if (typeof found !== 'string' || found === '') {
    els.gpuStatus.textContent = t('settings.gpuUnknown');
    return;
  }
  let text = t('settings.gpu', { renderer: found });
  if (SOFTWARE_RENDERER.test(found)) text += ' ' + t('settings.gpuSoftware');
  els.gpuStatus.textContent = text;
}


// ==== §21 Update banner ====
// A newer published build, offered after start-up and on demand.
// State: updateUrl, updateVersion.

let updateUrl = null;
let updateVersion = '';

// Only an absolute https address is handed to the browser.
function isHttpsUrl(text) {
  try {
    return new URL(text).protocol === 'https:';
  } catch (e) {
    return false;
  }
}

function drawUpdateBanner() {
  els.updateText.textContent = t('update.available', { version: updateVersion });
}

function showUpdateBanner(version, url) {
  updateUrl = url;
  updateVersion = version;
  drawUpdateBanner();
  els.updateBanner.hidden = false;
}

async function checkForUpdates(manual) {
  let info;
  try {
    info = await invoke('check_update');
  } catch (e) {
    if (manual) toast(t('update.offline'));
    return false;
  }
  info = info || {};
  if (info.available === true) {
    showUpdateBanner(info.version == null ? '' : String(info.version), info.url == null ? '' : String(info.url));
  } else if (manual) {
    // Without a remote digest the manifest was never read: no news is not "up to date".
    toast(t(info.remote_sha == null ? 'update.offline' : 'update.upToDate'));
  }
  return true;
}

async function openUpdateDownload() {
  els.updateBanner.hidden = true;
  if (!updateUrl) return;
  if (!isHttpsUrl(updateUrl)) {
    reportJs('update', `download address refused: ${updateUrl}`);
    alert(t('update.unsafeUrl', { url: updateUrl }));
    return;
  }
  try {
    await openUrl(updateUrl);
  } catch (e) {
    alert(String(e));
  }
}

els.btnUpdateDownload.addEventListener('click', openUpdateDownload);

els.btnUpdateLater.addEventListener('click', () => { els.updateBanner.hidden = true; });

els.btnCheckUpdate.addEventListener('click', () => { checkForUpdates(true); });


// ==== §22 First-run tour ====
// The two steps that point a first start at the sidebar toggle and the Folders button.
// State: onboardingActive, onboardingStep.

const ONBOARD_STEPS = [
  { target: '#sidebar-toggle', key: 'onboarding.s1', mode: 'next' },
  { target: '#nav-folders', key: 'onboarding.s2', mode: 'finish' },
];
const ONBOARD_PAD = 4;
const ONBOARD_BUBBLE_W = 340;
const ONBOARD_BUBBLE_H = 130;
const ONBOARD_GAP = 12;
const ONBOARD_EDGE = 8;

let onboardingActive = false;
let onboardingStep = 0;

function onboardingShow() {
  if (onboardingActive) return;
  onboardingActive = true;
  onboardingStep = 0;
  renderOnboarding();
}

function onboardingAdvance() {
  onboardingStep += 1;
  if (onboardingStep >= ONBOARD_STEPS.length) onboardingHide();
  else renderOnboarding();
}

function onboardingHide() {
  onboardingActive = false;
  const root = document.getElementById('onboarding-root');
  if (root) root.remove();
  invoke('set_setting', { key: 'onboarding_done', value: '1' }).catch(() => {});
}

function onboardingButton(classes, text, onClick) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = classes;
  btn.textContent = text;
  btn.addEventListener('click', onClick);
  return btn;
}

function renderOnboarding() {
  const old = document.getElementById('onboarding-root');
  if (old) old.remove();
  const step = ONBOARD_STEPS[onboardingStep];
  const target = document.querySelector(step.target);
  if (!target) return;
  const r = target.getBoundingClientRect();
  const left = r.left - ONBOARD_PAD;
  const top = r.top - ONBOARD_PAD;
  const bottom = r.bottom + ONBOARD_PAD;

  const root = document.createElement('div');
  root.id = 'onboarding-root';
  const box = document.createElement('div');
  box.className = 'onboarding-box';
  box.style.left = `${left}px`;
  box.style.top = `${top}px`;
  box.style.width = `${r.width + 2 * ONBOARD_PAD}px`;
  box.style.height = `${r.height + 2 * ONBOARD_PAD}px`;

  const bubble = document.createElement('div');
  bubble.className = 'onboarding-bubble';
  const text = document.createElement('div');
  text.className = 'onboarding-bubble__text';
  text.textContent = t(step.key);
  const actions = document.createElement('div');
  actions.className = 'onboarding-actions';
  actions.append(
    onboardingButton('btn btn--ghost', t('onboarding.skip'), onboardingHide),
    onboardingButton('btn btn--primary', t(step.mode === 'finish' ? 'onboarding.done' : 'onboarding.next'),
                     onboardingAdvance),
  );
  bubble.append(text, actions);
  bubble.style.left = `${Math.max(ONBOARD_EDGE, Math.min(left, window.innerWidth - ONBOARD_BUBBLE_W))}px`;
  const below = bottom + ONBOARD_GAP;
  bubble.style.top = below + ONBOARD_BUBBLE_H < window.innerHeight
    ? `${below}px`
    : `${Math.max(ONBOARD_EDGE, top - ONBOARD_BUBBLE_H)}px`;

  root.append(box, bubble);
  document.body.append(root);
}


// ==== §23 Window chrome ====
// The title bar, its menus and window buttons, the sidebar's collapse.
// State: winMaximized.

const SIDEBAR_KEY = 'kavo-sidebar';
const GITHUB_URL = 'https://github.com/kavo-photos/kavo';
const SVG_NS = 'http://www.w3.org/2000/svg';

const appWin = typeof appWindow === 'function' ? appWindow() : appWindow;
let winMaximized = false;

// The shell keeps the page covered until asked, once the page is labelled
// in its language and themed and that frame is drawn (the second frame
// after: uncovered sooner, the view showed the last frame it had, of the
// markup); this background is what the view shows before its first frame
// and what covers the window at its next start.
function showWindow() {
  const bg = getComputedStyle(document.body).backgroundColor;
  if (typeof appWin.show !== 'function') return;
  requestAnimationFrame(() => requestAnimationFrame(() => appWin.show(bg).catch(() => {})));
}

const MENUS = [
  { btn: els.btnAppMenu, panel: els.appMenuPanel },
  { btn: els.btnAppMenuView, panel: els.appMenuViewPanel },
  { btn: els.btnAppMenuHelp, panel: els.appMenuHelpPanel },
];

function svgRect(x, y, size) {
  const rect = document.createElementNS(SVG_NS, 'rect');
  for (const [k, v] of Object.entries({ x, y, width: size, height: size, rx: 1.5 })) rect.setAttribute(k, v);
  return rect;
}

// One square outline (maximise) or two overlapping ones (restore).
function drawWinMaxBtn() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'titlebar__svg');
  svg.setAttribute('viewBox', '0 0 11 11');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1');
  if (winMaximized) {
    const back = document.createElementNS(SVG_NS, 'path');
    back.setAttribute('d', 'M3 2.5V1.5a1 1 0 0 1 1-1h5.5a1 1 0 0 1 1 1V7a1 1 0 0 1-1 1h-1');
    svg.append(back, svgRect(0.5, 3, 7.5));
  } else {
    svg.append(svgRect(0.5, 0.5, 10));
  }
  els.btnWinMax.replaceChildren(svg);
  els.btnWinMax.title = t(winMaximized ? 'titlebar.restore' : 'titlebar.maximize');
}

async function updateWinMaxBtn() {
  try {
    winMaximized = (await appWin.isMaximized()) === true;
  } catch {
    return;
  }
  drawWinMaxBtn();
}

function windowOp(op) {
  return () => {
    try {
      appWin[op]().catch((e) => reportJs('titlebar', String(e)));
    } catch (e) {
      reportJs('titlebar', String(e));
    }
  };
}

function applySidebarTexts() {
  const open = els.sidebar.classList.contains('sidebar--open');
  els.sidebarToggle.querySelector('.sidebar__icon').textContent = open ? '\u25C0' : '\u25B6';
  els.sidebarToggle.title = t(open ? 'sidebar.collapse' : 'sidebar.expand');
}

function applySidebar(open) {
  els.sidebar.classList.toggle('sidebar--open', open);
  applySidebarTexts();
  storageSet(SIDEBAR_KEY, open ? '1' : '0');
}

function closeMenus() {
  for (const m of MENUS) m.panel.hidden = true;
}

function markViewMenu() {
  const shown = VIEWS[visibleView()];
  for (const v of Object.values(VIEWS)) {
    if (v.menu) v.menu.classList.toggle('titlebar__menu-item--active', v === shown);
  }
}

els.btnWinMin.addEventListener('click', windowOp('minimize'));
els.btnWinMax.addEventListener('click', windowOp('toggleMaximize'));
els.btnWinClose.addEventListener('click', windowOp('close'));
updateWinMaxBtn();
try {
  Promise.resolve(appWin.onResized(() => updateWinMaxBtn())).catch(() => {});
} catch {
  // no resize notification: the button keeps its icon
}

function toggleMenu(e, m) {
  e.stopPropagation();
  const open = m.panel.hidden;
  closeMenus();
  m.panel.hidden = !open;
  if (m.btn === els.btnAppMenuView) markViewMenu();
}

function closeMenusOutside(e) {
  for (const m of MENUS) {
    if (!m.panel.hidden && !m.panel.contains(e.target) && !m.btn.contains(e.target)) m.panel.hidden = true;
  }
}

for (const m of MENUS) m.btn.addEventListener('click', (e) => toggleMenu(e, m));

document.addEventListener('click', closeMenusOutside);

// The menus act behind an open layer, so they are locked with the rest of the
// page; the window buttons and the drag area stay live.
const titlebarMenu = document.querySelector('.titlebar__menu');
watchModalLayers((open) => {
  if (open) closeMenus();
  titlebarMenu.inert = open;
});

function runMenuAction(action) {
  closeMenus();
  action();
}

function menuItem(el, action) {
  el.addEventListener('click', () => runMenuAction(action));
}

function openProjectPage() {
  try {
    openUrl(GITHUB_URL).catch((e) => reportJs('menu', String(e)));
  } catch (e) {
    reportJs('menu', String(e));
  }
}

function toggleSidebar() {
  applySidebar(!els.sidebar.classList.contains('sidebar--open'));
}

menuItem(els.appMenuImport, () => importFolderFlow());
menuItem(els.appMenuQuit, windowOp('close'));
menuItem(els.appMenuViewGallery, showPhotosView);
menuItem(els.appMenuViewRejects, showRejectsView);
menuItem(els.appMenuViewDups, showDuplicatesView);
menuItem(els.appMenuGithub, openProjectPage);

els.sidebarToggle.addEventListener('click', toggleSidebar);
applySidebar(storageGet(SIDEBAR_KEY, '1') !== '0');


// ==== §24 Batch actions and the rate picker ====
// Labelling, rating, clearing, exporting and deleting the selection in one action.
// State: none.

function selectedRecords(ids) {
  const sent = new Set(ids);
  return currentPhotos.filter((p) => sent.has(p.id));
}

function pulseDot(dot) {
  dot.classList.remove('color-dot--pulse');
  void dot.offsetWidth;
  dot.classList.add('color-dot--pulse');
  setTimeout(() => dot.classList.remove('color-dot--pulse'), 350);
}

async function batchToggleColor(color, dot) {
  const ids = await settledSelectedIds();
  if (!ids.length) return;
  let has;
  try {
    has = await invoke('toggle_color_tag', { fileIds: ids, color });
  } catch (e) {
    alert(String(e));
    return;
  }
  for (const p of selectedRecords(ids)) {
    const colors = Array.isArray(p.colors) ? p.colors : [];
    const i = colors.indexOf(color);
    if (has && i < 0) colors.push(color);
    if (!has && i >= 0) colors.splice(i, 1);
    p.colors = colors;
  }
  refreshCurrentView();
  pulseDot(dot);
}

function renderSelectionDots() {
  els.selectionColorDots.replaceChildren();
  for (const label of COLOR_ORDER) {
    const dot = document.createElement('button');
    dot.type = 'button';
    dot.className = 'color-dot color-dot--sel';
    styleColorDot(dot, label);
    dot.addEventListener('click', () => batchToggleColor(label, dot));
    els.selectionColorDots.appendChild(dot);
  }
}

function renderRatePicker() {
  els.ratePicker.replaceChildren();
  for (let n = 1; n <= 5; n++) {
    const star = document.createElement('button');
    star.type = 'button';
    star.className = 'rate-picker__star';
    star.textContent = '★';
    star.title = t('card.rating.star', { n });
    star.addEventListener('click', () => rateSelection(n));
    els.ratePicker.appendChild(star);
  }
}

function openRatePicker() {
  if (!visibleSelectedIds().length) return;
  setSelectionBarVisible(false);
  renderRatePicker();
  els.rateOverlay.hidden = false;
}

function closeRatePicker() {
  els.rateOverlay.hidden = true;
  setSelectionBarVisible(true);
}

async function rateSelection(n) {
  closeRatePicker();
  const ids = await settledSelectedIds();
  if (!ids.length) return;
  try {
    await invoke('set_rating_files', { fileIds: ids, rating: n });
  } catch (e) {
    alert(String(e));
    return;
  }
  showSelectionHint(t('photos.rated', { count: ids.length, rating: n }));
  for (const p of selectedRecords(ids)) p.rating = n;
  refreshCurrentView();
}

async function clearSelectionTags() {
  const ids = await settledSelectedIds();
  if (!ids.length) return;
  confirmDialog(t('photos.deleteTagsConfirm', { count: ids.length }), async () => {
    try {
      await invoke('clear_tags_from_files', { fileIds: ids, keepColors: true });
    } catch (e) {
      alert(String(e));
      return;
    }
    showSelectionHint(t('photos.tagsDeleted', { count: ids.length }));
    // Colour labels are not tags: they stay.
    for (const p of selectedRecords(ids)) p.tags = [];
    refreshCurrentView();
  });
}

async function exportSelection() {
  const ids = await settledSelectedIds();
  if (!ids.length) return;
  let chosen;
  try {
    chosen = await hostBridge.openDialog({ directory: true, multiple: false });
  } catch (e) {
    alert(String(e));
    return;
  }
  const dest = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!dest) return;
  let result;
  try {
    result = await invoke('export_files', { fileIds: ids, destDir: dest });
  } catch (e) {
    alert(String(e));
    return;
  }
  if (result.failed > 0) {
    showSelectionHint(t('photos.exportPartial', {
      copied: result.copied, count: ids.length, failed: result.failed, error: result.error,
    }), FAILURE_HINT_MS);
    return;
  }
  showSelectionHint(t('photos.exported', { count: result.copied }));
}

// After a failed delete some files may be gone: every grid that can show
// them is reloaded once, one after another.
async function reloadAfterDelete(view) {
  await reloadRejectsView();
  await reloadPhotosView();
  if (view === 'duplicates') await loadDuplicates();
}

async function deleteSelection() {
  const ids = await settledSelectedIds();
  if (!ids.length) return;
  confirmDialog(t('photos.deleteConfirm', { count: ids.length }), async () => {
    const view = visibleView();
    let failure = null;
    let result = null;
    try {
      result = await invoke('delete_files', { fileIds: ids });
    } catch (e) {
      failure = String(e);
    }
    if (failure === null) {
      // The deleted files leave every grid now; nothing else changed, so no
      // reload is needed (the watcher's rescan reloads the views once). The
      // files the back end could not remove keep their cards and selection.
      const kept = new Set(result.kept);
      const gone = ids.filter((id) => !kept.has(id));
      deselect(gone);
      forgetPhotos(gone);
      forgetRejects(gone);
      forgetDuplicates(gone);
      updateSelectionBar();
      if (kept.size) {
        showSelectionHint(t('photos.deletePartial', {
          deleted: gone.length, count: ids.length, failed: kept.size, error: result.error,
        }), FAILURE_HINT_MS);
      } else {
        showSelectionHint(t('photos.deleted', { count: ids.length }));
      }
      return;
    }
    // Some files may be gone already: reload, so that no card of a deleted
    // file stays, and drop the ids the library lost.
    alert(failure);
    await reloadAfterDelete(view);
    const listed = shownGridIds();
    deselect(ids.filter((id) => !listed.has(id)));
    updateSelectionBar();
  });
}

els.btnSelectionRate.addEventListener('click', openRatePicker);
els.rateCancel.addEventListener('click', closeRatePicker);
els.rateOverlay.addEventListener('click', (e) => {
  if (e.target === els.rateOverlay) closeRatePicker();
});
els.btnSelectionClearTags.addEventListener('click', clearSelectionTags);
els.btnSelectionExport.addEventListener('click', exportSelection);
els.btnSelectionDelete.addEventListener('click', deleteSelection);
renderSelectionDots();


// ==== §25 Start ====
// Every section has defined its state: the page starts.
// State: none.

startUp();

