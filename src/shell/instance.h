// One window per library: the first start of a library owns a session-bus
// name made from the library's directory (a GApplication's unique
// instance); a later start of the same library asks that one to bring its
// window forward and exits. Whatever the bus says, the owner also holds a
// lock on a file beside the library's database, so that a start that cannot
// reach the bus (or reaches another one) is kept out all the same and says
// why. Main thread only, after gtk_init.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kavo::shell {

enum class Instance {
  Primary,    // this process owns the library; `on_activate` runs when a later start asks
  Forwarded,  // another process owns it and was asked to present its window: exit
  Alone,      // no session bus, the library's lock is ours: the process runs without being found by later starts
  Taken,      // another process holds the library's lock: tell the user (tell_library_taken) and exit
};

// The lock file of the library at `data_dir`, beside its database.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

// The application id for the library at `data_dir`: "app.kavo.photos.L"
// and 16 hex digits of the SHA-256 of the path, so that two libraries (two
// XDG_DATA_HOME) never meet.
std::string instance_id(const std::filesystem::path& data_dir);

// Claims the library at `data_dir` (creating the directory when missing).
// The application object and the lock live for the process; `on_activate`
// is called on the main loop.
Instance claim_instance(const std::filesystem::path& data_dir, std::function<void()> on_activate);

// Gives the library up (the bus name and the lock) before the process
// restarts itself, so that the new process finds it free (synchronous;
// harmless when nothing is held).
void release_instance();

// A modal message box saying that the library is open in another window;
// returns once the user has closed it.
void tell_library_taken(const std::filesystem::path& data_dir);

}  // namespace kavo::shell
