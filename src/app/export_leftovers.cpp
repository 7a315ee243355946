/*
 * Tracks folders with a running export in two places: a count per folder in memory and a JSON list
 * in the settings that outlives a kill. The first holder for a folder lists it and then deletes
 * stale temporaries; the last destructor takes it off the list. The sweep cleans listed folders
 * that have no live count. Constructor, destructor and sweep hold the one registry mutex
 * throughout, file work included, so none sees another's half-done change.
 */
#include "app/export_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "store/db.h"

namespace kavo::app {
namespace {

namespace fs = std::filesystem;

// The settings key listing the folders with an export at work (JSON array).
constexpr const char* kKey = "exports_in_progress";

struct Registry {
  base::Mutex m;
  std::map<std::string, int> at_work GUARDED_BY(m);  // this process's exports per folder
};
Registry& registry() {
  static auto* r = new Registry;  // used by worker threads up to _Exit
  return *r;
}

std::vector<std::string> noted(store::Db& db) {
  std::vector<std::string> out;
  auto v = db.get_setting(kKey);
  // A failed read, an absent key and text that is not a JSON array all count as an empty list.
  if (!v || !*v) return out;
  auto parsed = base::parse_json(**v);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& d : *parsed)
    if (d.is_string()) out.push_back(d.get<std::string>());
  return out;
}

void write_noted(store::Db& db, const std::vector<std::string>& dirs) {
  Json list = Json::array();
  for (const auto& d : dirs) list.push_back(d);
  if (auto r = db.set_setting(kKey, base::json_text(list)); !r.ok())
    base::log_warn("kavo", "export: cannot note the destination: {}", r.error());
}

// mkostemp's six characters: letters and digits.
bool temp_name(const char* name) {
  const std::string_view n(name), p(kExportTempPrefix);
  // The prefix has 13 characters, so a match has exactly 19: ".kavo-export-a1B2c3" passes,
  // ".kavo-export-a1B2c" does not.
  if (n.size() != p.size() + 6 || n.substr(0, p.size()) != p) return false;
  return std::all_of(n.begin() + static_cast<std::ptrdiff_t>(p.size()), n.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes the regular files of our temporary names directly in `dir`
// (links and anything else are left alone).
void remove_temps(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; only a failure leaves it to be closed
  // here.
  if (!d) {
    ::close(fd);
    return;
  }
  // Names are gathered first, so the directory does not change while readdir walks it.
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    if (!temp_name(e->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) found.push_back(e->d_name);
  }
  for (const auto& name : found) {
    if (::unlinkat(fd, name.c_str(), 0) == 0)
      base::log_info("kavo", "export: removed the leftover {}", base::log_quoted((dir / name).string()));
  }
  ::closedir(d);
}

}  // namespace

ExportInProgress::ExportInProgress(store::Db& db, fs::path dest) : db_(db), dest_(std::move(dest)) {
  Registry& r = registry();
  base::MutexLock g(r.m);
  // The old count decides: 0 means first holder, while 1 or more means a sweep here could delete a
  // live temporary.
  if (r.at_work[dest_.string()]++ > 0) return;  // another export writes there now
  auto dirs = noted(db_);
  if (std::find(dirs.begin(), dirs.end(), dest_.string()) == dirs.end()) {
    dirs.push_back(dest_.string());
    // Noted before the constructor returns, so a kill during the export finds the folder already
    // listed.
    write_noted(db_, dirs);
  }
  remove_temps(dest_);
}

ExportInProgress::~ExportInProgress() {
  Registry& r = registry();
  base::MutexLock g(r.m);
  if (--r.at_work[dest_.string()] > 0) return;
  r.at_work.erase(dest_.string());
  auto dirs = noted(db_);
  std::erase(dirs, dest_.string());
  write_noted(db_, dirs);
}

void sweep_interrupted_exports(store::Db& db) {
  Registry& r = registry();
  base::MutexLock g(r.m);
  const auto dirs = noted(db);
  if (dirs.empty()) return;
  for (const auto& d : dirs)
    if (r.at_work.count(d) == 0) remove_temps(d);
  std::vector<std::string> still;
  // A folder in use stays listed; its last holder's destructor removes it.
  for (const auto& d : dirs)
    if (r.at_work.count(d) > 0) still.push_back(d);
  write_noted(db, still);
}

}  // namespace kavo::app
