// The page: one module of plain functions and page-level state, in sections
// that follow the page's own order, from the element registry to the batch
// actions. The start-up sequence is called at the very end, once every
// section has defined its state.
import {
  t, applyStaticI18n, initI18n, setLanguage, onLanguageChange, currentLang, SUPPORTED, DEFAULT_LANG,
} from './i18n.js';

const { invoke, listen, assetUrl, openDialog, appWindow, openUrl } = window.hostBridge;

// Reports reach the back-end log before anything else of the page runs.
window.addEventListener('error', onWindowError);
window.addEventListener('unhandledrejection', onUnhandledRejection);

// Element registry: els, every element of the page by the camel case of its id

function camelCase(id) {
  return id.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase());
}

const els = {};
for (const el of document.querySelectorAll('[id]')) els[camelCase(el.id)] = el;
els.taggingBadgeTitle = document.querySelector('#tagging-badge .tagging-badge__title');

// The web view's own context menu never opens.
document.addEventListener('contextmenu', (e) => e.preventDefault());

// Views and navigation: sidebar indicator, icon bars, render-state retargeting, theme and effect switches

const THEME_KEY = 'kavo-theme';
const FX_ANIM_KEY = 'kavo-fx-anim';
const FX_SHADOW_KEY = 'kavo-fx-shadow';
const FX_GLASS_KEY = 'kavo-fx-glass';

// name -> section, lit sidebar entry, lit icon-bar button, grid (grid family only)
const VIEWS = {
  photos: { section: els.viewPhotos, nav: els.navPhotos, iconBtn: els.btnGalleryView, grid: els.photoGrid },
  rejects: { section: els.viewRejects, nav: els.navPhotos, iconBtn: els.btnRejectsView, grid: els.rejectGrid },
  duplicates: { section: els.viewDuplicates, nav: els.navPhotos, iconBtn: els.btnDupView, grid: els.dupGrid },
  folders: { section: els.viewFolders, nav: els.navFolders, iconBtn: null, grid: null },
  tags: { section: els.viewTags, nav: els.navTags, iconBtn: null, grid: null },
  settings: { section: els.viewSettings, nav: els.navSettings, iconBtn: null, grid: null },
};
const SIDEBAR_NAV = [els.navPhotos, els.navFolders, els.navTags, els.navSettings];
const ICONBAR_VIEW_BTNS = [els.btnGalleryView, els.btnRejectsView, els.btnDupView];

let lastGridView = 'photos';
// Each grid's own list and rendered count while it is not the current one.
const gridLists = new Map();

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
  return name === 'photos' || name === 'rejects' || name === 'duplicates';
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

function switchView(name) {
  const target = VIEWS[name];
  if (!target) return;
  const before = visibleView();
  for (const v of Object.values(VIEWS)) v.section.classList.toggle('view--hidden', v !== target);
  for (const btn of SIDEBAR_NAV) btn.classList.toggle('sidebar__btn--active', btn === target.nav);
  for (const btn of ICONBAR_VIEW_BTNS) btn.classList.toggle('iconbar__btn--scoped', btn === target.iconBtn);
  const grid = isGridView(name);
  els.iconbar.classList.toggle('iconbar--hidden', !grid);
  if (!grid) {
    els.sidePanel.classList.remove('sidepanel--open');
    els.panelResizer.classList.remove('panel-resizer--on');
    if (sidePanelBtn) sidePanelBtn.classList.remove('iconbar__btn--active');
    els.btnPanelEraser.classList.remove('iconbar__btn--active');
    sidePanelBtn = null;
    sideMode = null;
  }
  if (target.grid) setCurrentGrid(target.grid);
  if ((name === 'photos' && lastGridView === 'rejects') || (name === 'rejects' && lastGridView === 'photos')) {
    clearSharedFilters();
  }
  if (name === 'photos' || name === 'rejects') lastGridView = name;
  if (isGridView(before) && before !== name && selectMode) setSelectMode(false);
  requestAnimationFrame(() => {
    if (name === 'photos' || name === 'rejects') fillGridIfNeeded();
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

function clearSharedFilters() {
  activeColorFilters.clear();
  activeLensFilters.clear();
  focalMin = null;
  focalMax = null;
  activeRatings.clear();
  els.ratingPanel.hidden = true;
  els.filterFocalMin.value = '';
  els.filterFocalMax.value = '';
  renderFilterDots();
  renderRatingButtons();
  updateFilterButton();
}

function searchInputsEmpty() {
  return !els.searchInput.value.trim() && !els.semanticSearchInput.value.trim();
}

function cameraClick() {
  const view = visibleView();
  if (view === 'photos') {
    if (searchInputsEmpty()) loadPhotos();
  } else if (view === 'rejects') {
    loadRejects();
  } else if (view === 'duplicates') {
    loadDuplicates();
  } else {
    switchView('photos');
    loadPhotos();
  }
}

function showPhotosView() {
  switchView('photos');
  if (searchInputsEmpty()) loadPhotos();
}

function showRejectsView() {
  switchView('rejects');
  loadRejects();
  renderRejectConds();
  ensureRejectAnalysis();
}

function showDuplicatesView() {
  switchView('duplicates');
  loadDuplicates();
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

els.navPhotos.addEventListener('click', cameraClick);
els.navFolders.addEventListener('click', () => {
  switchView('folders');
  loadFolders();
});
els.navTags.addEventListener('click', () => {
  switchView('tags');
  renderTags();
});
els.navSettings.addEventListener('click', () => {
  switchView('settings');
  renderSettings();
});
els.btnGalleryView.addEventListener('click', showPhotosView);
els.btnRejectsView.addEventListener('click', showRejectsView);
els.btnDupView.addEventListener('click', showDuplicatesView);

els.themeOptions.addEventListener('click', (e) => {
  const btn = e.target.closest('[data-theme]');
  if (!btn || !els.themeOptions.contains(btn)) return;
  applyTheme(btn.dataset.theme);
  storageSet(THEME_KEY, btn.dataset.theme);
  renderThemeButtons();
});

for (const fx of FX_SWITCHES) {
  fx.btn.addEventListener('click', () => {
    storageSet(fx.key, storageGet(fx.key, '1') === '1' ? '0' : '1');
    applyFx();
  });
}

// Start-up and error reporting: reportJs, the global handlers, the start-up sequence and its timers

const FIRST_FILL_MS = 300;
const SECOND_FILL_MS = 1500;
const FILL_WATCHDOG_MS = 500;
const FILL_WATCHDOG_RUNS = 12;
const ONBOARDING_DELAY_MS = 900;
const UPDATE_CHECK_MS = 2000;
const UPDATE_RETRY_MS = 30000;
const REJECT_WARMUP_MS = 5000;

// The live debug flag: cards show their AI score while it is on.
let debugMode = false;

// Fire and forget: a report that fails is dropped, never reported again.
function reportJs(kind, message) {
  try {
    invoke('report_js_event', { kind, message: String(message).slice(0, 500) }).catch(() => {});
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
  try {
    await initI18n();
  } catch (e) {
    console.error(e);
  }
  applyStaticI18n();
  applyStateTexts();
  initTheme();
  applyFx();
  try {
    debugMode = (await invoke('get_setting', { key: 'debug' })) === '1';
  } catch {
    debugMode = false;
  }
  loadPhotos();
  loadFolders();
  setTimeout(fillGridIfNeeded, FIRST_FILL_MS);
  setTimeout(fillGridIfNeeded, SECOND_FILL_MS);
  startFillWatchdog();
  snapSidebarIndicator();
  els.btnGalleryView.classList.add('iconbar__btn--scoped');
  detectAndReportRenderer();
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

// Localisation: static texts from the catalogue, the language switch and its redraw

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

onLanguageChange(() => {
  applyStaticI18n();
  applyStateTexts();
  initTheme();
  requestAnimationFrame(updateSidebarIndicator);
  switch (visibleView()) {
    case 'photos':
      renderPhotos(currentPhotos);
      break;
    case 'folders':
      if (folderCache) renderFolders(folderCache);
      break;
    case 'tags':
      renderTags();
      break;
    case 'rejects':
      renderPhotos(currentPhotos);
      renderRejectConds();
      break;
    case 'duplicates':
      renderDupGroups();
      break;
    case 'settings':
      renderSettings();
      break;
    default:
      break;
  }
});

// Photo grid: render state, chunked rendering, viewport and scroll fills, the Photos view

const CHUNK_APPEND = 100;
let currentGrid = els.photoGrid;
let currentScroll = els.viewPhotos;
let currentPhotos = [];
let renderedCount = 0;
function loadPhotos() {}
function renderPhotos() {}
function fillGridIfNeeded() {}
let allPhotos = [];
function paintGrid() {}

// Thumbnail loading: the queue, at most four calls in flight, the address cache

const thumbObserver = { observe() {} };
function setThumb() {}
function pumpThumbs() {}
function resetGridThumbs() {}


// Photo card: building, stars, in-place refresh


// Preview, context menu, toasts and the confirmation dialog

const preview = { open() {} };
function confirmDialog() {}


// Multi-select: select mode, rubber band, Ctrl+A, the Escape chain, selection bars

let selectMode = false;
function setSelectMode() {}
const selectedIds = new Set();
function toggleSelect() {}

// Colour labels, ratings and the colour, lens, focal-length and rating filters

const COLOR_ORDER = ['red', 'orange', 'yellow', 'green', 'blue', 'purple', 'reject'];
const activeColorFilters = new Set();
const activeLensFilters = new Set();
let focalMin = null;
let focalMax = null;
const activeRatings = new Set();
function renderFilterDots() {}
function renderRatingButtons() {}
function updateFilterButton() {}
let lensCache = null;
function applyFilters(photos) { return photos; }
function positionPanel() {}

// Side panel: folder tree scope, tag, colour and eraser tools, the divider

let sideMode = null;
let sidePanelBtn = null;
let folderScope = null;
function markTreeDirty() {}
function syncTreeIcon() {}

// Tag editing: the tag dialog and the tag picker


// Tags view and AI tagging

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
  check.addEventListener('change', () => {
    if (check.checked) selectedTagIds.add(tag.id);
    else selectedTagIds.delete(tag.id);
  });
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
    renderTags();
    if (visibleView() === 'photos') loadPhotos();
  });
}

tagEls.add.addEventListener('click', addCustomTag);
tagEls.input.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') tagEls.add.click();
});
els.btnRunTagging.addEventListener('click', runAiTagging);
els.btnClearTags.addEventListener('click', clearAllTags);


// Folders view, import and rescan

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
  remove.addEventListener('click', (e) => {
    e.stopPropagation();
    removeFolder(folder.id);
  });
  row.append(text, remove);
  row.addEventListener('click', () => {
    switchView('photos');
    loadPhotos(folder.id, { scrollTop: 0 });
  });
  return row;
}

// What a scan does to the page's caches: lens names and the folder tree may
// have changed, and new files need their reject metrics.
function dropLibraryCaches() {
  lensCache = null;
  rejectAnalysisTriggered = false;
  markFoldersDirty();
  markTreeDirty();
}

// The Photos grid, then the Rejects grid, one after the other so that neither
// paints into the other's grid; a query in a search box is run again.
async function reloadLibraryViews() {
  await reloadPhotosView();
  await reloadRejectsView();
}

async function removeFolder(id) {
  try {
    await invoke('remove_folder', { id });
  } catch (e) {
    console.error('remove_folder failed:', e);
    alert(failureText(e));
    return;
  }
  if (folderScope && folderScope.rootId === id) {
    folderScope = null;
    syncTreeIcon();
  }
  // The back end drops the removed folder's queued AI work without an event.
  els.taggingBadge.hidden = true;
  dropLibraryCaches();
  loadFolders();
  reloadLibraryViews();
}

async function importFolderFlow() {
  try {
    let path = await window.hostBridge.openDialog({ directory: true, multiple: false });
    if (Array.isArray(path)) path = path[0];
    if (!path) return;
    await invoke('add_folder', { path });
    dropLibraryCaches();
    await loadFolders();
    await reloadLibraryViews();
  } catch (e) {
    console.error('import failed:', e);
    alert(failureText(e));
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

async function onScanComplete() {
  dropLibraryCaches();
  await reloadLibraryViews();
  loadFolders();
  if (visibleView() === 'duplicates') loadDuplicates();
}

els.btnAddFolder.addEventListener('click', importFolderFlow);
els.btnRefresh.addEventListener('click', refreshFolders);
listen('scan-complete', onScanComplete);


// Search: name search, semantic and tag search

const SEARCH_DEBOUNCE_MS = 500;
let searchTimer = null;
// Runs are numbered; an answer of a run that a newer run has overtaken is dropped.
let searchSeq = 0;

function scheduleSearch() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    runSearch();
  }, SEARCH_DEBOUNCE_MS);
}

function inFolderScope(list) {
  const records = Array.isArray(list) ? list : [];
  if (!folderScope || !folderScope.path) return records;
  const prefix = `${folderScope.path}/`;
  return records.filter((p) => typeof p.path === 'string' && p.path.startsWith(prefix));
}

// opts.keepScroll: a re-run after a library change keeps the scroll position.
async function runSearch(opts = {}) {
  const seq = ++searchSeq;
  const query = els.semanticSearchInput.value.trim();
  const nameQuery = els.searchInput.value.trim();
  const mode = els.searchMode.value;
  const paintOpts = opts.keepScroll ? {} : { scrollTop: 0 };
  if (query) {
    let result;
    try {
      result = await invoke('search', { query, mode });
    } catch (e) {
      if (seq !== searchSeq) return;
      console.error('search failed:', e);
      paintGrid(els.photoGrid, [], { scrollTop: 0 });
      let key = 'search.tag.error';
      if (mode === 'semantic') key = failureText(e).includes('not ready') ? 'search.semantic.unavailable' : 'search.semantic.error';
      els.photoStatus.textContent = t(key);
      return;
    }
    if (seq !== searchSeq) return;
    allPhotos = inFolderScope(result);
    paintGrid(els.photoGrid, applyFilters(allPhotos), paintOpts);
    requestAnimationFrame(fillGridIfNeeded);
    return;
  }
  if (!nameQuery) {
    await loadPhotos();
    return;
  }
  let result;
  try {
    result = await invoke('search_files', { query: nameQuery });
  } catch (e) {
    console.error('search_files failed:', e);
    return;
  }
  if (seq !== searchSeq) return;
  allPhotos = inFolderScope(result);
  paintGrid(els.photoGrid, applyFilters(allPhotos), paintOpts);
  requestAnimationFrame(fillGridIfNeeded);
}

// A reload of the Photos view after a library change: the search that the
// boxes describe, else the library (or the folder scope).
async function reloadPhotosView() {
  if (!searchInputsEmpty()) await runSearch({ keepScroll: true });
  else await loadPhotos();
}

// Back in the Photos view without a reload (a query is shown): the switch may
// have cleared the shared filters, so the shown list is drawn again under them.
function redrawShownSearch() {
  // After the control's own handler, which may be registered later.
  setTimeout(() => {
    if (visibleView() === 'photos' && !searchInputsEmpty()) renderPhotos(applyFilters(allPhotos));
  }, 0);
}

els.searchInput.addEventListener('input', scheduleSearch);
els.semanticSearchInput.addEventListener('input', scheduleSearch);
els.searchMode.addEventListener('change', scheduleSearch);
els.btnGalleryView.addEventListener('click', redrawShownSearch);
els.appMenuViewGallery.addEventListener('click', redrawShownSearch);


// Rejects view and the reject analysis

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
let rejectSearchSeq = 0;
// The number of photos of the last paint, for the status line after a failed analysis.
let rejectShownCount = 0;

function applyRejectConds(photos) {
  if (!activeRejectConds.size) return photos;
  const has = (key) => activeRejectConds.has(key);
  return photos.filter((p) =>
    (has('over') && p.overexposed === 1) ||
    (has('under') && p.underexposed === 1) ||
    (has('eyes') && p.eyes_closed === 1) ||
    (has('rejected') && Array.isArray(p.colors) && p.colors.includes('reject')));
}

function renderRejectStatus(n) {
  els.rejectStatus.textContent = t('photos.status.count', { count: n });
}

function renderRejectsList(shown) {
  paintGrid(els.rejectGrid, shown);
  rejectShownCount = shown.length;
  renderRejectStatus(shown.length);
}

function showRejects(list) {
  allRejects = Array.isArray(list) ? list : [];
  renderRejectsList(applyRejectConds(applyFilters(allRejects)));
  requestAnimationFrame(fillGridIfNeeded);
}

async function loadRejects() {
  let list;
  try {
    list = await invoke('get_photos', { folderId: null });
  } catch (e) {
    console.error('get_photos failed:', e);
    return;
  }
  showRejects(list);
}

async function runRejectSearch() {
  const seq = ++rejectSearchSeq;
  const query = els.rejectSearchInput.value.trim();
  if (!query) {
    await loadRejects();
    return;
  }
  let result;
  try {
    result = await invoke('search', { query, mode: 'semantic' });
  } catch (e) {
    if (seq !== rejectSearchSeq) return;
    console.error('rejects search failed:', e);
    renderRejectsList([]);
    els.rejectStatus.textContent = t('search.semantic.error');
    return;
  }
  if (seq !== rejectSearchSeq) return;
  showRejects(result);
}

// A reload after a library change: the query of the search box, else the library.
async function reloadRejectsView() {
  if (els.rejectSearchInput.value.trim()) await runRejectSearch();
  else await loadRejects();
}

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
    box.addEventListener('change', () => {
      if (box.checked) activeRejectConds.add(cond.key);
      else activeRejectConds.delete(cond.key);
      renderRejectConds();
      updateRejectCondButton();
      loadRejects();
    });
    const label = document.createElement('span');
    label.textContent = t(cond.label);
    item.append(box, label);
    els.rejectCondItems.append(item);
  }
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
      renderRejectStatus(rejectShownCount);
    }
  }
}

function onRejectProgress(payload) {
  const done = Number(payload && payload.done) || 0;
  const total = Number(payload && payload.total) || 0;
  if (total <= 0) return;
  els.rejectStatus.textContent = t('rejects.analyzing', { done, total });
  els.rejectCount.textContent = `${done}/${total}`;
  els.rejectFill.style.width = `${Math.round((done / total) * 100)}%`;
  els.rejectBadge.hidden = false;
}

function onRejectComplete() {
  els.rejectBadge.hidden = true;
  renderRejectStatus(0);
  loadRejects();
}

els.rejectSearchInput.addEventListener('input', () => {
  clearTimeout(rejectSearchTimer);
  rejectSearchTimer = setTimeout(() => {
    rejectSearchTimer = null;
    runRejectSearch();
  }, SEARCH_DEBOUNCE_MS);
});
els.btnRejectCond.addEventListener('click', (e) => {
  e.stopPropagation();
  if (els.rejectCondPanel.hidden) positionPanel(els.rejectCondPanel, els.btnRejectCond);
  else els.rejectCondPanel.hidden = true;
});
els.btnRejectCondClear.addEventListener('click', () => {
  activeRejectConds.clear();
  renderRejectConds();
  updateRejectCondButton();
  loadRejects();
});
document.addEventListener('click', (e) => {
  if (els.rejectCondPanel.hidden) return;
  if (els.rejectCondPanel.contains(e.target) || els.btnRejectCond.contains(e.target)) return;
  els.rejectCondPanel.hidden = true;
});
listen('reject-analysis-progress', (ev) => onRejectProgress(ev && ev.payload));
listen('reject-analysis-complete', onRejectComplete);
renderRejectConds();
updateRejectCondButton();


// Duplicates view

let dupGroups = [];
// Analyses are numbered; the answer of one that a newer analysis has overtaken is dropped.
let dupSeq = 0;

async function loadDuplicates() {
  const seq = ++dupSeq;
  els.dupStatus.textContent = t('duplicates.analyzing');
  const scope = folderScope ? { folder_id: folderScope.rootId, path: folderScope.path } : null;
  let groups;
  try {
    groups = await invoke('find_duplicates', { scope });
  } catch (e) {
    if (seq !== dupSeq) return;
    console.error('find_duplicates failed:', e);
    els.dupStatus.textContent = t('duplicates.error');
    return;
  }
  if (seq !== dupSeq) return;
  dupGroups = Array.isArray(groups) ? groups : [];
  renderDupGroups();
}

function renderDupGroups() {
  const shownGroups = [];
  for (const group of dupGroups) {
    const kept = group.filter((p) => applyFilters([p]).length === 1);
    if (kept.length) shownGroups.push(kept);
  }
  const members = shownGroups.flat();
  // The grid's own list is the members shown; another current grid keeps its own.
  const previous = currentGrid;
  setCurrentGrid(els.dupGrid);
  try {
    resetGridThumbs(els.dupGrid);
    els.dupGrid.replaceChildren();
    for (const group of shownGroups) {
      const row = document.createElement('div');
      row.className = 'dup-group';
      for (const p of group) row.append(buildDupCard(p));
      els.dupGrid.append(row);
    }
    currentPhotos = members;
    renderedCount = members.length;
  } finally {
    setCurrentGrid(previous);
  }
  els.dupStatus.textContent = shownGroups.length
    ? t('duplicates.summary', { count: shownGroups.length })
    : t('duplicates.none');
  els.dupStatusbar.textContent = t('photos.status.count', { count: members.length });
  pumpThumbs();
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
  thumbObserver.observe(thumb);
  card.addEventListener('click', () => {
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
  });
  return card;
}


// Settings view

function renderSettings() {}

// AI model status and download progress


// Debug log panel and the renderer report

function detectAndReportRenderer() {
  invoke('report_renderer', { renderer: navigator.userAgent }).catch((e) => console.error(e));
}

// Update banner

async function checkForUpdates() { return true; }

// First-run tour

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

// Window chrome: title bar, menus, window buttons, sidebar collapse

const SIDEBAR_KEY = 'kavo-sidebar';
const GITHUB_URL = 'https://github.com/kavo-photos/kavo';
const SVG_NS = 'http://www.w3.org/2000/svg';

const appWin = typeof appWindow === 'function' ? appWindow() : appWindow;
let winMaximized = false;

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
  const view = visibleView();
  els.appMenuViewGallery.classList.toggle('titlebar__menu-item--active', view === 'photos');
  els.appMenuViewRejects.classList.toggle('titlebar__menu-item--active', view === 'rejects');
  els.appMenuViewDups.classList.toggle('titlebar__menu-item--active', view === 'duplicates');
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

for (const m of MENUS) {
  m.btn.addEventListener('click', (e) => {
    e.stopPropagation();
    const open = m.panel.hidden;
    closeMenus();
    m.panel.hidden = !open;
    if (m.btn === els.btnAppMenuView) markViewMenu();
  });
}

document.addEventListener('click', (e) => {
  for (const m of MENUS) {
    if (!m.panel.hidden && !m.panel.contains(e.target) && !m.btn.contains(e.target)) m.panel.hidden = true;
  }
});

function menuItem(el, action) {
  el.addEventListener('click', () => {
    closeMenus();
    action();
  });
}

menuItem(els.appMenuImport, () => importFolderFlow());
menuItem(els.appMenuQuit, windowOp('close'));
menuItem(els.appMenuViewGallery, showPhotosView);
menuItem(els.appMenuViewRejects, showRejectsView);
menuItem(els.appMenuViewDups, showDuplicatesView);
menuItem(els.appMenuGithub, () => {
  try {
    openUrl(GITHUB_URL).catch((e) => reportJs('menu', String(e)));
  } catch (e) {
    reportJs('menu', String(e));
  }
});

els.sidebarToggle.addEventListener('click', () => applySidebar(!els.sidebar.classList.contains('sidebar--open')));
applySidebar(storageGet(SIDEBAR_KEY, '1') !== '0');

// Batch actions and the rate picker


// Start

startUp();
