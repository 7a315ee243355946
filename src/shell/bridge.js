// The host bridge: injected by the shell into the app's own pages before any
// of their scripts run. Every call goes to the native side as one JSON
// message on window.webkit.messageHandlers.kavo and comes back as one JSON
// reply {"ok": true, "value": ...} or {"ok": false, "error": "text"}; a long
// one comes in parts (takeParts).
(function () {
  'use strict';
  if (window.hostBridge) return;

  // The test host serves assets from its own origin and says so first.
  var ASSET_BASE = window.__kavoAssetBase || 'kavo-asset://localhost/';
  var RESIZE_EVENT = 'kavo://resize';

  function transport() {
    var mh = window.webkit && window.webkit.messageHandlers;
    return mh && mh.kavo;
  }

  // A rejection always carries the bare error text, never an Error object.
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function call(op, fields) {
    var msg = { op: op };
    if (fields) {
      for (var k in fields) {
        if (Object.prototype.hasOwnProperty.call(fields, k)) msg[k] = fields[k];
      }
    }
    var t = transport();
    if (!t) return Promise.reject('host bridge unavailable');
    var body;
    try {
      body = JSON.stringify(msg);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return Promise.resolve(t.postMessage(body)).then(
      function (reply) {
        var r = typeof reply === 'string' ? JSON.parse(reply) : reply;
        if (r && r.ok && typeof r.parts === 'number') return takeParts(t, r.id, r.parts).then(decode);
        return decode(r);
      },
      function (e) {
        throw errorText(e);
      });
  }

  function decode(r) {
    if (r && r.ok) return r.value === undefined ? null : r.value;
    throw (r && typeof r.error === 'string') ? r.error : 'bridge call failed';
  }

  // A long reply comes in parts, asked for one after another so that the
  // native side hands over one part per turn of its main loop; joined, they
  // are the reply's JSON text.
  function takeParts(t, id, count) {
    var parts = [];
    function next() {
      if (parts.length === count) return JSON.parse(parts.join(''));
      var ask = JSON.stringify({ op: 'reply.part', id: id, index: parts.length });
      return Promise.resolve(t.postMessage(ask)).then(function (part) {
        if (typeof part !== 'string' || part.charAt(0) !== '+') {
          throw typeof part === 'string' ? part.slice(1) : 'bridge call failed';
        }
        parts.push(part.slice(1));
        return next();
      });
    }
    return next();
  }

  // Event name -> list of handlers; the shell calls dispatch for each emission.
  var listeners = Object.create(null);

  function addListener(name, handler) {
    var list = listeners[name] || (listeners[name] = []);
    list.push(handler);
    return function unlisten() {
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function dispatch(name, payload) {
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (h) {
      try {
        h({ event: name, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, '__kavoDispatch', { value: dispatch });

  var win = {
    show: function (background) { return call('window.show', { background: String(background || '') }); },
    minimize: function () { return call('window.minimize'); },
    toggleMaximize: function () { return call('window.toggle_maximize'); },
    close: function () { return call('window.close'); },
    isMaximized: function () { return call('window.is_maximized'); },
    onResized: function (handler) {
      return Promise.resolve(addListener(RESIZE_EVENT, function (ev) { handler(ev); }));
    },
  };
  // The page may take the handle as a value or ask for it: both give `win`.
  var appWindow = function () { return appWindow; };
  for (var name in win) appWindow[name] = win[name];

  var bridge = {
    invoke: function (cmd, args) {
      // As text: the native side hands it to the back end unparsed.
      var text;
      try {
        text = JSON.stringify(args == null ? {} : args);
      } catch (e) {
        return Promise.reject(errorText(e));
      }
      return call('invoke', { cmd: String(cmd), args: text });
    },
    listen: function (event, handler) {
      return Promise.resolve(addListener(String(event), handler));
    },
    assetUrl: function (path) {
      if (typeof path !== 'string' || path.charAt(0) !== '/') {
        throw new TypeError('assetUrl needs an absolute path');
      }
      return ASSET_BASE + encodeURIComponent(path);
    },
    openDialog: function (options) {
      var o = options || {};
      return call('dialog.open', {
        directory: !!o.directory,
        multiple: !!o.multiple,
        title: typeof o.title === 'string' ? o.title : '',
      });
    },
    appWindow: appWindow,
    openUrl: function (url) { return call('shell.open', { url: String(url) }); },
  };
  Object.freeze(win);
  Object.freeze(bridge);
  Object.defineProperty(window, 'hostBridge', { value: bridge, enumerable: true });

  // alert shows a native message box and returns at once.
  window.alert = function (message) {
    call('dialog.message', { text: message === undefined ? '' : String(message) })
      .catch(function () {});
  };

  // The drag region: a primary press on the element itself moves the
  // window; a double press toggles maximise.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!t || t.nodeType !== 1 || !t.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) {
      call('window.internal_toggle_maximize').catch(function () {});
    } else if (e.detail === 1) {
      call('window.start_dragging').catch(function () {});
    }
  }, true);
})();
