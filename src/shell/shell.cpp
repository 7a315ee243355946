#include "shell/shell.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "shell/assets/assets.h"
#include "base/log.h"
#include "app/app_dirs.h"
#include "app/page_guard.h"
#include "app/restart.h"
#include "shell/bridge_ops.h"
#include "shell/gl_probe.h"
#include "shell/instance.h"
#include "shell/shell_impl.h"

namespace kavo::shell {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTitle = "KAVO - AI Local Photo Manager";
constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
constexpr int kResizeBorder = 6;
// A page that never asks for its window (a script that failed) gets it after this long.
constexpr guint kShowAnywayS = 8;
// The cover's colour before any page has named its theme: the default
// (dark) theme's background.
constexpr const char* kDefaultBackground = "#1C1C1E";

struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  auto* call = static_cast<MainCall*>(data);
  call->fn();
  return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

}  // namespace

void invoke_on_main(std::function<void()> fn) {
  // Always a source on the default context, never g_main_context_invoke: a
  // worker's thread-default context is the default one, so between two turns
  // of the main loop the worker could acquire it and run `fn` itself, and a
  // reply sent so raced the main thread inside the script engine (the window
  // crashed in its string hashing).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_main_call, new MainCall{std::move(fn)}, free_main_call);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// ---- application context ----

AppContext build_context() {
  AppContext ctx;
  ctx.main.label = "main";
  ctx.main.url = kStartPage;
  ctx.main.title = kTitle;
  ctx.main.width = 1270;
  ctx.main.height = 800;
  ctx.main.decorated = false;
  auto files = shell::embedded_assets();
  ctx.asset_count = files.size();
  if (files.size() != 9) throw std::runtime_error("the embedded front end is incomplete");
  for (const auto& f : files) {
    if (f.path == "/index.html") return ctx;
  }
  throw std::runtime_error("the embedded front end has no /index.html");
}

namespace {
struct ContextJob {
  AppContext ctx;
  bool failed = false;
  std::string what;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->ctx = build_context();
  } catch (const std::exception& e) {
    job->failed = true;
    job->what = e.what();
  } catch (...) {
    job->failed = true;
    job->what = "unknown error";
  }
  return nullptr;
}
}  // namespace

AppContext build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the application context panicked during creation: %s\n", job.what.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.ctx);
}

HwAccel hw_accel_for(std::string_view args) {
  if (args == "--disable-gpu") return HwAccel::Never;
  if (args.find("--enable-gpu") != std::string_view::npos) return HwAccel::Always;
  return HwAccel::Default;
}

// ---- replies ----

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx, WebKitWebView* view)
    : reply_(webkit_script_message_reply_ref(reply)) {
  g_weak_ref_init(&ctx_, ctx);
  g_weak_ref_init(&view_, view);
}

PendingReply::~PendingReply() {
  g_weak_ref_clear(&ctx_);
  g_weak_ref_clear(&view_);
  // The last holder may be a worker (a command's answer, kept by the thread
  // that ran it until after the main loop had sent the reply); the reply
  // belongs to the main loop, and released on a worker it crashed the
  // window inside the script engine.
  invoke_on_main([reply = reply_] { webkit_script_message_reply_unref(reply); });
}

// WebKit makes the page's messages (and script results) in one script
// context of this process, which it lets go 10 s after making it and makes
// anew at the next message. A reply is made in that context while WebKit
// still holds it; once it is gone (a long command, or a message that came
// late in the context's life), in the current one, which a script result
// brings. Kept alive by a reply past WebKit's release, a context was torn
// down from our release instead, and that crashed the window inside the
// script engine (VM::~VM, in StringImpl::destroy).
void PendingReply::send(const std::string& text) {
  if (done_) return;
  done_ = true;
  if (auto* ctx = static_cast<JSCContext*>(g_weak_ref_get(&ctx_))) {
    send_in(ctx, text);
    g_object_unref(ctx);
    return;
  }
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
  if (!view) return;  // the window is gone; nobody waits
  struct Hop {
    std::shared_ptr<PendingReply> reply;
    std::string text;
  };
  webkit_web_view_evaluate_javascript(
      view, "0", 1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Hop> hop(static_cast<Hop*>(data));
        JSCValue* current = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (!current) {
          webkit_script_message_reply_return_error_message(hop->reply->reply_, "the page is gone");
          return;
        }
        hop->reply->send_in(jsc_value_get_context(current), hop->text);
        g_object_unref(current);
      },
      new Hop{shared_from_this(), text});
  g_object_unref(view);
}

void PendingReply::send_in(JSCContext* ctx, const std::string& text) {
  // From bytes with their length: the script engine then takes ASCII text
  // (JSON, escaped) with one copy, where from a C string it first converted
  // all of it to UTF-16, which held the main loop for milliseconds per MiB.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply_, v);
  g_object_unref(v);
}

void PendingReply::value(const Json& v) { send(reply_value(v)); }
void PendingReply::value(const JsonText& v) { send(reply_value(v)); }
void PendingReply::error(std::string_view text) { send(reply_error(text)); }

// ---- signal handlers ----

namespace {

DesktopShell::Impl* impl_of(gpointer data) { return static_cast<DesktopShell::Impl*>(data); }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = impl_of(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), impl->view);
  const char* uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  if (!uri || !app::is_app_page(uri)) {
    pending->error("host bridge not allowed on this page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->error("malformed bridge message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string body(text ? text : "");
  g_free(text);
  impl->handle_message(body, std::move(pending));
  return TRUE;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  impl_of(data)->serve_app(request);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  impl_of(data)->serve_asset(request);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = impl_of(data);
  if (event == WEBKIT_LOAD_STARTED) {
    impl->last_load_failed = false;
    impl->failed_uri.clear();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (impl->last_load_failed) {
    impl->guard(impl->failed_uri, true);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  impl->guard(uri ? uri : "", false);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  auto* impl = impl_of(data);
  impl->last_load_failed = true;
  impl->failed_uri = uri ? uri : "";
  // Handled: WebKit shows no error page of its own; the guard shows ours.
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // New windows are never opened from the page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Which window edge a point near the border of the view lies on.
bool edge_at(double x, double y, int w, int h, GdkWindowEdge* edge) {
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) *edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (top && right) *edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (bottom && left) *edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (bottom && right) *edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top) *edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom) *edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left) *edge = GDK_WINDOW_EDGE_WEST;
  else if (right) *edge = GDK_WINDOW_EDGE_EAST;
  else return false;
  return true;
}

const char* edge_cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

bool can_resize(DesktopShell::Impl* impl) {
  return !gtk_window_is_maximized(GTK_WINDOW(impl->window));
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* impl = impl_of(data);
  impl->last_press = {e->button, e->x_root, e->y_root, e->time, true};
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY || !can_resize(impl))
    return FALSE;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  GdkWindowEdge edge;
  if (!edge_at(e->x, e->y, a.width, a.height, &edge)) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), edge, static_cast<gint>(e->button),
                               static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto* impl = impl_of(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return FALSE;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  GdkWindowEdge edge;
  bool on_edge = can_resize(impl) && edge_at(e->x, e->y, a.width, a.height, &edge);
  if (on_edge) {
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), edge_cursor_name(edge));
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
    impl->edge_cursor = true;
    return TRUE;  // the page does not see moves over the frame
  }
  if (impl->edge_cursor) {
    gdk_window_set_cursor(gw, nullptr);
    impl->edge_cursor = false;
  }
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* impl = impl_of(data);
  if (e->width != impl->last_width || e->height != impl->last_height) {
    impl->last_width = e->width;
    impl->last_height = e->height;
    Json size = {{"width", e->width}, {"height", e->height}};
    impl->emit_now(kResizeEvent, size);
  }
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = impl_of(data);
  impl->window = nullptr;
  impl->view = nullptr;
  gtk_main_quit();
}

void set_icon(GtkWindow* window) {
  auto icon = shell::find_asset("/icon.png");
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()),
                              icon->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pb);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// An automation session drives the one main web view: WebDriver's new
// browsing context is that view.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return impl_of(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  base::log_info("kavo", "automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "KAVO");
  webkit_application_info_set_version(info, KAVO_VERSION_MAJOR, KAVO_VERSION_MINOR, KAVO_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

// ---- the page-load guard ----

void DesktopShell::Impl::guard(const std::string& uri, bool failed) {
  // A failed load is never accepted: WebKit reports the page it stayed on.
  bool accepted = !failed && app::is_app_page(uri);
  if (accepted) return;
  if (error_page_shown.exchange(true)) return;
  base::log_warn("kavo", "navigation failed or unexpected page ({}), showing in-app error page", uri);
  if (view) webkit_web_view_load_uri(view, app::kErrorPageUrl);
  show_window("");
}

namespace {

// The colour a start's cover shows: the one the last page asked for, else
// the default theme's.
GdkRGBA remembered_background(const std::string& file) {
  GdkRGBA colour;
  gchar* text = nullptr;
  bool ok = !file.empty() && g_file_get_contents(file.c_str(), &text, nullptr, nullptr) &&
            gdk_rgba_parse(&colour, g_strstrip(text));
  g_free(text);
  if (!ok) gdk_rgba_parse(&colour, kDefaultBackground);
  // Only an opaque colour hides what lies under it.
  colour.alpha = 1.0;
  return colour;
}

gboolean draw_cover(GtkWidget*, cairo_t* cr, gpointer data) {
  const GdkRGBA* colour = &impl_of(data)->cover_colour;
  gdk_cairo_set_source_rgba(cr, colour);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

void DesktopShell::Impl::set_background(const GdkRGBA& colour) {
  webkit_web_view_set_background_color(view, &colour);
  // Until the view has drawn, the window's own background shows.
  gchar* css_colour = gdk_rgba_to_string(&colour);
  std::string rule = std::string("window { background-color: ") + css_colour + "; }";
  g_free(css_colour);
  if (!window_css) {
    window_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(window_css, rule.c_str(), -1, nullptr);
}

void DesktopShell::Impl::show_window(const std::string& background) {
  if (!window) return;
  GdkRGBA colour;
  if (!background.empty() && gdk_rgba_parse(&colour, background.c_str())) {
    colour.alpha = 1.0;
    set_background(colour);
    if (!gdk_rgba_equal(&colour, &cover_colour)) {
      cover_colour = colour;
      gchar* text = gdk_rgba_to_string(&colour);
      if (!background_file.empty() &&
          (g_mkdir_with_parents(fs::path(background_file).parent_path().c_str(), 0700) != 0 ||
           !g_file_set_contents(background_file.c_str(), text, -1, nullptr)))
        base::log_warn("kavo", "cannot keep the window's background in {}", background_file);
      g_free(text);
    }
  }
  if (window_shown) return;
  window_shown = true;
  if (cover) {
    gtk_widget_destroy(cover);
    cover = nullptr;
  }
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

void DesktopShell::Impl::emit_now(const std::string& event, const Json& payload) {
  if (!view) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Events are for the app's own pages only.
  if (!uri || !app::is_app_page(uri)) return;
  std::string script = event_script(event, payload);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- DesktopShell ----

DesktopShell::DesktopShell(AppContext ctx) : ctx_(std::move(ctx)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

DesktopShell::~DesktopShell() = default;

int DesktopShell::run(std::function<Status()> setup) {
  struct Job {
    std::function<Status()> setup;
  };
  auto* job = new Job{std::move(setup)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        Status st = j->setup();
        if (!st.ok()) {
          base::log_error("kavo", "Failed to setup app: {}", st.error());
          std::fflush(nullptr);
          std::_Exit(1);
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  gtk_main();
  return 0;
}

void DesktopShell::emit(const std::string& event, const Json& payload) {
  Impl* impl = impl_.get();
  invoke_on_main([impl, event, payload] { impl->emit_now(event, payload); });
}

void DesktopShell::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

// The page and its language setting are out of reach (the library may be
// what failed), so the desktop's language picks the words.
void DesktopShell::show_fatal_error(const std::string& reason, const std::string& library) {
  const char* const* langs = g_get_language_names();
  const bool zh = langs && langs[0] && g_str_has_prefix(langs[0], "zh");
  const std::string title = library.empty() ? (zh ? "KAVO 无法启动" : "KAVO cannot start")
                                            : (zh ? "KAVO 无法打开照片库" : "KAVO cannot open its library");
  std::string detail = reason;
  if (!library.empty()) detail += std::string(zh ? "\n\n照片库：" : "\n\nLibrary: ") + library;
  detail += zh ? "\n\nKAVO 即将关闭。" : "\n\nKAVO will now close.";
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "KAVO");
  base::log_warn("kavo", "showing the start-up error: {}", reason);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::optional<fs::path> DesktopShell::app_data_dir() { return app::user_data_dir(); }

std::optional<fs::path> DesktopShell::app_cache_dir() { return app::user_cache_dir(); }

std::optional<std::string> DesktopShell::gl_renderer() { return shell::gl_renderer(); }

Status DesktopShell::build_main_window(const std::string& browser_args) {
  Impl& s = *impl_;
  if (s.window) return Err("window main already exists");
  const WindowConfig& cfg = ctx_.main;

  fs::path data = app_data_dir().value_or(fs::path("."));
  fs::path cache = app_cache_dir().value_or(data / "cache");
  std::string data_dir = (data / "webview").string();
  std::string cache_dir = (cache / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  s.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (ctx_.automation) {
    webkit_web_context_set_automation_allowed(s.web_context, TRUE);
    g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started), &s);
  }

  webkit_web_context_register_uri_scheme(s.web_context, kAppScheme, on_app_scheme, &s, nullptr);
  webkit_web_context_register_uri_scheme(s.web_context, kAssetScheme, on_asset_scheme, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  for (const char* scheme : {kAppScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  s.content = webkit_user_content_manager_new();
  std::string source(shell::bridge_script());
  const char* allow[] = {"kavo://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          s.content, kMessageHandler, nullptr))
    return Err("cannot register the host bridge");
  g_signal_connect(s.content, "script-message-with-reply-received::kavo",
                   G_CALLBACK(on_script_message), &s);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  switch (hw_accel_for(browser_args)) {
    case HwAccel::Always:
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
      break;
    case HwAccel::Never:
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      break;
    case HwAccel::Default:
      break;
  }

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                        "user-content-manager", s.content, "settings", settings,
                                        "is-controlled-by-automation", ctx_.automation ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(settings);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(s.view, "load-failed", G_CALLBACK(on_load_failed), &s);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  gtk_widget_add_events(GTK_WIDGET(s.view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_button_press), &s);
  g_signal_connect(s.view, "motion-notify-event", G_CALLBACK(on_motion), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(s.window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  gtk_window_set_decorated(win, cfg.decorated ? TRUE : FALSE);
  gtk_window_set_resizable(win, TRUE);
  gtk_widget_set_name(s.window, cfg.label.c_str());
  set_icon(win);
  s.background_file = (data / "webview" / "window-background").string();
  s.cover_colour = remembered_background(s.background_file);
  s.set_background(s.cover_colour);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(s.view));
  // An event box: it also takes the pointer, so nothing reaches the page
  // before it is shown.
  s.cover = gtk_event_box_new();
  gtk_widget_set_app_paintable(s.cover, TRUE);
  g_signal_connect(s.cover, "draw", G_CALLBACK(draw_cover), &s);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), s.cover);
  gtk_container_add(GTK_CONTAINER(s.window), overlay);
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_window_destroy), &s);
  g_signal_connect(s.window, "configure-event", G_CALLBACK(on_configure), &s);

  webkit_web_view_load_uri(s.view, cfg.url.c_str());
  gtk_widget_show_all(s.window);
  // Uncovered when the page asks (show_window); a page that never asks is
  // uncovered after kShowAnywayS all the same.
  g_timeout_add_seconds(kShowAnywayS, +[](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->show_window("");
    return G_SOURCE_REMOVE;
  }, &s);
  return {};
}

WebKitWebView* DesktopShell::web_view() { return impl_->view; }

void DesktopShell::present_main_window() {
  if (!impl_->window) return;
  // Mapped since it was built; a page still starting stays covered.
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void DesktopShell::restart() {
  // The new process must find the library free, not forward itself to us.
  release_instance();
  app::restart_process(app::own_arguments());
}

}  // namespace kavo::shell
