// Internal state of the desktop shell, shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace kavo::shell {

// One reply the page waits for. Answered on the main loop, at most once;
// the last holder may drop it on any thread (its WebKit objects are then
// released on the main loop). Made with std::make_shared: an answer may
// outlive the call that sends it (shell.cpp).
class PendingReply : public std::enable_shared_from_this<PendingReply> {
 public:
  // `ctx` is the script context the message came in; `view` the web view
  // it came from. Neither is kept alive by the reply.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx, WebKitWebView* view);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void value(const Json& v);
  void value(const JsonText& v);
  void error(std::string_view text);
  // Text already in the reply form (shell/bridge_ops.h), written off the
  // main thread.
  void send(const std::string& text);

 private:
  void send_in(JSCContext* ctx, const std::string& text);

  WebKitScriptMessageReply* reply_;
  GWeakRef ctx_;
  GWeakRef view_;
  bool done_ = false;
};

struct DesktopShell::Impl {
  DesktopShell* owner = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;

  // The last button press on the web view, for a move that the page starts.
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
    bool valid = false;
  } last_press;
  int last_width = -1, last_height = -1;
  bool edge_cursor = false;

  // The window is mapped as soon as it is built, its view under `cover`: a
  // plain area of the theme's background (the one the page last asked for,
  // kept in `background_file`), so that the view gets its frames (and the
  // web process makes its first, costly one) while the page starts, yet no
  // white or wrong-language frame is seen. The cover goes once the page has
  // labelled and themed itself ("window.show"); the error page and a page
  // that never asks are uncovered all the same.
  GtkWidget* cover = nullptr;
  // The background last asked for, as kept in `background_file`.
  GdkRGBA cover_colour{};
  std::string background_file;
  GtkCssProvider* window_css = nullptr;
  bool window_shown = false;

  std::atomic<bool> error_page_shown{false};
  bool last_load_failed = false;
  std::string failed_uri;

  // Main thread only.
  void handle_message(const std::string& text, std::shared_ptr<PendingReply> reply);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void guard(const std::string& uri, bool failed);
  void emit_now(const std::string& event, const Json& payload);
  // Uncovers the view (the first time); `background`, a CSS colour, is what
  // the view shows until the web process's first frame arrives and what the
  // next start's cover shows ('' keeps the one there is). A page asks again
  // whenever its theme changes.
  void show_window(const std::string& background);
  void set_background(const GdkRGBA& colour);

  void open_dialog(const Json& msg, std::shared_ptr<PendingReply> reply);
  void message_box(const std::string& text);
  void open_url(const std::string& url, std::shared_ptr<PendingReply> reply);
};

// Schedules `fn` on the default main context, to run in a later turn of the
// main loop (never on the calling thread, the main one included); safe from
// any thread.
void invoke_on_main(std::function<void()> fn);

}  // namespace kavo::shell
