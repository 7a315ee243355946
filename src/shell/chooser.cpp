#include "shell/chooser.h"

#include <gtk/gtk.h>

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
};

std::string text_of(gchar* owned) {
  std::string s = owned ? owned : "";
  g_free(owned);
  return s;
}

// Enter in the location entry of a folder chooser: a typed location naming
// an existing folder is the answer. Runs before the window hands the key to
// the entry (and to its completion popup, which would swallow it).
gboolean on_key_press(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_ISO_Enter)
    return FALSE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (!focus || !GTK_IS_ENTRY(focus)) return FALSE;
  const std::string current = text_of(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
  auto path = typed_location(gtk_entry_get_text(GTK_ENTRY(focus)), current, g_get_home_dir());
  std::error_code ec;
  if (!path || !fs::is_directory(*path, ec)) return FALSE;  // GTK says what is wrong with it
  static_cast<Chooser*>(data)->typed = path->string();
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return TRUE;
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
  auto done = std::move(c->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `c`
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
  auto* c = new Chooser{std::move(done), std::nullopt};
  g_object_set_data_full(G_OBJECT(dialog), "kavo-chooser", c, [](gpointer p) { delete static_cast<Chooser*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), c);
  if (request.directory) g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key_press), c);
  gtk_widget_show(dialog);
  if (request.directory) open_location_entry(dialog);
}

}  // namespace kavo::shell
