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
