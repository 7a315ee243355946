// The folder chooser as a user drives it: for each case, opens the chooser
// over a fixture folder, types a location on the X keyboard (XTest), presses
// Enter and checks the folder the chooser answered. Exits 0 when every case
// gave its folder. Run under xvfb-run.
//   kavo_chooser_probe
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/chooser.h"

namespace fs = std::filesystem;

namespace {

struct Case {
  std::string typed;  // "@" stands for the fixture folder
  std::string want;   // below the fixture folder; empty: no answer (Escape closes the chooser)
  bool settle = false;  // Enter only once the inline completion has had its time
};

// GTK's own Enter: "two" and "@/two" did nothing (the list's type-ahead, or
// a change into the folder), "@/target" answered its only child "inner",
// "@/photos/" answered (and made) the completion "photos/202", and
// "@/photos/fresh" made that folder and answered it.
const Case kCases[] = {
    {"@/two", "two"},
    {"@/target", "target"},
    {"two", "two"},
    {"@/empty/", "empty"},
    {"@/two/a/..", "two"},
    {"~/target", "target"},
    {"@/photos/", "photos", true},
    {"@/photos/fresh", "", true},
};
// Folders that no case may leave on disk.
const char* const kNeverMade[] = {"photos/202", "photos/fresh"};

std::string root;
std::size_t next = 0;
int failures = 0;
GtkWidget* parent = nullptr;

void press(Display* d, KeySym sym, bool shift) {
  const KeyCode shift_key = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode key = XKeysymToKeycode(d, sym);
  if (shift) XTestFakeKeyEvent(d, shift_key, True, 0);
  XTestFakeKeyEvent(d, key, True, 0);
  XTestFakeKeyEvent(d, key, False, 0);
  if (shift) XTestFakeKeyEvent(d, shift_key, False, 0);
}

void press_now(KeySym sym) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  press(d, sym, false);
  XFlush(d);
}

// Enter, and for a case without an answer Escape a second later (the
// chooser is still open, or a message box over it).
void finish(const struct Case* c) {
  press_now(XK_Return);
  // Twice: the first may only close the completion's list.
  if (c->want.empty()) {
    for (guint ms : {1000u, 1500u})
      g_timeout_add(ms, +[](gpointer) -> gboolean { press_now(XK_Escape); return G_SOURCE_REMOVE; }, nullptr);
  }
}

std::string typed_text(const Case* c) { return c->typed[0] == '@' ? root + c->typed.substr(1) : c->typed; }

void type(const Case* c) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  for (char ch : typed_text(c)) {
    const char name[2] = {ch, 0};
    const KeySym sym = ch == '/' ? XK_slash : ch == '.' ? XK_period : ch == '~' ? XK_asciitilde : XStringToKeysym(name);
    press(d, sym, ch == '~' || std::isupper(static_cast<unsigned char>(ch)) != 0);
  }
  XFlush(d);
  if (!c->settle) {
    finish(c);
    return;
  }
  g_timeout_add(1200, +[](gpointer data) -> gboolean {
    finish(static_cast<const Case*>(data));
    return G_SOURCE_REMOVE;
  }, const_cast<Case*>(c));
}

void run_next();

// Types once the location entry is on screen: keys that come before reach
// a widget that is not realized and are lost.
void on_entry_mapped(GtkWidget* entry, gpointer data) {
  g_signal_handlers_disconnect_by_func(entry, reinterpret_cast<gpointer>(on_entry_mapped), data);
  // Once the map has run its course: typing within it stalls the chooser.
  g_idle_add(+[](gpointer c) -> gboolean {
    type(static_cast<const Case*>(c));
    return G_SOURCE_REMOVE;
  }, data);
}

// The dialog has the keyboard: its focus must be the location entry.
gboolean on_focused(GtkWidget* dialog, GdkEvent*, gpointer data) {
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_focused), data);
  const auto* c = static_cast<const Case*>(data);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (!focus || !GTK_IS_ENTRY(focus)) {
    std::printf("FAIL %s: the location entry has no focus\n", c->typed.c_str());
    ++failures;
    gtk_main_quit();
  } else if (gtk_widget_get_mapped(focus)) {
    type(c);
  } else {
    g_signal_connect_after(focus, "map", G_CALLBACK(on_entry_mapped), data);
  }
  return FALSE;
}

void run_next() {
  if (next == std::size(kCases)) {
    gtk_main_quit();
    return;
  }
  const Case* c = &kCases[next++];
  kavo::shell::open_chooser(GTK_WINDOW(parent), {"Select Folder", true, false},
                            [c](std::vector<std::string> chosen) {
                              const std::string want = c->want.empty() ? "(none)" : root + "/" + c->want;
                              const std::string got = chosen.empty() ? "(none)" : chosen.front();
                              if (chosen.size() > 1 || got != want) {
                                std::printf("FAIL typed %s: got %s, want %s\n", c->typed.c_str(), got.c_str(),
                                            want.c_str());
                                ++failures;
                              } else {
                                std::printf("ok   typed %s: %s\n", c->typed.c_str(), got.c_str());
                              }
                              g_idle_add(+[](gpointer) -> gboolean { run_next(); return G_SOURCE_REMOVE; }, nullptr);
                            });
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data))
      g_signal_connect(l->data, "focus-in-event", G_CALLBACK(on_focused), const_cast<Case*>(c));
  }
  g_list_free(tops);
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kavochooserXXXXXX";  // letters only: typed key by key
  if (!mkdtemp(tmpl)) return 2;
  root = tmpl;
  // The chooser opens at home: relative text is typed there.
  setenv("HOME", tmpl, 1);
  if (!gtk_init_check(&argc, &argv)) return 2;
  for (const char* dir : {"target/inner", "two/a", "two/b", "empty", "photos/2023", "photos/2024"})
    fs::create_directories(root + "/" + dir);
  parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  // A bound on the whole run, should a case never answer.
  g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    std::printf("FAIL case %zu never answered\n", next);
    ++failures;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  run_next();
  gtk_main();
  for (const char* dir : kNeverMade) {
    if (!fs::exists(root + "/" + dir)) continue;
    std::printf("FAIL the chooser made %s\n", dir);
    ++failures;
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
