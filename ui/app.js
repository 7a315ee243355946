// The page: one module of plain functions and page-level state, in sections
// that follow the page's own order, from the element registry to the batch
// actions. The start-up sequence is called at the very end, once every
// section has defined its state.
import { t, setLanguage } from './i18n.js';

const { invoke, listen, appWindow } = window.hostBridge;

// Element registry: els, every element of the page by the camel case of its id

const els = {
  status: document.getElementById('status'),
  logs: document.getElementById('logs'),
  btnWinMin: document.getElementById('btn-win-min'),
  btnWinMax: document.getElementById('btn-win-max'),
  btnWinClose: document.getElementById('btn-win-close'),
};

// Views and navigation: sidebar indicator, icon bars, render-state retargeting, theme and effect switches


// Start-up and error reporting: reportJs, the global handlers, the start-up sequence and its timers

function reportJs(kind, message) {
  invoke('report_js_event', { kind, message: String(message).slice(0, 500) }).catch(() => {});
}

window.addEventListener('error', (e) => reportJs('error', e.message));
window.addEventListener('unhandledrejection', (e) => reportJs('rejection', String(e.reason)));

async function startUp() {
  els.status.textContent = t('status.loading');
  try {
    const lang = await invoke('get_setting', { key: 'language' });
    setLanguage(lang === 'zh-CN' ? 'zh-CN' : 'en-US');
    document.title = t('app.title');
    await invoke('report_renderer', { renderer: navigator.userAgent });
    const lines = await invoke('get_logs', { limit: 20 });
    els.status.textContent = t('status.ready');
    els.logs.textContent = lines.join('\n');
  } catch (e) {
    els.status.textContent = String(e);
    reportJs('start', String(e));
  }
}

// Localisation: static texts from the catalogue, the language switch and its redraw


// Photo grid: render state, chunked rendering, viewport and scroll fills, the Photos view


// Thumbnail loading: the queue, at most four calls in flight, the address cache


// Photo card: building, stars, in-place refresh


// Preview, context menu, toasts and the confirmation dialog


// Multi-select: select mode, rubber band, Ctrl+A, the Escape chain, selection bars


// Colour labels, ratings and the colour, lens, focal-length and rating filters


// Side panel: folder tree scope, tag, colour and eraser tools, the divider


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
  if (visibleView() === 'photos' && !searchInputsEmpty()) renderPhotos(applyFilters(allPhotos));
}

els.searchInput.addEventListener('input', scheduleSearch);
els.semanticSearchInput.addEventListener('input', scheduleSearch);
els.searchMode.addEventListener('change', scheduleSearch);
els.btnGalleryView.addEventListener('click', redrawShownSearch);
els.appMenuViewPhotos.addEventListener('click', redrawShownSearch);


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


// AI model status and download progress


// Debug log panel and the renderer report


// Update banner


// First-run tour


// Window chrome: title bar, menus, window buttons, sidebar collapse

els.btnWinMin.addEventListener('click', () => appWindow.minimize().catch((e) => reportJs('titlebar', String(e))));
els.btnWinMax.addEventListener('click', () => appWindow.toggleMaximize().catch((e) => reportJs('titlebar', String(e))));
els.btnWinClose.addEventListener('click', () => appWindow.close().catch((e) => reportJs('titlebar', String(e))));

// Batch actions and the rate picker


// Start

listen('scan-complete', () => {});
startUp();
