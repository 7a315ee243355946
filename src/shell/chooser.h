// The file and folder chooser behind the page's dialog.open: a GTK file
// chooser dialog, modal over the window. In folder mode the location entry
// is open from the start, so that typing goes into it rather than into the
// list's type-ahead search, and Enter on a typed location that names an
// existing folder accepts that folder, as Select does ("…/Photos/" is
// Photos, whatever the inline completion appended). GTK's own Enter there
// changes into the folder and then does nothing, accepts the folder's first
// child, or makes a folder of a name that names none: Enter on such a name
// only rings the bell, and a folder made while the chooser was open is
// never answered (a message box says why). Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace kavo::shell {

struct ChooserRequest {
  std::string title;
  bool directory = false;
  bool multiple = false;
};

// Shows the chooser and returns at once. `done` runs once on the main loop
// with the chosen paths in the file system's bytes (empty when cancelled or
// closed); the dialog owns itself and goes when answered.
void open_chooser(GtkWindow* parent, const ChooserRequest& request,
                  std::function<void(std::vector<std::string>)> done);

// The path a typed location stands for: "~" and "~/..." below `home`, a
// relative text below `current`, made lexically normal without a trailing
// "/". nullopt for empty text and for URIs ("scheme://"), which GTK resolves
// itself. Pure; any thread.
std::optional<std::filesystem::path> typed_location(std::string_view text, const std::filesystem::path& current,
                                                    const std::filesystem::path& home);

}  // namespace kavo::shell
