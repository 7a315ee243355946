#include "app/migration.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace kavo::app {
namespace fs = std::filesystem;

namespace {

// Sequence numbers of the process's temporary copy names.
std::atomic<unsigned> g_copy_temp_seq{0};

fs::path temp_name_for(const fs::path& to) {
  return to.parent_path() /
         fmt::format(".{}.kavo-part-{}-{}", to.filename().string(), ::getpid(), g_copy_temp_seq++);
}

// Copies `from` to a temporary name beside `to`; the caller renames it.
Result<fs::path> copy_to_temp(const fs::path& from, const fs::path& to) {
  fs::path tmp = temp_name_for(to);
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Err(ec.message());
  }
  return tmp;
}

Status rename_into_place(const fs::path& tmp, const fs::path& to) {
  std::error_code ec;
  fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Err(ec.message());
  }
  return {};
}

}  // namespace

Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  auto tmp = copy_to_temp(from, to);
  if (!tmp) return Err(std::move(tmp.error()));
  return rename_into_place(*tmp, to);
}

Status copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Err(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return Err(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err(ec.message());
    fs::file_status st = it->symlink_status(ec);
    if (ec) return Err(ec.message());
    fs::path dest = to / it->path().filename();
    if (fs::is_directory(st)) {
      KAVO_TRY(copy_dir_all(it->path(), dest));
    } else {
      KAVO_TRY(copy_file_atomic(it->path(), dest));
    }
  }
  if (ec) return Err(ec.message());
  return {};
}

void migrate_old_data(const fs::path& given) {
  // A trailing separator would make the directory its own parent.
  const fs::path data_dir = given.has_filename() ? given : given.parent_path();
  // "/" has no parent; "." has the empty parent, so the earlier directory is
  // then looked for under the working directory.
  if (data_dir.empty() || data_dir == data_dir.root_path()) return;
  fs::path earlier = data_dir.parent_path() / kEarlierAppIdentifier;
  if (earlier == data_dir) return;
  std::error_code ec;
  if (!fs::exists(earlier / "db.sqlite", ec)) return;
  if (fs::exists(data_dir / "db.sqlite", ec)) return;

  base::log_info("kavo", "migrating app data from {} to {}", base::log_quoted(earlier.string()),
            base::log_quoted(data_dir.string()));
  fs::create_directories(data_dir, ec);
  if (ec) return;

  // Copy all three first; move the side files into place before db.sqlite,
  // whose presence ends every later migration.
  struct Item {
    const char* name;
    std::optional<fs::path> tmp;
  };
  std::vector<Item> items = {{"db.sqlite-wal", {}}, {"db.sqlite-shm", {}}, {"db.sqlite", {}}};
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"}) {
    if (!fs::exists(earlier / name, ec)) continue;
    auto tmp = copy_to_temp(earlier / name, data_dir / name);
    if (!tmp) continue;  // a failed copy is skipped; the next file is tried
    for (auto& item : items)
      if (std::string_view(item.name) == name) item.tmp = *tmp;
  }
  // Without the library itself the side files would be replayed into the
  // empty library made later: drop them.
  bool have_db = items.back().tmp.has_value();
  for (auto& item : items) {
    if (!item.tmp) continue;
    if (!have_db) {
      fs::remove(*item.tmp, ec);
    } else if (!rename_into_place(*item.tmp, data_dir / item.name).ok() &&
               &item == &items.back()) {
      fs::remove(data_dir / "db.sqlite-wal", ec);
      fs::remove(data_dir / "db.sqlite-shm", ec);
    }
  }

  if (fs::exists(earlier / "cache", ec)) (void)copy_dir_all(earlier / "cache", data_dir / "cache");
}

}  // namespace kavo::app
