/*
 * Lets an ordinary browser run the embedded page over HTTP, with a script that imitates the web
 * view's message handler. add_front_end_routes registers two handlers: POST /bridge answers the
 * page's operations without a desktop, and a catch-all GET returns assets, putting the bridge
 * scripts into HTML on the way. Both check first that the request is addressed to this host and
 * port and, if it names an origin, that the origin is this host too.
 */
#include "front_end.h"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/assets/assets.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "shell/bridge_ops.h"

namespace kavo::host {
namespace {

// Stands in for window.webkit.messageHandlers.kavo: commands go to
// POST /invoke/<name>, the other operations to POST /bridge, and the event
// stream of GET /events is handed to the bridge's dispatcher. Asset URLs
// become /asset/<path> on this host.
const char* kEmulation = R"JS(
(function () {
  'use strict';
  if (window.webkit && window.webkit.messageHandlers) return;
  Object.defineProperty(window, '__kavoAssetBase', { value: location.origin + '/asset/' });
  async function postMessage(body) {
    var msg = JSON.parse(body);
    if (msg.op === 'invoke') {
      var r = await fetch('/invoke/' + encodeURIComponent(msg.cmd), {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: typeof msg.args === 'string' ? msg.args : '',
      });
      var j = await r.json();
      return JSON.stringify(r.ok ? { ok: true, value: j } : { ok: false, error: j.error });
    }
    var b = await fetch('/bridge', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body,
    });
    return await b.text();
  }
  window.webkit = { messageHandlers: { kavo: { postMessage: postMessage } } };
  (async function events() {
    var res = await fetch('/events');
    var reader = res.body.getReader();
    var decoder = new TextDecoder();
    var buf = '';
    for (;;) {
      var chunk = await reader.read();
      if (chunk.done) return;
      buf += decoder.decode(chunk.value, { stream: true });
      var end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        var record = buf.slice(0, end);
        buf = buf.slice(end + 2);
        var name = null, data = [];
        record.split('\n').forEach(function (line) {
          if (line.indexOf('event: ') === 0) name = line.slice(7);
          else if (line.indexOf('data: ') === 0) data.push(line.slice(6));
        });
        if (name && window.__kavoDispatch) window.__kavoDispatch(name, JSON.parse(data.join('\n')));
      }
    }
  })().catch(function (e) { console.error('event stream', e); });
})();
)JS";

// Both scripts run before anything of the page, as the web view's
// document-start injection does.
std::string with_bridge(const std::string& html) {
  // The emulation goes first, so that window.webkit exists by the time the bridge script runs.
  std::string scripts = std::string("<script>") + kEmulation + "</script><script>" +
                        std::string(shell::bridge_script()) + "</script>";
  auto head = html.find("<head>");
  if (head == std::string::npos) return scripts + html;
  // Six is the length of "<head>": in "<html><head><title>" the tag is found at 6 and the scripts
  // go in at 12, before the title. A page without exactly that tag gets them in front of
  // everything.
  return html.substr(0, head + 6) + scripts + html.substr(head + 6);
}

// The host has no window and no desktop: window operations answer as for a
// window that is never maximised, the dialog as cancelled; the grants and
// the address rules are the desktop's.
std::string bridge_reply(const std::string& body) {
  auto parsed = base::parse_request(body);
  if (!parsed) return shell::reply_error("malformed bridge message: " + parsed.error());
  Json msg = std::move(*parsed);
  // The order of the tests matters: the value must be known to be an object holding "op" before it
  // is indexed by that key.
  if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string())
    return shell::reply_error("malformed bridge message");
  std::string op = msg["op"];
  // Even a granted "invoke" is refused here, because the emulation sends commands to
  // /invoke/<name> instead.
  if (!shell::operation_granted(op) || op == "invoke") return shell::reply_error(op + " not allowed");
  if (op == "window.is_maximized") return shell::reply_value(false);
  if (op == "dialog.message") {
    base::log_info("kavo", "alert: {}", msg.value("text", std::string()));
    return shell::reply_value(nullptr);
  }
  if (op == "shell.open") {
    std::string url = msg.value("url", std::string());
    if (!shell::url_scheme_allowed(url))
      return shell::reply_error("only http, https, mailto and tel addresses can be opened");
    // The address is only logged; the reply is the same null that the remaining granted operations
    // get.
    base::log_info("kavo", "open url: {}", url);
  }
  return shell::reply_value(nullptr);
}

// The file of the embedded table's `path` as it is now in `dir`.
std::optional<shell::Asset> read_from_dir(const std::string& dir, const std::string& path) {
  // Only a path listed exactly in the embedded table is read, so a file newly added to the
  // directory is not served until the table has it too.
  bool known = false;
  for (const auto& e : shell::embedded_assets()) known = known || e.path == path;
  if (!known) return std::nullopt;
  std::ifstream in(dir + path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return shell::Asset{bytes.str(), shell::asset_content_type_for(path)};
}

bool one_of(const std::string& value, const std::string& a, const std::string& b) { return value == a || value == b; }

}  // namespace

std::optional<std::string> foreign_host(const httplib::Request& req, int port) {
  const std::string at = ":" + std::to_string(port);
  const std::string host = req.get_header_value("Host");
  if (!one_of(host, "127.0.0.1" + at, "localhost" + at)) return "not this host: " + host;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (!one_of(origin, "http://127.0.0.1" + at, "http://localhost" + at)) return "another origin: " + origin;
  }
  return std::nullopt;
}

std::optional<std::string> foreign_request(const httplib::Request& req, int port) {
  if (auto why = foreign_host(req, port)) return why;
  const std::string type = req.get_header_value("Content-Type");
  const std::string json = "application/json";
  // The type must end right after the name or continue with a semicolon: "application/json;
  // charset=utf-8" passes, "application/jsonp" does not.
  if (type.compare(0, json.size(), json) != 0 || (type.size() > json.size() && type[json.size()] != ';'))
    return "the body is not declared JSON";
  return std::nullopt;
}

// The handlers run long after this call returns, so they capture the port and the directory by
// value.
void add_front_end_routes(httplib::Server& server, int port, const std::optional<std::string>& ui_dir) {
  server.Post("/bridge", [port](const httplib::Request& req, httplib::Response& res) {
    if (auto why = foreign_request(req, port)) {
      res.status = 403;
      res.set_content(shell::reply_error("refused: " + *why), "application/json");
      return;
    }
    res.set_content(bridge_reply(req.body), "application/json");
  });
  // httplib tries handlers in the order they were registered and this pattern matches every path,
  // so more specific GET routes such as /events have to be added before this call.
  server.Get(R"(/(.*))", [ui_dir, port](const httplib::Request& req, httplib::Response& res) {
    if (foreign_host(req, port)) {
      res.status = 403;
      return;
    }
    std::string path = req.path == "/" ? "/index.html" : req.path;
    // With a directory given, the file is read anew for each request, so an edit shows on the next
    // reload.
    auto asset = ui_dir ? read_from_dir(*ui_dir, path) : shell::find_asset(path);
    if (!asset) {
      res.status = 404;
      return;
    }
    // The type must equal "text/html" exactly; with a charset appended, the page would go out
    // without the bridge scripts.
    if (asset->content_type == "text/html") asset->bytes = with_bridge(asset->bytes);
    res.set_content(asset->bytes, asset->content_type);
  });
}

}  // namespace kavo::host
