// Drives the real shell, web view and bridge script with a scripted back end:
// the embedded page loads, a script run in it exercises every bridge path,
// then foreign pages test the guard and the origin checks. Run under
// xvfb-run; exits 0 when every check passed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/logbuf.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kavo::Json;

namespace {

// Runs as the body of an async function whose parameters are allowed, outside, link and bigUnits.
// A check that does not hold pushes a message to r and the script goes on, so one run reports all
// such failures; "[]" means everything held. An exception that is not caught ends the script and
// reaches on_page_checks as a "JS error" text.
const char* kPageChecks = R"JS(
const r = [];
const ok = (c, m) => { if (!c) r.push(m); };
const b = window.hostBridge;
ok(b && typeof b.invoke === 'function' && typeof b.assetUrl === 'function', 'bridge missing');
ok(JSON.stringify(await b.invoke('echo', {a: 1, s: 'x"y'})) === '{"a":1,"s":"x\\"y"}', 'echo');
ok((await b.invoke('echo')) !== undefined, 'echo without args');
try { await b.invoke('fail'); r.push('fail resolved'); }
catch (e) { ok(e === 'boom: bare text', 'rejection text: ' + String(e)); }
try { await b.invoke('missing'); r.push('missing resolved'); }
catch (e) { ok(e === 'unknown command: missing', 'unknown command: ' + String(e)); }
ok((await b.invoke('later')) === 42, 'async answer');
const got = new Promise((res) => b.listen('test-event', (ev) => res(ev.payload)));
await b.invoke('emit_me');
const payload = await got;
ok(payload.text === '</script>\u2028"\'\\', 'event payload: ' + JSON.stringify(payload));
const raw = JSON.parse(await window.webkit.messageHandlers.kavo.postMessage(
    JSON.stringify({op: 'window.set_title', title: 'x'})));
ok(raw.ok === false && raw.error === 'window.set_title not allowed', 'grant: ' + JSON.stringify(raw));
const deepArgs = '{"op":"invoke","cmd":"echo","args":' + '['.repeat(1000000) + ']'.repeat(1000000) + '}';
const deep = JSON.parse(await window.webkit.messageHandlers.kavo.postMessage(deepArgs));
ok(deep.ok === false && deep.error === 'malformed bridge message: JSON nested deeper than 128 levels',
   'deep message: ' + JSON.stringify(deep));
for (const u of ['file:///etc/passwd', 'javascript:alert(1)', 'ftp://example.com/', 'relative']) {
  try { await b.openUrl(u); r.push('opened ' + u); }
  catch (e) { ok(typeof e === 'string' && e.length > 0, 'openUrl rejection for ' + u); }
}
// A long reply comes whole, in parts cut between characters; a part the
// page asks for that is not held is refused.
const unit = 'a\u00e9\u56fe\u{1f600}';
const big = await b.invoke('big');
await b.invoke('big_done');
ok(typeof big === 'string' && big.length === unit.length * bigUnits && big === unit.repeat(bigUnits),
   'long reply: ' + (typeof big === 'string' ? big.length + ' units' : typeof big));
const stray = await window.webkit.messageHandlers.kavo.postMessage(
    JSON.stringify({op: 'reply.part', id: 999999, index: 0}));
ok(stray === '!the reply is no longer held', 'stray part: ' + String(stray).slice(0, 80));
const t0 = Date.now();
ok(alert('a message box') === undefined && Date.now() - t0 < 1000, 'alert returns at once');
ok((await b.appWindow.isMaximized()) === false, 'isMaximized');
ok(b.appWindow() === b.appWindow, 'appWindow handle');
const res = await fetch('kavo://localhost/app.js');
ok(res.headers.get('content-type') === 'text/javascript', 'app.js type ' + res.headers.get('content-type'));
ok((await fetch('kavo://localhost/index.html')).headers.get('content-type') === 'text/html', 'html type');
try { const m = await fetch('kavo://localhost/missing.js'); ok(!m.ok, 'missing file served'); } catch (e) {}
const a = await fetch(b.assetUrl(allowed));
ok(a.ok && (await a.text()) === 'hello', 'asset in scope');
for (const p of [outside, link]) {
  try { const o = await fetch(b.assetUrl(p)); ok(!o.ok, 'served ' + p); } catch (e) {}
}
let threw = false;
try { b.assetUrl('relative/path'); } catch (e) { threw = true; }
ok(threw, 'assetUrl of a relative path');
return JSON.stringify(r);
)JS";

// The long reply: this many times a 1-, 2-, 3- and 4-byte character, as a
// JSON string of 40 MB (a library of some 100,000 photos answers that much).
constexpr int kBigUnits = 4'000'000;

// The longest the main loop went without running a 5 ms timer, while on.
struct LoopWatch {
  // Times are in microseconds, as g_get_monotonic_time gives them.
  gint64 last = 0;
  gint64 longest = 0;
  bool on = false;
  // Sets last to now, so that time before the start does not count as part of the first gap.
  void start() {
    last = g_get_monotonic_time();
    longest = 0;
    on = true;
  }
};

// A blocked main loop cannot run this timer, so the gap between two ticks shows how long it was
// held: ticks at 5, 10 and 130 ms give a longest gap of 120 ms.
gboolean on_tick(gpointer data) {
  auto* w = static_cast<LoopWatch*>(data);
  const gint64 now = g_get_monotonic_time();
  if (w->on) w->longest = std::max(w->longest, now - w->last);
  // Kept up to date while the watch is off as well.
  w->last = now;
  return G_SOURCE_CONTINUE;
}

// The state shared by the load handler, the script callbacks, the dispatch function and the
// timers. It lives in main() and is passed around as a bare pointer, so it has to outlast the main
// loop.
struct Harness {
  kavo::shell::DesktopShell* shell = nullptr;
  // Which step on_load expects next. 0 is the first load of the index page; 1 to 4 lead through
  // the foreign page, the error page, the second foreign page and its checks; 10 and 11 belong to
  // --failed-load, 20 to --storage and 30 to --idle. It is set before the next load or script
  // starts, so that a repeated load event does not start a step twice.
  int phase = 0;
  bool error_page_committed = false;
  bool failed_load_mode = false;  // --failed-load
  bool idle_mode = false;         // --idle
  // The script context of the late call's message (--idle), when it was
  // torn down, and when the call's answer was handed to the shell.
  JSCContext* late_context = nullptr;
  gint64 late_context_gone = 0;
  // Atomic because a worker thread writes it and the main loop reads it.
  std::atomic<gint64> late_answered{0};
  std::string storage_mode;       // --storage write|read DIR
  std::vector<std::string> failures;
  LoopWatch loop;
  gint64 big_asked = 0;  // when the page asked for the long reply
  std::string allowed, outside, link;
  fs::path allowed_dir;

  void fail(const std::string& m) { failures.push_back(m); }
  // Ends the main loop; main() then turns the list of failures into the exit code.
  void finish() {
    for (const auto& f : failures) std::fprintf(stderr, "FAIL: %s\n", f.c_str());
    std::fprintf(stderr, failures.empty() ? "bridge harness: all checks passed\n"
                                          : "bridge harness: failures\n");
    gtk_main_quit();
  }
};

void run_js(WebKitWebView* view, const char* body, GVariant* args, GAsyncReadyCallback cb,
            gpointer data) {
  // The length of -1 means the body ends at its null byte. A body may use await: the callback
  // comes once the promise it returns has settled.
  webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr,
                                                 cb, data);
}

// Errors come back as text starting with "JS error: ", which is neither "ok" nor a JSON array, so
// each caller records them as a failure without a separate path.
std::string js_string_result(WebKitWebView* view, GAsyncResult* res) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(view, res, &error);
  if (!v) {
    std::string m = error ? error->message : "no result";
    if (error) g_error_free(error);
    return "JS error: " + m;
  }
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  g_object_unref(v);
  return out;
}

void on_page_checks(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  std::string out = js_string_result(WEBKIT_WEB_VIEW(obj), res);
  // Parsing without exceptions gives a discarded value for bad input, which is not an array, so
  // the raw text is reported below.
  Json list = Json::parse(out, nullptr, false);
  if (!list.is_array()) {
    h->fail("page checks: " + out);
  } else {
    for (const auto& m : list) h->fail("page: " + m.get<std::string>());
  }
  // about:blank stands for a foreign page. In phase 1 on_load does nothing when it finishes, and
  // goes on only once the error page has been committed.
  h->phase = 1;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(obj), "about:blank");
}

// Loads the foreign page a second time, now in phase 3, where the page is expected to stay and is
// checked itself.
void on_error_page_checks(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  std::string out = js_string_result(WEBKIT_WEB_VIEW(obj), res);
  if (out != "ok") h->fail("error page: " + out);
  h->phase = 3;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(obj), "about:blank");
}

// The last callback of the normal, --storage and --failed-load runs, so it ends the harness
// whatever the result.
void on_foreign_checks(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  std::string out = js_string_result(WEBKIT_WEB_VIEW(obj), res);
  if (out != "ok") h->fail("last page: " + out);
  if (h->failed_load_mode) {
    // The page shown is not enough: the log must also name the address that failed, looked for in
    // its last 50 lines.
    bool warned = false;
    for (const auto& line : kavo::base::log_snapshot(50))
      if (line.find("navigation failed or unexpected page (kavo://localhost/missing.html)") !=
          std::string::npos)
        warned = true;
    if (!warned) h->fail("no Warn line naming the failed page");
  }
  h->finish();
}

void on_idle_checks(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  std::string out = js_string_result(WEBKIT_WEB_VIEW(obj), res);
  if (out != "ok") h->fail("idle page: " + out);
  // WebKit lets its script context go 10 s after making it; a reply must not
  // keep it past that (its teardown from the reply's release crashed).
  if (!h->late_context) h->fail("the late call's message was not seen");
  // A time of 0 means the weak reference has not fired, so the context still exists. For example,
  // a context gone at 10 s with the answer at 12 s passes, while one that goes only after the
  // answer fails.
  if (!h->late_context_gone) h->fail("the late call's script context is still alive after 12 s");
  else if (h->late_context_gone > h->late_answered.load())
    h->fail("the pending reply kept its script context until it was answered");
  h->finish();
}

// Sees every page message before the shell's handler.
gboolean watch_message_context(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  // The first value is the object that sent the signal and the second the message. Returning TRUE
  // keeps the hook installed for later messages.
  if (n < 2) return TRUE;
  auto* value = JSC_VALUE(g_value_get_object(&values[1]));
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // The closing quote is part of the search, so a "later" call does not match.
  const bool late = text && std::string_view(text).find("\"cmd\":\"late\"") != std::string_view::npos;
  g_free(text);
  JSCContext* ctx = jsc_value_get_context(value);
  if (late && !h->late_context) {
    h->late_context = ctx;
    // A weak reference reports the teardown without keeping the context alive, which would spoil
    // the very thing being measured. The stored pointer is not owned and is afterwards only
    // compared with null.
    g_object_weak_ref(G_OBJECT(ctx), [](gpointer d, GObject*) {
      static_cast<Harness*>(d)->late_context_gone = g_get_monotonic_time();
    }, h);
  }
  return TRUE;
}

// Moves the harness from step to step. Each mode has its own branch that returns, and a step
// starts only when both the phase and the address fit, so other loads pass by without effect.
void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  // The address can be null, which std::string must not be built from.
  std::string uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
  // The guard navigates from inside the finished event of the foreign page;
  // wait for the error page's own commit.
  if (event == WEBKIT_LOAD_COMMITTED && (h->phase == 1 || h->phase == 10) &&
      uri == "kavo://localhost/error.html")
    h->error_page_committed = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (std::getenv("KAVO_HARNESS_TRACE"))
    std::fprintf(stderr, "load finished %s phase %d\n", uri.c_str(), h->phase);
  if (h->idle_mode) {
    if (h->phase != 0 || uri != "kavo://localhost/index.html") return;
    h->phase = 30;
    // A call answered after 12 s with no message meanwhile (a long export),
    // then one more call.
    run_js(view,
           "await window.hostBridge.invoke('echo', {});"
           "if ((await window.hostBridge.invoke('late')) !== 7) return 'late answer';"
           "await window.hostBridge.invoke('echo', {}); return 'ok';",
           nullptr, on_idle_checks, h);
    return;
  }
  if (!h->storage_mode.empty()) {
    if (h->phase != 0 || uri != "kavo://localhost/index.html") return;
    h->phase = 20;
    // Written in one run, read back in the next with the same directories.
    // The writer quits at once, as a user closing the window right after a
    // change: the network process commits as its client goes.
    run_js(view,
           h->storage_mode == "write"
               ? "localStorage.setItem('kavo-persist', 'kept'); return 'ok';"
               : "const v = localStorage.getItem('kavo-persist');"
                 "return v === 'kept' ? 'ok' : 'local storage lost: ' + v;",
           nullptr, on_foreign_checks, h);
    return;
  }
  if (h->failed_load_mode) {
    if (h->phase == 0 && uri == "kavo://localhost/index.html") {
      // A page that is not in the table: the load fails.
      h->phase = 10;
      webkit_web_view_load_uri(view, "kavo://localhost/missing.html");
    } else if (h->phase == 10 && h->error_page_committed && uri == "kavo://localhost/error.html") {
      h->phase = 11;
      run_js(view,
             "return document.getElementById('btn-retry') && window.hostBridge ? 'ok' : "
             "'not our error page: ' + document.documentElement.outerHTML.slice(0, 200);",
             nullptr, on_foreign_checks, h);
    }
    return;
  }
  if (h->phase == 0 && uri == "kavo://localhost/index.html") {
    // The keys become the parameter names of kPageChecks, so a name changed here must change in
    // the script too.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "allowed", "s", h->allowed.c_str());
    g_variant_dict_insert(&dict, "outside", "s", h->outside.c_str());
    g_variant_dict_insert(&dict, "link", "s", h->link.c_str());
    g_variant_dict_insert(&dict, "bigUnits", "i", static_cast<gint32>(kBigUnits));
    run_js(view, kPageChecks, g_variant_dict_end(&dict), on_page_checks, h);
  } else if (h->phase == 1 && h->error_page_committed && uri == "kavo://localhost/error.html") {
    // The guard sent the foreign page to the error page.
    h->phase = 2;
    run_js(view,
           "await new Promise((r) => setTimeout(r, 200));"
           "if (!window.hostBridge) return 'no bridge';"
           "if (document.getElementById('zh').hidden) return 'zh hidden';"
           "return document.getElementById('en').hidden ? 'ok' : 'en shown';",
           nullptr, on_error_page_checks, h);
  } else if (h->phase == 3 && uri == "about:blank") {
    // Second foreign page: the guard stays quiet; the page has no bridge and
    // the handler refuses it.
    h->phase = 4;
    // Either outcome counts as a refusal: the message call may throw, or it may answer with ok set
    // to false.
    run_js(view,
           "if (window.hostBridge) return 'bridge on a foreign page';"
           "try { const r = JSON.parse(await window.webkit.messageHandlers.kavo.postMessage("
           "JSON.stringify({op: 'invoke', cmd: 'echo', args: {}})));"
           "  return r.ok ? 'foreign call answered' : 'ok'; }"
           "catch (e) { return 'ok'; }",
           nullptr, on_foreign_checks, h);
  }
}

}  // namespace

// Without a known option the whole bridge check runs. The dispatch function, the asset resolver
// and the timers are all in place before the main loop starts, since the page may call in as soon
// as it loads.
int main(int argc, char** argv) {
  kavo::base::log_ring_init();
  kavo::base::log_install();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  kavo::test::TempDir tmp;
  Harness h;
  h.failed_load_mode = argc > 1 && std::string(argv[1]) == "--failed-load";
  h.idle_mode = argc > 1 && std::string(argv[1]) == "--idle";
  if (h.idle_mode) {
    // A class registers its signals when it is first set up. Without this the lookup below could
    // come before that and find no signal to hook.
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
    g_signal_add_emission_hook(
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
        watch_message_context, &h, nullptr);
  }
  // A storage run uses the directory it is given, because the temporary one belongs to this
  // process alone and the reading run has to find what the writing run left.
  fs::path dirs = tmp.path();
  if (argc > 3 && std::string(argv[1]) == "--storage") {
    h.storage_mode = argv[2];
    dirs = argv[3];
  }
  setenv("XDG_DATA_HOME", (dirs / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dirs / "cache").c_str(), 1);
  h.allowed_dir = tmp.path() / "library";
  fs::create_directories(h.allowed_dir);
  // The name holds characters that mean something in a URL: unescaped, "#" would start a fragment
  // and "?" a query, and the file would not be found. The last two bytes before the dot are one
  // UTF-8 character.
  h.allowed = (h.allowed_dir / "a b#%?\xc3\xa9.txt").string();
  std::ofstream(h.allowed) << "hello";
  h.outside = (tmp.path() / "secret.txt").string();
  std::ofstream(h.outside) << "secret";
  h.link = (h.allowed_dir / "link.txt").string();
  // The link lies inside the allowed directory but its target does not, so a check of the path as
  // written would let it through.
  fs::create_symlink(h.outside, h.link);

  kavo::shell::DesktopShell shell(kavo::shell::build_context());
  h.shell = &shell;
  // Plays the back end for the page. A branch either answers at once or hands a copy of the reply
  // to a thread that answers later, and then returns true.
  shell.set_dispatch([&](std::string_view name, std::string args, kavo::shell::Reply reply) {
    if (name == "echo") {
      reply(kavo::app::Answer(Json::parse(args)));
    } else if (name == "fail") {
      reply(kavo::Err("boom: bare text"));
    } else if (name == "later") {
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(kavo::app::Answer(Json(42)));
      }).detach();
    } else if (name == "late") {
      std::thread([reply, &h] {
        std::this_thread::sleep_for(std::chrono::seconds(12));
        // Noted before the reply is sent, so a context that goes only because of the reply gets a
        // later time and fails the check.
        h.late_answered = g_get_monotonic_time();
        reply(kavo::app::Answer(Json(7)));
      }).detach();
    } else if (name == "big") {
      h.big_asked = g_get_monotonic_time();
      h.loop.start();
      // Written on another thread, as a worker answers.
      std::thread([reply] {
        std::string text = "\"";
        // Each round adds 1 + 2 + 3 + 4 = 10 bytes, and 5 UTF-16 units on the page's side, where
        // the last character takes two.
        for (int i = 0; i < kBigUnits; ++i) text += "a\xc3\xa9\xe5\x9b\xbe\xf0\x9f\x98\x80";
        text += '"';
        reply(kavo::app::Answer(kavo::JsonText{std::move(text)}));
      }).detach();
    } else if (name == "big_done") {
      h.loop.on = false;
      // The page calls big_done only after the long reply has arrived, so this spans the whole way
      // from request to page. If that took 800 ms, a single gap of more than 200 ms fails.
      const gint64 took = g_get_monotonic_time() - h.big_asked;
      if (std::getenv("KAVO_HARNESS_TRACE"))
        std::fprintf(stderr, "long reply: %lld ms, main loop held at most %lld ms\n",
                     static_cast<long long>(took / 1000), static_cast<long long>(h.loop.longest / 1000));
      // Handed over whole, the reply held the loop for nearly all of its way
      // to the page; in parts, each turn takes a few milliseconds.
      if (h.loop.longest > took / 4)
        h.fail("the long reply held the main loop " + std::to_string(h.loop.longest / 1000) + " ms of " +
               std::to_string(took / 1000) + " ms");
      reply(kavo::app::Answer(Json(nullptr)));
    } else if (name == "emit_me") {
      // Sent from another thread and joined, so emit has returned before the answer goes out. The
      // page started listening before it made this call.
      std::thread([&] { shell.emit("test-event", {{"text", "</script>\u2028\"'\\"}}); }).join();
      reply(kavo::app::Answer(Json(nullptr)));
    } else if (name == "get_setting" || name == "report_renderer" || name == "report_js_event") {
      reply(kavo::app::Answer(Json(nullptr)));
    } else if (name == "get_logs") {
      reply(kavo::app::Answer(Json::array({"[00:00:00 INFO] kavo: harness"})));
    } else {
      // Tells the shell that the command is not known; the page script expects the rejection
      // "unknown command: missing" for it.
      return false;
    }
    return true;
  });
  shell.set_asset_resolver([&](std::string_view requested) -> std::optional<fs::path> {
    std::error_code ec;
    // Links are resolved before the comparison, so link.txt turns into secret.txt, whose parent is
    // not the allowed directory. A missing file gives an empty path, which fails the same
    // comparison even though the second call resets ec. Only files directly in the directory pass,
    // not those in its subdirectories.
    fs::path real = fs::canonical(fs::path(std::string(requested)), ec);
    fs::path root = fs::canonical(h.allowed_dir, ec);
    if (ec || real.parent_path() != root) return std::nullopt;
    return real;
  });

  g_timeout_add(5, on_tick, &h.loop);
  // Turns a step that never comes into a failure naming its phase, where the main loop would
  // otherwise run on. The shorter limit under KAVO_HARNESS_TRACE still leaves room for the 12 s
  // wait of --idle.
  g_timeout_add_seconds(
      std::getenv("KAVO_HARNESS_TRACE") ? 15 : 90,
      [](gpointer data) -> gboolean {
        auto* hh = static_cast<Harness*>(data);
        hh->fail("timed out in phase " + std::to_string(hh->phase));
        hh->finish();
        return G_SOURCE_REMOVE;
      },
      &h);

  shell.run([&]() -> kavo::Status {
    auto st = shell.build_main_window("");
    if (!st.ok()) return st;
    // The web view is reached only after the window was built. Connecting "after" lets handlers
    // connected the ordinary way see each load event first.
    g_signal_connect_after(shell.web_view(), "load-changed", G_CALLBACK(on_load), &h);
    return {};
  });
  return h.failures.empty() ? 0 : 1;
}
