// One window per library: the first start of a library owns a session-bus
// name made from the library's directory (a GApplication's unique
// instance); a later start of the same library asks that one to bring its
// window forward and exits. Main thread only, after gtk_init.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kavo::shell {

enum class Instance {
  Primary,    // this process owns the library; `on_activate` runs when a later start asks
  Forwarded,  // another process owns it and was asked to present its window: exit
  Alone,      // no session bus: the process runs without the check
};

// The application id for the library at `data_dir`: "app.kavo.photos.L"
// and 16 hex digits of the SHA-256 of the path, so that two libraries (two
// XDG_DATA_HOME) never meet.
std::string instance_id(const std::filesystem::path& data_dir);

// Claims the library at `data_dir`. The application object lives for the
// process; `on_activate` is called on the main loop.
Instance claim_instance(const std::filesystem::path& data_dir, std::function<void()> on_activate);

// Gives the library up before the process restarts itself, so that the new
// process finds it free (synchronous; harmless when not Primary).
void release_instance();

}  // namespace kavo::shell
