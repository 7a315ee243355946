// The least page: the product name, the window buttons and one command
// round trip to the back end.
import { t, setLanguage } from './i18n.js';

const { invoke, listen, appWindow } = window.hostBridge;
const win = appWindow;

const els = {
  status: document.getElementById('status'),
  logs: document.getElementById('logs'),
  btnWinMin: document.getElementById('btn-win-min'),
  btnWinMax: document.getElementById('btn-win-max'),
  btnWinClose: document.getElementById('btn-win-close'),
};

function reportJs(kind, message) {
  invoke('report_js_event', { kind, message: String(message).slice(0, 500) }).catch(() => {});
}

els.btnWinMin.addEventListener('click', () => win.minimize().catch((e) => reportJs('titlebar', String(e))));
els.btnWinMax.addEventListener('click', () => win.toggleMaximize().catch((e) => reportJs('titlebar', String(e))));
els.btnWinClose.addEventListener('click', () => win.close().catch((e) => reportJs('titlebar', String(e))));

window.addEventListener('error', (e) => reportJs('error', e.message));
window.addEventListener('unhandledrejection', (e) => reportJs('rejection', String(e.reason)));

listen('scan-complete', () => {});

async function start() {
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

start();
