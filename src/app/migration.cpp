#include "app/migration.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <atomic>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "store/library_check.h"

namespace kavo::app {
namespace fs = std::filesystem;

namespace {

// Sequence numbers of the process's temporary copy names.
std::atomic<unsigned> g_copy_temp_seq{0};

bool library_copy_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}
std::atomic<CopyFileFn> g_copy_file{library_copy_file};

fs::path temp_name_for(const fs::path& to) {
  return to.parent_path() /
         fmt::format(".{}.kavo-part-{}-{}", to.filename().string(), ::getpid(), g_copy_temp_seq++);
}

// Copies `from` to `tmp`, which must not be in use. GCC 12's copy_file can
// answer success for a copy a full disk cut short (12 MB copied as 6.5 MB
// was seen), so the copy's size is held against the source's. With `sync` the copy is on the disk before
// this returns, so that a rename that follows never puts an empty file in
// place after a power cut.
Status copy_checked(const fs::path& from, const fs::path& tmp, bool sync) {
  std::error_code ec;
  const std::uintmax_t want = fs::file_size(from, ec);
  if (ec) return Err(ec.message());
  (void)g_copy_file.load()(from, tmp, ec);
  std::error_code size_ec;
  const std::uintmax_t got = fs::file_size(tmp, size_ec);
  if (ec || size_ec || got != want) {
    // The library answers a full disk with "Input/output error", or not at
    // all: the free space tells.
    std::error_code space_ec;
    const fs::space_info room = fs::space(tmp.parent_path(), space_ec);
    const std::uintmax_t copied = size_ec ? 0 : got;
    if (!space_ec && room.available + copied < want)
      return Err(fmt::format("the disk is full ({:.1f} MB needed, {:.1f} MB free)", double(want) / 1e6,
                             double(room.available + copied) / 1e6));
    if (ec) return Err(ec.message());
    if (size_ec) return Err(size_ec.message());
    return Err(fmt::format("short copy ({} of {} bytes)", got, want));
  }
  if (sync) {
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(std::strerror(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Err(std::strerror(err));
  }
  return {};
}

// Copies `from` to a temporary name beside `to`; the caller renames it.
Result<fs::path> copy_to_temp(const fs::path& from, const fs::path& to) {
  fs::path tmp = temp_name_for(to);
  Status st = copy_checked(from, tmp, false);
  if (!st.ok()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Err(st.error());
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

void set_copy_file_for_test(CopyFileFn f) { g_copy_file.store(f ? f : library_copy_file); }

Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  KAVO_TRY_ASSIGN(const fs::path tmp, copy_to_temp(from, to));
  return rename_into_place(tmp, to);
}

namespace {

// copy_dir_all; with `keep_whole`, a file already at its destination with
// the source's size is left as it is (each file arrived whole through its
// temporary name, so it is a finished copy).
Status copy_tree(const fs::path& from, const fs::path& to, bool keep_whole) {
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
      KAVO_TRY(copy_tree(it->path(), dest, keep_whole));
      continue;
    }
    if (keep_whole) {
      std::error_code e1, e2;
      const auto have = fs::file_size(dest, e1);
      if (!e1 && fs::is_regular_file(fs::symlink_status(dest, e2)) && have == fs::file_size(it->path(), e2) && !e2)
        continue;
    }
    KAVO_TRY(copy_file_atomic(it->path(), dest));
  }
  if (ec) return Err(ec.message());
  return {};
}

}  // namespace

Status copy_dir_all(const fs::path& from, const fs::path& to) { return copy_tree(from, to, false); }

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
    if (!owner_gone) continue;
    std::error_code rm;
    // A file, or the directory of a library copy that was not checked yet.
    const bool dir = it->is_directory(ec) && !it->is_symlink(ec);
    if (!dir && !it->is_regular_file(ec)) continue;
    if (dir ? fs::remove_all(it->path(), rm) > 0 : fs::remove(it->path(), rm))
      base::log_info("kavo", "migration: removed the partial copy {}", base::log_quoted(it->path().string()));
  }
}

// Marks a cache copy under way: a start that finds it finishes the copy.
constexpr const char* kCacheUnfinished = ".cache-copy-unfinished";

// The cache copy of an earlier start that did not end (a crash, a full
// disk) is tried once more, keeping the files already copied; then it is
// given up either way: a thumbnail missing is made again.
void finish_cache_copy(const fs::path& data_dir, const fs::path& earlier) {
  std::error_code ec;
  if (!fs::exists(data_dir / kCacheUnfinished, ec)) return;
  Status st;
  if (fs::exists(earlier / "cache", ec)) st = copy_tree(earlier / "cache", data_dir / "cache", true);
  if (st.ok()) base::log_info("kavo", "migration: finished the cache copy of an earlier start");
  else base::log_warn("kavo", "migration: the cache copy failed again ({}); its missing thumbnails are made anew",
                      st.error());
  fs::remove(data_dir / kCacheUnfinished, ec);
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
  finish_cache_copy(data_dir, earlier);
  std::error_code ec;
  if (!fs::exists(earlier / "db.sqlite", ec)) return false;
  if (fs::exists(data_dir / "db.sqlite", ec)) return false;

  base::log_info("kavo", "migrating app data from {} to {}", base::log_quoted(earlier.string()),
            base::log_quoted(data_dir.string()));
  fs::create_directories(data_dir, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));

  // Copy all first, into a directory of their own where the files keep
  // their names, so that the check reads the library with its log. The
  // library goes into place last, and only when the earlier directory's
  // log copied too: its presence ends every later migration, and a library
  // without its log would lose the commits still in the log. The
  // shared-memory file is only an index of the log, which SQLite rebuilds:
  // one that fails to copy is left out.
  const fs::path stage = temp_name_for(data_dir / "library");
  fs::create_directory(stage, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", stage.string(), ec.message()));
  auto fail = [&](std::string text) -> Unexpected<std::string> {
    base::log_warn("kavo", "migration: {}; retried at the next start", text);
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return Err(std::move(text));
  };
  struct Item {
    const char* name;
    bool needed;
  };
  const Item items[] = {{"db.sqlite", true}, {"db.sqlite-wal", true}, {"db.sqlite-shm", false}};
  for (const auto& item : items) {
    if (!fs::exists(earlier / item.name, ec)) continue;
    Status st = copy_checked(earlier / item.name, stage / item.name, true);
    if (st.ok()) continue;
    if (item.needed) return fail(fmt::format("copy of {} failed: {}", item.name, st.error()));
    base::log_warn("kavo", "migration: copy of {} failed: {}; SQLite rebuilds it", item.name, st.error());
    fs::remove(stage / item.name, ec);
  }
  // Opening the copy also folds its log into it.
  Status whole = store::check_library_file(stage / "db.sqlite");
  if (!whole.ok()) return fail(fmt::format("the copy of the library cannot be used: {}", whole.error()));

  // Until the cache has arrived whole, a later start finishes it.
  const bool cache = fs::exists(earlier / "cache", ec);
  if (cache) {
    std::ofstream mark(data_dir / kCacheUnfinished);
    if (!mark) base::log_warn("kavo", "migration: cannot mark the cache copy: {}", std::strerror(errno));
  }
  // Side files placed so far; removed again if the library cannot follow.
  std::vector<fs::path> placed;
  for (const char* name : {"db.sqlite-wal", "db.sqlite-shm", "db.sqlite"}) {
    fs::path to = data_dir / name;
    if (!fs::exists(stage / name, ec)) {
      // A side file left from elsewhere must not be replayed into this library.
      fs::remove(to, ec);
      continue;
    }
    fs::rename(stage / name, to, ec);
    if (ec) {
      const std::string text = fmt::format("placing {} failed: {}", name, ec.message());
      for (const auto& p : placed) fs::remove(p, ec);
      fs::remove(data_dir / kCacheUnfinished, ec);
      return fail(text);
    }
    placed.push_back(to);
  }
  fs::remove_all(stage, ec);

  if (cache) {
    Status st = copy_dir_all(earlier / "cache", data_dir / "cache");
    if (st.ok()) fs::remove(data_dir / kCacheUnfinished, ec);
    else base::log_warn("kavo", "migration: the cache copy failed ({}); the next start finishes it", st.error());
  }
  return true;
}

void undo_migration(const fs::path& data_dir) {
  std::error_code ec;
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", kCacheUnfinished})
    fs::remove(data_dir / name, ec);
}

}  // namespace kavo::app
