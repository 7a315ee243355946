#include "shell/chooser.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <ctime>
#include <system_error>

namespace kavo::shell {

namespace fs = std::filesystem;

namespace {

// "scheme://...": what the location entry hands to GIO, not a path.
bool is_uri(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !g_ascii_isalpha(text[0])) return false;
  for (char ch : text.substr(0, sep))
    if (!g_ascii_isalnum(ch) && ch != '+' && ch != '.' && ch != '-') return false;
  return true;
}

}  // namespace

std::optional<fs::path> typed_location(std::string_view text, const fs::path& current, const fs::path& home) {
  if (text.empty()) return std::nullopt;
  if (is_uri(text)) return std::nullopt;
  fs::path p;
  if (text == "~") {
    p = home;
  } else if (text.substr(0, 2) == "~/") {
    p = home / fs::path(text.substr(2));
  } else if (text.front() == '/') {
    p = fs::path(text);
  } else {
    p = current / fs::path(text);
  }
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "a/b/" -> "a/b"
  return p;
}

namespace {

struct Chooser {
  std::function<void(std::vector<std::string>)> done;
  std::optional<std::string> typed;  // the folder Enter accepted, if any
  bool directory = false;
  struct timespec opened {};  // when the chooser opened (wall clock, as file times are)
  GtkWidget* watched = nullptr;  // the entry whose changes `keyed` follows
  std::string keyed;             // its text after the user's last key, before any completion
};

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A folder made while the chooser was open (its "Create Folder", or GTK
// making a typed name that did not exist): by its birth time where the file
// system keeps one, else by its change time while it is still empty.
bool made_since(const std::string& path, const struct timespec& opened) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &st) != 0) return false;
  if (st.stx_mask & STATX_BTIME) return !before({st.stx_btime.tv_sec, st.stx_btime.tv_nsec}, opened);
  std::error_code ec;
  return !before({st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec}, opened) && fs::is_empty(path, ec);
}

// The entry's text as the user's keys left it: GTK's completion appends the
// common start of a folder's children once the folder has loaded, outside
// any key event, and Enter must not take that for the user's choice.
void on_entry_changed(GtkEditable* entry, gpointer data) {
  GdkEvent* event = gtk_get_current_event();
  const bool by_key = event && event->type == GDK_KEY_PRESS;
  if (event) gdk_event_free(event);
  if (by_key) static_cast<Chooser*>(data)->keyed = gtk_entry_get_text(GTK_ENTRY(entry));
}

std::string text_of(gchar* owned) {
  std::string s = owned ? owned : "";
  g_free(owned);
  return s;
}

// Enter in the location entry of a folder chooser: a typed location naming
// an existing folder is the answer ("…/Photos/" is Photos, whatever the
// inline completion appended), else the completed text when that names
// one. A location that names nothing is refused with the bell: GTK's own
// Enter would make a folder of that name. Runs before the window hands the
// key to the entry (and to its completion popup, which would swallow it).
gboolean on_key_press(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (!focus || !GTK_IS_ENTRY(focus)) return FALSE;
  // Before the entry takes the first key: its change is seen.
  if (c->watched != focus) {
    c->watched = focus;
    c->keyed = gtk_entry_get_text(GTK_ENTRY(focus));
    g_signal_connect(focus, "changed", G_CALLBACK(on_entry_changed), c);
  }
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_ISO_Enter)
    return FALSE;
  const std::string current = text_of(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
  std::error_code ec;
  for (const std::string& text : {c->keyed, std::string(gtk_entry_get_text(GTK_ENTRY(focus)))}) {
    auto path = typed_location(text, current, g_get_home_dir());
    if (!path || !fs::is_directory(*path, ec)) continue;
    c->typed = path->string();
    // The dialog reads the entry again as it accepts, and makes a folder of
    // a completion left in it: the entry names the folder taken.
    gtk_entry_set_text(GTK_ENTRY(focus), c->typed->c_str());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return TRUE;
  }
  auto path = typed_location(gtk_entry_get_text(GTK_ENTRY(focus)), current, g_get_home_dir());
  if (!path || fs::exists(*path, ec)) return FALSE;  // a URI, or a file: GTK says what is wrong with it
  gtk_widget_error_bell(focus);
  return TRUE;
}

// Says that the folders in `refused` are not taken, over `parent`; returns at once.
void tell_refused(GtkWindow* parent, const std::vector<std::string>& refused) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                          "%s was not there when the folder chooser opened", refused.front().c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box),
                                           "A folder made in the chooser is not added: choose a folder that holds "
                                           "your photos.");
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT && c->typed) {
    chosen.push_back(*c->typed);
  } else if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) chosen.emplace_back(static_cast<char*>(it->data));
    g_slist_free_full(files, g_free);
  }
  // Only folders that were there before: GTK makes a folder of a typed
  // name that names none, and its "Create Folder" makes an empty one.
  std::vector<std::string> refused;
  if (c->directory) {
    std::vector<std::string> kept;
    for (auto& path : chosen) (made_since(path, c->opened) ? refused : kept).push_back(std::move(path));
    chosen = std::move(kept);
  }
  auto done = std::move(c->done);
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `c`
  if (!refused.empty()) {
    tell_refused(parent, refused);
    chosen.clear();
  }
  if (done) done(std::move(chosen));
}

// The location entry, open and focused: GtkFileChooserWidget's own
// "location-popup" key binding (Ctrl+L) with no text.
void open_location_entry(GtkWidget* dialog) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
  for (GList* it = kids; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_WIDGET(it->data)) g_signal_emit_by_name(it->data, "location-popup", "");
  }
  g_list_free(kids);
}

}  // namespace

void open_chooser(GtkWindow* parent, const ChooserRequest& request,
                  std::function<void(std::vector<std::string>)> done) {
  const GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
  auto* c = new Chooser{std::move(done), std::nullopt, request.directory, {}, nullptr, {}};
  // The coarse clock is the one file times are stamped with.
  clock_gettime(CLOCK_REALTIME_COARSE, &c->opened);
  g_object_set_data_full(G_OBJECT(dialog), "kavo-chooser", c, [](gpointer p) { delete static_cast<Chooser*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), c);
  if (request.directory) g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key_press), c);
  gtk_widget_show(dialog);
  if (request.directory) open_location_entry(dialog);
}

}  // namespace kavo::shell
