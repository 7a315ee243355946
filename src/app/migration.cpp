#include "app/migration.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>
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
  KAVO_TRY_ASSIGN(const fs::path tmp, copy_to_temp(from, to));
  return rename_into_place(tmp, to);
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

  // Copy all three first. The library goes into place last, and only when
  // every file the earlier directory holds copied: its presence ends every
  // later migration, and a library without its write-ahead log would lose
  // the commits still in the log.
  struct Item {
    const char* name;
    std::optional<fs::path> tmp;  // the complete copy, not yet in place
  };
  std::vector<Item> items = {{"db.sqlite-wal", {}}, {"db.sqlite-shm", {}}, {"db.sqlite", {}}};
  auto drop_copies = [&] {
    for (auto& item : items)
      if (item.tmp) fs::remove(*item.tmp, ec);
  };
  for (auto& item : items) {
    if (!fs::exists(earlier / item.name, ec)) continue;
    auto tmp = copy_to_temp(earlier / item.name, data_dir / item.name);
    if (!tmp) {
      base::log_warn("kavo", "migration: copy of {} failed: {}; retried at the next start", item.name, tmp.error());
      drop_copies();
      return;
    }
    item.tmp = *tmp;
  }
  // Side files placed so far; removed again if the library cannot follow.
  std::vector<fs::path> placed;
  for (auto& item : items) {
    fs::path to = data_dir / item.name;
    if (!item.tmp) {
      // A side file left from elsewhere must not be replayed into this library.
      fs::remove(to, ec);
      continue;
    }
    Status st = rename_into_place(*std::exchange(item.tmp, std::nullopt), to);
    if (!st.ok()) {
      base::log_warn("kavo", "migration: placing {} failed: {}; retried at the next start", item.name, st.error());
      drop_copies();
      for (const auto& p : placed) fs::remove(p, ec);
      return;
    }
    placed.push_back(to);
  }

  if (fs::exists(earlier / "cache", ec)) (void)copy_dir_all(earlier / "cache", data_dir / "cache");
}

}  // namespace kavo::app
