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


// Folders view, import and rescan


// Search: name search, semantic and tag search


// Rejects view and the reject analysis


// Duplicates view


// Settings view

let hwDecodeValue = null;
let hwDecodePending = false;
let aiProvider = null;
let cacheHintTimer = null;
const CACHE_HINT_MS = 3000;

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

function renderAiProvider() {
  markChoice(els.aiProviderOptions, 'data-provider', aiProvider);
}

// The grid last rendered, drawn again by its own renderer: the duplicates
// grid keeps its groups, the rejects grid its status line.
function rerenderCurrentGrid() {
  if (currentGrid === els.dupGrid) renderDupGroups();
  else if (currentGrid === els.rejectGrid) renderRejectsList(currentPhotos);
  else renderPhotos(currentPhotos);
}

els.langOptions.addEventListener('click', (e) => {
  const button = e.target.closest('[data-lang]');
  if (button) setLanguage(button.getAttribute('data-lang'));
});

els.toggleHwDecode.addEventListener('click', async () => {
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
});

els.btnRestart.addEventListener('click', () => {
  invoke('restart_app').catch((e) => console.error('restart_app', e));
});

els.btnClearCache.addEventListener('click', async () => {
  try {
    await invoke('clear_cache');
  } catch (e) {
    alert(String(e));
    return;
  }
  thumbSrcCache.clear();
  rerenderCurrentGrid();
  els.cacheHint.textContent = t('settings.cacheCleared');
  els.cacheHint.hidden = false;
  clearTimeout(cacheHintTimer);
  cacheHintTimer = setTimeout(() => { els.cacheHint.hidden = true; }, CACHE_HINT_MS);
});

els.aiProviderOptions.addEventListener('click', async (e) => {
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
});


// AI model status and download progress

let modelBaseText = '…';
let aiProgress = null;
const taggingBadgeTitle = els.taggingBadge.querySelector('.tagging-badge__title');

// x × 100 to the nearest integer, halves upward, without binary noise
// (0.285 gives 29, not 28).
function percent(x) {
  return Math.round(Math.round(x * 1e6) / 1e4);
}

function setModelStatus(text) {
  modelBaseText = text;
  renderModelStatus();
}

function renderModelStatus() {
  let line = modelBaseText;
  if (aiProgress && aiProgress.remaining > 0) {
    line += ' · ' + t('settings.aiProgress', { done: aiProgress.done, remaining: aiProgress.remaining });
  }
  els.modelStatus.textContent = line;
}

function backendLabel(status) {
  const label = status.slice(status.indexOf(':') + 1).trim().toUpperCase();
  return `${t('settings.modelLocked')} (${label})`;
}

function modelStatusText(status) {
  const text = String(status);
  if (text.startsWith('locked')) return backendLabel(text);
  if (text.startsWith('degraded')) return text.replace('degraded: ', t('settings.modelError') + ' — ');
  return text;
}

async function refreshModelStatus() {
  try {
    setModelStatus(modelStatusText(await invoke('get_ai_status')));
  } catch (e) {
    console.error('get_ai_status', e);
  }
}

function onModelDownload(p) {
  if (p.status === 'locked') {
    setModelStatus(t('settings.modelLocked'));
  } else if (p.status === 'downloading') {
    let text = t('settings.modelDownloading') + ' ' + (p.file_name == null ? '' : String(p.file_name));
    if (typeof p.progress === 'number') text += ' ' + percent(p.progress) + '%';
    setModelStatus(text.trim());
  } else {
    setModelStatus(String(p.message || p.status || ''));
  }
}

function onAiQueueStatus(p) {
  const remaining = Number(p.remaining) || 0;
  const done = Number(p.done) || 0;
  aiProgress = { done, remaining, tagging: p.tagging === true };
  renderModelStatus();
  els.taggingBadge.hidden = remaining <= 0;
  if (remaining > 0) {
    const tagging = aiProgress.tagging;
    taggingBadgeTitle.textContent = t(tagging ? 'tagging.badge' : 'tagging.indexing');
    els.taggingCount.textContent = t(tagging ? 'tagging.remaining' : 'tagging.indexingRemaining', { count: remaining });
    els.taggingFill.style.width = percent(done / (done + remaining)) + '%';
    return;
  }
  renderTags();
  const photosShown = !els.viewPhotos.classList.contains('view--hidden');
  if (photosShown && !els.searchInput.value.trim() && !els.semanticSearchInput.value.trim()) loadPhotos();
}

listen('model-download', (ev) => onModelDownload((ev && ev.payload) || {}));
listen('ai-queue-status', (ev) => onAiQueueStatus((ev && ev.payload) || {}));


// Debug log panel and the renderer report

let debugValue = null;
let debugMode = false;
let logPollTimer = null;
const LOG_POLL_MS = 1000;
const LOG_LIMIT = 300;
const LOG_BOTTOM_SLACK = 24;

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

els.toggleDebug.addEventListener('click', async () => {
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
});

function webglRenderer() {
  try {
    const canvas = document.createElement('canvas');
    const gl = canvas.getContext('webgl') || canvas.getContext('experimental-webgl');
    if (!gl) return null;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    if (!info) return 'WebGL available';
    return `${gl.getParameter(info.UNMASKED_VENDOR_WEBGL)} / ${gl.getParameter(info.UNMASKED_RENDERER_WEBGL)}`;
  } catch (e) {
    return null;
  }
}

async function detectAndReportRenderer() {
  const renderer = webglRenderer();
  if (renderer === null) {
    els.gpuStatus.textContent = t('settings.gpuUnknown');
  } else {
    let text = t('settings.gpu', { renderer });
    if (renderer.toLowerCase().includes('swiftshader')) text += ' ' + t('settings.gpuSoftware');
    els.gpuStatus.textContent = text;
  }
  try {
    await invoke('report_renderer', { renderer: renderer === null ? 'unknown' : renderer });
  } catch (e) {
    console.error('report_renderer', e);
  }
}


// Update banner

let updateUrl = null;

// Only an absolute https address is handed to the browser.
function isHttpsUrl(text) {
  try {
    return new URL(text).protocol === 'https:';
  } catch (e) {
    return false;
  }
}

function showUpdateBanner(version, url) {
  updateUrl = url;
  els.updateText.textContent = t('update.available', { version });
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

els.btnUpdateDownload.addEventListener('click', async () => {
  els.updateBanner.hidden = true;
  if (!updateUrl) return;
  if (!isHttpsUrl(updateUrl)) {
    reportJs('update', `download address refused: ${updateUrl}`);
    alert(t('update.badUrl', { url: updateUrl }));
    return;
  }
  try {
    await window.hostBridge.openUrl(updateUrl);
  } catch (e) {
    alert(String(e));
  }
});

els.btnUpdateLater.addEventListener('click', () => { els.updateBanner.hidden = true; });

els.btnCheckUpdate.addEventListener('click', () => { checkForUpdates(true); });


// First-run tour


// Window chrome: title bar, menus, window buttons, sidebar collapse

els.btnWinMin.addEventListener('click', () => appWindow.minimize().catch((e) => reportJs('titlebar', String(e))));
els.btnWinMax.addEventListener('click', () => appWindow.toggleMaximize().catch((e) => reportJs('titlebar', String(e))));
els.btnWinClose.addEventListener('click', () => appWindow.close().catch((e) => reportJs('titlebar', String(e))));

// Batch actions and the rate picker


// Start

listen('scan-complete', () => {});
startUp();
