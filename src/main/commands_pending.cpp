// Commands whose subsystem has not been built yet. Each answers with an error
// naming what is missing; the subsystem deletes its lines when it lands.
#include <cstdlib>

#include <fmt/format.h>

#include "log.h"
#include "main/app_handle.h"
#include "main/commands.h"

namespace kavo::commands {
namespace {
Result<Json> missing(const char* command, const char* what) {
  return Err(fmt::format("{} is not available yet: {} is not built", command, what));
}
constexpr const char* kAi = "the AI engine";
constexpr const char* kFiles = "file handling";
}  // namespace


// ---- AI ----

// ---- file commands ----
Result<Json> export_files(const State&, const Ids&, const std::string&) { return missing("export_files", kFiles); }
Result<Json> delete_files(const State&, const Ids&) { return missing("delete_files", kFiles); }
Result<Json> reveal_in_folder(const std::string&) { return missing("reveal_in_folder", kFiles); }
Result<Json> set_wallpaper(const std::string&) { return missing("set_wallpaper", kFiles); }
[[noreturn]] void restart_app(AppHandle& app) { log::info("kavo", "restart_app"); app.restart(); std::abort(); }
}  // namespace kavo::commands
