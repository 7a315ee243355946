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
function setCurrentGrid() {}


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

const CHUNK_APPEND = 100;
const CARD_W = 180;
const GRID_GAP = 12;
const GRID_SIDES = 32;

let currentGrid = els.photoGrid;
let currentScroll = els.viewPhotos;
let currentPhotos = [];
let renderedCount = 0;
let allPhotos = [];
let fillScheduled = false;
// Bumped by every Photos reload; an answer whose number is no longer the
// latest is dropped, so an older reload never paints over a newer one.
let photosLoadSeq = 0;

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

function renderPhotos(photos, opts = {}) {
  const target = typeof opts.scrollTop === 'number' ? opts.scrollTop : currentScroll.scrollTop;
  resetGridThumbs(currentGrid);
  currentPhotos = photos;
  renderedCount = 0;
  currentGrid.replaceChildren();
  if (!photos.length) {
    const filtered = hasActiveFilters()
      || (isViewShown(els.viewRejects) && activeRejectConds.size > 0);
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = t(filtered ? 'photos.filterEmpty' : 'photos.empty');
    currentGrid.append(empty);
    if (currentGrid === els.photoGrid) els.photoStatus.textContent = t('photos.status.count', { count: 0 });
    return;
  }
  renderChunk(cardsPerRow() * 5);
  currentScroll.scrollTop = target;
  if (target > 0) {
    for (let i = 0; i < 20 && currentScroll.scrollTop + 1 < target && renderedCount < currentPhotos.length; i++) {
      scrollToViewport();
      currentScroll.scrollTop = target;
    }
  }
  queueFirstScreenful(target);
  pumpThumbs();
}

function renderChunk(limit = CHUNK_APPEND) {
  const total = currentPhotos.length;
  if (renderedCount >= total) return;
  const end = Math.min(renderedCount + limit, total);
  const chunk = document.createDocumentFragment();
  for (let i = renderedCount; i < end; i++) {
    const card = buildCard(currentPhotos[i]);
    card.style.setProperty('--i', String(i - renderedCount));
    chunk.append(card);
  }
  currentGrid.append(chunk);
  renderedCount = end;
  if (currentGrid === els.photoGrid) {
    els.photoStatus.textContent = renderedCount < total
      ? t('photos.status.partial', { shown: renderedCount, total })
      : t('photos.status.count', { count: total });
  }
}

function fillGridIfNeeded() {
  if (!isViewShown(els.viewPhotos) && !isViewShown(els.viewRejects)) return;
  const view = currentScroll;
  // No layout yet: measuring would count every card as needed.
  if (view.clientHeight === 0) {
    if (renderedCount < currentPhotos.length) requestAnimationFrame(fillGridIfNeeded);
    return;
  }
  let chunks = 0;
  while (renderedCount < currentPhotos.length && view.scrollHeight <= view.clientHeight + 300) {
    renderChunk(CHUNK_APPEND);
    if (++chunks === 3) {
      requestAnimationFrame(fillGridIfNeeded);
      return;
    }
  }
}

function scrollToViewport() {
  const view = currentScroll;
  let chunks = 0;
  while (renderedCount < currentPhotos.length
         && view.scrollHeight < view.scrollTop + 2 * view.clientHeight + 600) {
    renderChunk(CHUNK_APPEND);
    if (++chunks === 2) {
      scheduleScrollFill();
      return;
    }
  }
}

function scheduleScrollFill() {
  if (fillScheduled) return;
  fillScheduled = true;
  requestAnimationFrame(() => {
    fillScheduled = false;
    scrollToViewport();
  });
}

function onGridScroll() {
  if (renderedCount >= currentPhotos.length) return;
  const view = currentScroll;
  if (view.scrollTop + 2 * view.clientHeight + 600 > view.scrollHeight) scheduleScrollFill();
}

els.viewPhotos.addEventListener('scroll', onGridScroll, { passive: true });
els.viewRejects.addEventListener('scroll', onGridScroll, { passive: true });
window.addEventListener('resize', () => requestAnimationFrame(fillGridIfNeeded));

async function loadPhotos(folderId = null, opts = {}) {
  const seq = ++photosLoadSeq;
  const scope = folderScope;
  let list;
  try {
    list = await invoke('get_photos', { folderId: scope ? scope.rootId : folderId });
  } catch (e) {
    console.error('get_photos failed:', e);
    return;
  }
  if (seq !== photosLoadSeq) return;
  if (scope && scope.path) {
    const prefix = scope.path + '/';
    list = list.filter((p) => p.path.startsWith(prefix));
  }
  allPhotos = list;
  paintGrid(els.photoGrid, applyFilters(list), opts);
  requestAnimationFrame(fillGridIfNeeded);
}


// Thumbnail loading: the queue, at most four calls in flight, the address cache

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

const thumbObserver = new IntersectionObserver((entries) => {
  for (let i = entries.length - 1; i >= 0; i--) {
    const entry = entries[i];
    if (!entry.isIntersecting) continue;
    const area = entry.target;
    if (area._img && area._photo) setThumb(area._img, area._photo);
  }
}, { root: null, rootMargin: '300px' });

function enqueueThumb(img, photo) {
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
    if (!img._initial && at > 0) {
      thumbQueue.splice(at, 1);
      thumbQueue.unshift(entry);
    }
    return false;
  }
  if (img._initial) return false;
  thumbQueue.unshift({ photo, imgs: [img] });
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

// Before a grid is emptied: its cards leave the observer and the queue.
function resetGridThumbs(grid) {
  for (const area of grid.querySelectorAll('.card__thumb')) thumbObserver.unobserve(area);
  if (!thumbQueue.length) return;
  thumbQueue = thumbQueue.filter((entry) => {
    entry.imgs = entry.imgs.filter((img) => !grid.contains(img));
    return entry.imgs.length > 0;
  });
}

// Queues the rendered cards bottom-up, so the first card is served first;
// after a deep scroll restore only the cards around the restored offset.
function queueFirstScreenful(target) {
  const view = currentScroll;
  const height = view.clientHeight;
  const windowed = target - height > 0;
  const viewTop = windowed ? view.getBoundingClientRect().top - view.scrollTop : 0;
  const cards = currentGrid.children;
  for (let i = cards.length - 1; i >= 0; i--) {
    const card = cards[i];
    const img = card._img;
    const photo = card._photo;
    if (!img || !photo) continue;
    if (windowed) {
      const rect = card.getBoundingClientRect();
      const top = rect.top - viewTop;
      if (top + rect.height < target - height || top > target + 2 * height) continue;
    }
    try {
      enqueueThumb(img, photo);
      img._initial = true;
    } catch (e) {
      reportJs('enqueue', String(e));
    }
  }
}

listen('scan-complete', () => dropFailedThumbs());


// Photo card: building, stars, in-place refresh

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
  img.decoding = 'async';
  img.draggable = false;
  img.addEventListener('error', () => {
    if (img.getAttribute('src')) showPlaceholder(img, p);
  });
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
  stars.addEventListener('click', (e) => {
    e.stopPropagation();
    const star = e.target.closest('.card__star');
    if (star) setPhotoRating(p, Number(star.dataset.n));
  });
  stars.addEventListener('mouseover', (e) => {
    const star = e.target.closest('.card__star');
    if (!star) return;
    const n = Number(star.dataset.n);
    for (const s of stars.children) s.classList.toggle('card__star--hover', Number(s.dataset.n) <= n);
  });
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
  edit.addEventListener('click', (e) => {
    e.stopPropagation();
    openEditDialog(p);
  });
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
    dot.title = t('colors.' + color);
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


// Preview, context menu, toasts and the confirmation dialog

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
          thumbSrcCache.set(key, url);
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
      // not for a file that is gone: get_thumbnail rejects only then.
      invoke('get_thumbnail', { path: photo.path }).then(() => {}, () => {
        if (live()) this.showError();
      });
    };
    full.onload = () => {
      if (!live()) return;
      if (!(full.naturalWidth > 0 && full.naturalHeight > 0)) return failed();
      this.thumbShown = false;
      this.img.src = full.src;
      this.img.hidden = false;
      this.addMeta(t('preview.resolution', { width: full.naturalWidth, height: full.naturalHeight }),
        'preview__line preview__res');
    };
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

function showContextMenu(x, y, photo) {
  hideContextMenu();
  const menu = makeEl('div', 'ctx-menu');
  const item = (key, run) => {
    const btn = makeEl('button', 'ctx-menu__item', t(key));
    btn.type = 'button';
    btn.addEventListener('click', (e) => {
      e.stopPropagation();
      hideContextMenu();
      run();
    });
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

window.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  const card = e.target instanceof Element ? e.target.closest('.card') : null;
  if (card && card._photo) showContextMenu(e.clientX, e.clientY, card._photo);
  else hideContextMenu();
});
window.addEventListener('click', hideContextMenu);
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

els.confirmOk.addEventListener('click', () => {
  const action = confirmCallback;
  closeConfirmDialog();
  if (action) action();
});
els.confirmCancel.addEventListener('click', () => closeConfirmDialog());
els.confirmOverlay.addEventListener('click', (e) => {
  if (e.target === els.confirmOverlay) closeConfirmDialog();
});

// Escape closes the context menu and, outside select mode (whose own Escape
// chain closes the preview), the preview.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  hideContextMenu();
  if (!selectMode && preview.isOpen()) preview.close();
});


// Multi-select: select mode, rubber band, Ctrl+A, the Escape chain, selection bars
let selectMode = false;
const selectedIds = new Set();
function toggleSelect() {}
function setSelectionBarVisible() {}


// Colour labels, ratings and the colour, lens, focal-length and rating filters
const COLOR_HEX = { red: '#ff3b30', orange: '#ff9500', yellow: '#ffcc00', green: '#34c759', blue: '#0a84ff', purple: '#af52de' };
const activeRatings = new Set();
function applyFilters(photos) { return photos; }
function hasActiveFilters() { return false; }
function refreshCurrentView() {}


// Side panel: folder tree scope, tag, colour and eraser tools, the divider
let sideMode = null;
let sideTag = null;
let sideColor = null;
let folderScope = null;
function applyEraser() {}
function applySideTag() {}
function applySideColor() {}


// Tag editing: the tag dialog and the tag picker
function openEditDialog() {}


// Tags view and AI tagging


// Folders view, import and rescan


// Search: name search, semantic and tag search


// Rejects view and the reject analysis
const activeRejectConds = new Set();


// Duplicates view


// Settings view


// AI model status and download progress


// Debug log panel and the renderer report
let debugMode = false;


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
