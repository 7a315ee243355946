// The reasons a command gives the user for a refusal the page shows as it
// is, in the page's language (the "language" setting, English unless it is
// "zh-CN"). Any thread; reads the setting through the store.
#pragma once

#include <string>

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::app {

enum class Reason {
  AiNotReady,        // no AI engine is loaded
  FolderIsRoot,      // add_folder "/"
  FolderIsSystem,    // a kernel file system (/proc, /sys, /dev, /run, cgroups)
  FolderIsKavo,      // KAVO's own data or cache directory
};

// The text of `reason` in the language stored in `db` (English when the
// setting is absent or unreadable).
std::string reason_text(store::Db& db, Reason reason);

}  // namespace kavo::app
