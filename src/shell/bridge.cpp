// The native side of the host bridge: one JSON message per call.
#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <variant>

#include "base/json_parse.h"
#include "base/log.h"
#include "base/page_path.h"
#include "shell/bridge_ops.h"
#include "shell/chooser.h"
#include "shell/shell_impl.h"

namespace kavo::shell {

namespace {

// A missing field and one of another type both read as empty, so callers cannot tell either from
// an empty string.
std::string text_field(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only a JSON boolean counts: 1 or "true" reads as false.
bool bool_field(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_boolean() && it->get<bool>();
}

// Replies in parts that wait for the page to take them (bridge_ops.h).
// Main thread only.
struct WaitingReply {
  std::vector<std::string> parts;  // each emptied once taken
  // Parts handed over so far; when it reaches the number of parts, send_part drops the entry.
  std::size_t taken = 0;
};
// Keyed by id, and ids only grow, so begin() is the oldest reply.
std::map<std::uint64_t, WaitingReply>& waiting_replies() {
  static auto* m = new std::map<std::uint64_t, WaitingReply>;  // lives with the main loop
  return *m;
}

// Keeps `parts` for the page and answers with the head naming them.
void send_in_parts(PendingReply& reply, std::vector<std::string> parts) {
  static std::uint64_t next_id = 1;
  auto& waiting = waiting_replies();
  // Makes room before the insert, so at most kRepliesWaiting are held: with ids 1 to 8 waiting,
  // the ninth drops id 1, and a later request for one of its parts is told that the reply is no
  // longer held.
  if (waiting.size() >= kRepliesWaiting) waiting.erase(waiting.begin());
  const std::uint64_t id = next_id++;
  // Read before the move below empties `parts`.
  const std::size_t count = parts.size();
  waiting[id].parts = std::move(parts);
  reply.send(reply_parts_head(id, count));
}

// Hands over one part by id and index. Refusals leave `taken` as it was, so a bad or repeated
// request cannot make the entry go before its other parts are fetched.
void send_part(const Json& msg, PendingReply& reply) {
  auto id = msg.find("id");
  auto index = msg.find("index");
  auto& waiting = waiting_replies();
  // An id that is missing, negative or not a number finds nothing, just like one already dropped.
  auto it = id != msg.end() && id->is_number_unsigned() ? waiting.find(id->get<std::uint64_t>()) : waiting.end();
  if (it == waiting.end() || index == msg.end() || !index->is_number_unsigned() ||
      index->get<std::uint64_t>() >= it->second.parts.size()) {
    reply.send("!the reply is no longer held");
    return;
  }
  std::string part = std::move(it->second.parts[index->get<std::size_t>()]);
  // Each part starts with "+", so one not yet taken is never empty; an empty one was moved out by
  // an earlier request.
  if (part.empty()) {
    reply.send("!the part was taken already");
    return;
  }
  // The erase destroys the entry, which is why the part was moved into a local first.
  if (++it->second.taken == it->second.parts.size()) waiting.erase(it);
  reply.send(part);
}

void toggle_maximize(GtkWindow* w) {
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

}  // namespace

// Takes one message from the page: parse it, check the operation against the granted list, then
// act. Commands go to the dispatcher and may answer later from another thread; window and dialog
// operations run here on the main loop. `reply` is shared so that callbacks which outlive this
// call can still answer.
void DesktopShell::Impl::handle_message(const std::string& text,
                                        std::shared_ptr<PendingReply> reply) {
  auto parsed = base::parse_request(text);
  if (!parsed) {
    reply->error("malformed bridge message: " + parsed.error());
    return;
  }
  Json msg = std::move(*parsed);
  if (!msg.is_object()) {
    reply->error("malformed bridge message");
    return;
  }
  std::string op = text_field(msg, "op");
  // Comes before any branch, so nothing below runs for an operation off the list. A message
  // without "op" reads as an empty name and is refused here too.
  if (!operation_granted(op)) {
    reply->error(op + " not allowed");
    return;
  }

  if (op == "invoke") {
    std::string cmd = text_field(msg, "cmd");
    // The arguments come as JSON text inside the message, so that the main
    // thread scans one string here and the back end parses them on a worker.
    auto args_it = msg.find("args");
    if (args_it != msg.end() && !args_it->is_string()) {
      reply->error("malformed bridge message: the arguments are not JSON text");
      return;
    }
    // Absent arguments become an empty string; present ones are moved out of `msg`, not copied, as
    // they can be large.
    std::string args = args_it == msg.end() ? std::string() : std::move(args_it->get_ref<std::string&>());
    Reply answer = [reply](Result<app::Answer> r) {
      // Most commands answer from a worker thread: the reply text (a whole
      // library's photos, say) is written there, and only handed over on
      // the main loop.
      std::string text = r.ok() ? std::visit([](const auto& v) { return reply_value(v); }, r.value())
                                : reply_error(r.error());
      // A text of exactly kReplyPartBytes (262144) still goes whole. One of 600000 ASCII bytes
      // becomes three parts, of 262144, 262144 and 75712 bytes, plus the "+" on each.
      if (text.size() <= kReplyPartBytes) {
        invoke_on_main([reply, text = std::move(text)] { reply->send(text); });
        return;
      }
      // The text is cut on the calling thread; only storing the parts and sending the head wait
      // for the main loop, where the map of waiting replies may be touched. The lambda is mutable
      // so that it can move the parts on.
      invoke_on_main([reply, parts = reply_parts(text)]() mutable { send_in_parts(*reply, std::move(parts)); });
    };
    // False from the dispatcher means it does not know the command. `answer` holds its own copy of
    // `reply`, so `reply` is still good here after the move.
    if (!owner->dispatch_ || !owner->dispatch_(cmd, std::move(args), std::move(answer)))
      reply->error("unknown command: " + cmd);
    return;
  }

  // Ahead of the window check, since fetching a part needs no window.
  if (op == "reply.part") {
    send_part(msg, *reply);
    return;
  }

  // Every operation from here on uses the window.
  if (!window) {
    reply->error("the window is gone");
    return;
  }
  GtkWindow* win = GTK_WINDOW(window);
  if (op == "window.minimize") {
    gtk_window_iconify(win);
    reply->value(nullptr);
  } else if (op == "window.toggle_maximize" || op == "window.internal_toggle_maximize") {
    toggle_maximize(win);
    reply->value(nullptr);
  } else if (op == "window.close") {
    // Answered before the close, which may take the page with it.
    reply->value(nullptr);
    gtk_window_close(win);
  } else if (op == "window.show") {
    show_window(text_field(msg, "background"));
    reply->value(nullptr);
  } else if (op == "window.is_maximized") {
    reply->value(static_cast<bool>(gtk_window_is_maximized(win)));
  } else if (op == "window.start_dragging") {
    // GTK starts a move from a real button press: it needs that press's button, root position and
    // time, so without a recorded one there is nothing to pass.
    if (!last_press.valid) {
      reply->error("no pointer press to move the window with");
      return;
    }
    gtk_window_begin_move_drag(win, static_cast<gint>(last_press.button),
                               static_cast<gint>(last_press.x_root),
                               static_cast<gint>(last_press.y_root), last_press.time);
    reply->value(nullptr);
  } else if (op == "dialog.open") {
    // `reply` is moved on and answered from the chooser's callback, so this branch sends nothing
    // itself.
    open_dialog(msg, std::move(reply));
  } else if (op == "dialog.message") {
    message_box(text_field(msg, "text"));
    reply->value(nullptr);
  } else if (op == "shell.open") {
    open_url(text_field(msg, "url"), std::move(reply));
  } else {
    // Each operation granted today has a branch above; this answers one added to the list without
    // a branch here.
    reply->error(op + " not allowed");
  }
}

// The folder chooser. Its reply waits for the user; the page goes on.
void DesktopShell::Impl::open_dialog(const Json& msg, std::shared_ptr<PendingReply> reply) {
  ChooserRequest request{text_field(msg, "title"), bool_field(msg, "directory"), bool_field(msg, "multiple")};
  if (request.title.empty()) request.title = request.directory ? "Select Folder" : "Open";
  open_chooser(GTK_WINDOW(window), request, [reply = std::move(reply), multiple = request.multiple](
                                                std::vector<std::string> chosen) {
    // Also stays null when the chooser refuses a folder made while it was open, as it then passes
    // on an empty list.
    Json result = nullptr;  // cancelled
    // The shape follows the request, not the number chosen: with "multiple", a single folder still
    // comes back as an array of one.
    if (multiple && !chosen.empty()) {
      result = Json::array();
      for (const auto& path : chosen) result.push_back(base::to_page_path(path));
    } else if (!chosen.empty()) {
      result = base::to_page_path(chosen.front());
    }
    reply->value(result);
  });
}

// alert: a message box that does not hold up the page.
void DesktopShell::Impl::message_box(const std::string& text) {
  // The text goes in through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "KAVO");
  // Without a nested main loop to wait for the answer, the dialog has to destroy itself on any
  // response.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void DesktopShell::Impl::open_url(const std::string& url, std::shared_ptr<PendingReply> reply) {
  if (!url_scheme_allowed(url)) {
    reply->error("only http, https, mailto and tel addresses can be opened");
    return;
  }
  // The C callback carries only a raw pointer, so the shared_ptr goes on the heap; the callback's
  // unique_ptr takes it over and frees it on success and failure alike.
  auto* holder = new std::shared_ptr<PendingReply>(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingReply>> r(
            static_cast<std::shared_ptr<PendingReply>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*r)->value(nullptr);
        } else {
          (*r)->error(error ? error->message : "cannot open the address");
          if (error) g_error_free(error);
        }
      },
      holder);
}

}  // namespace kavo::shell
