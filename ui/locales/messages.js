// Both message tables, so every text is present when the modules load.
export const messages = {
  'en-US': {
    'app.title': 'KAVO - AI Local Photo Manager',
    'status.loading': 'Connecting to the library…',
    'status.ready': 'Connected. Recent log lines:',
  },
  'zh-CN': {
    'app.title': 'KAVO - AI 本地照片管理',
    'status.loading': '正在连接图库…',
    'status.ready': '已连接。最近的日志：',
  },
};
