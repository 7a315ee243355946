#include "app/migration.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

namespace {

// The process id in a copy's temporary name ".<name>.kavo-part-<pid>-<seq>",
// or 0.
long part_owner(const std::string& name) {
  constexpr std::string_view kPart = ".kavo-part-";
  auto at = name.rfind(kPart);
  if (name.empty() || name[0] != '.' || at == std::string::npos) return 0;
  long pid = 0;
  std::size_t i = at + kPart.size(), digits = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 1'000'000'000) pid = pid * 10 + (name[i++] - '0');
  if (i == digits || i + 1 >= name.size() || name[i] != '-') return 0;
  for (++i; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  return pid;
}

// Removes the temporary copies in `dir` left by a copy that never finished
// (a crash, a power cut): those of this process (none is in flight before
// the migration starts) and of processes that are gone.
void remove_partial_copies(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const long pid = part_owner(it->path().filename().string());
    if (pid <= 0) continue;
    const bool owner_gone = pid == long(::getpid()) || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
    if (!owner_gone || !it->is_regular_file(ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm))
      base::log_info("kavo", "migration: removed the partial copy {}", base::log_quoted(it->path().string()));
  }
}

}  // namespace

Result<bool> migrate_old_data(const fs::path& given) {
  // A trailing separator would make the directory its own parent.
  const fs::path data_dir = given.has_filename() ? given : given.parent_path();
  for (const fs::path& d : {data_dir, data_dir / "cache", data_dir / "cache" / "thumbnails"}) remove_partial_copies(d);
  // "/" has no parent; "." has the empty parent, so the earlier directory is
  // then looked for under the working directory.
  if (data_dir.empty() || data_dir == data_dir.root_path()) return false;
  fs::path earlier = data_dir.parent_path() / kEarlierAppIdentifier;
  if (earlier == data_dir) return false;
  std::error_code ec;
  if (!fs::exists(earlier / "db.sqlite", ec)) return false;
  if (fs::exists(data_dir / "db.sqlite", ec)) return false;

  base::log_info("kavo", "migrating app data from {} to {}", base::log_quoted(earlier.string()),
            base::log_quoted(data_dir.string()));
  fs::create_directories(data_dir, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));

  // Copy all first. The library goes into place last, and only with its
  // write-ahead log when the earlier directory holds one: its presence ends
  // every later migration, and a library without its log would lose the
  // commits still in the log. The shared-memory file is only an index of
  // the log, which SQLite rebuilds: one that fails to copy is left out.
  struct Item {
    const char* name;
    bool needed;
    std::optional<fs::path> tmp;  // the complete copy, not yet in place
  };
  std::vector<Item> items = {{"db.sqlite-wal", true, {}}, {"db.sqlite-shm", false, {}}, {"db.sqlite", true, {}}};
  auto drop_copies = [&] {
    for (auto& item : items)
      if (item.tmp) fs::remove(*item.tmp, ec);
  };
  for (auto& item : items) {
    if (!fs::exists(earlier / item.name, ec)) continue;
    auto tmp = copy_to_temp(earlier / item.name, data_dir / item.name);
    if (!tmp && !item.needed) {
      base::log_warn("kavo", "migration: copy of {} failed: {}; SQLite rebuilds it", item.name, tmp.error());
      continue;
    }
    if (!tmp) {
      base::log_warn("kavo", "migration: copy of {} failed: {}; retried at the next start", item.name, tmp.error());
      drop_copies();
      return Err(fmt::format("copy of {} failed: {}", item.name, tmp.error()));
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
      return Err(fmt::format("placing {} failed: {}", item.name, st.error()));
    }
    placed.push_back(to);
  }

  if (fs::exists(earlier / "cache", ec)) (void)copy_dir_all(earlier / "cache", data_dir / "cache");
  return true;
}

void undo_migration(const fs::path& data_dir) {
  std::error_code ec;
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"}) fs::remove(data_dir / name, ec);
}

}  // namespace kavo::app
