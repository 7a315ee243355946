/*
 * Builds the two per-user paths from the environment through resolve(), which only composes a
 * path: it neither creates the directory nor checks that it exists.
 */
#include "app/app_dirs.h"

#include <cstdlib>

namespace kavo::app {
namespace {

// The XDG base directory rule: a relative value is ignored.
std::optional<std::filesystem::path> resolve(const char* xdg_var, const char* home_suffix) {
  const char* xdg = std::getenv(xdg_var);
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / kAppIdentifier;
  // HOME=/home/u gives /home/u/.local/share/app.kavo.photos for data; an empty or relative HOME
  // counts as unset.
  const char* home = std::getenv("HOME");
  if (home && *home && std::filesystem::path(home).is_absolute())
    return std::filesystem::path(home) / home_suffix / kAppIdentifier;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() { return resolve("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_cache_dir() { return resolve("XDG_CACHE_HOME", ".cache"); }

}  // namespace kavo::app
