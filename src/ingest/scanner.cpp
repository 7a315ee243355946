#include "ingest/scanner.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <unordered_set>

#include "store/db.h"
#include "base/log.h"
#include "base/readable.h"
#include "base/thread_annotations.h"
#include "store/storage_key.h"
#include "media/formats.h"
#include "media/thumbnail.h"
#include "ingest/not_photos.h"

namespace kavo::ingest {

bool is_image_extension(std::string_view ext) {
  const media::ImageFormat* format = media::format_of_extension(ext);
  return format && format->scanned;
}

namespace {

// Upserts per store transaction: one commit for this many new or changed files.
constexpr std::size_t kUpsertBatch = 2000;

// Whether nothing is at `path` any more (a file moved away), as opposed to
// an entry that is there but is no photo.
bool is_gone(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Whether the root of a row's folder is there, on its recorded device: a
// row of a folder whose disk is away stays with it.
bool root_there(const store::SameFile& row) {
  struct stat st;
  if (::stat(row.folder_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return !row.folder_device || row.folder_device == static_cast<std::int64_t>(st.st_dev);
}

std::string real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  ::free(r);
  return out;
}

struct Walk {
  store::Db& db;
  std::int64_t folder_id;
  const store::FileMap& stored;
  // Keys of the library folders nested in this one: their directories are
  // theirs to scan.
  const std::unordered_set<std::string>& nested;
  // Every library folder's path, resolved when a link is first met.
  const std::vector<std::string>& folder_paths;
  bool find_moves = false;  // the library has rows a new file may be
  // Keys met on disk: those of stored rows by the address of their text in
  // `stored` (no copy per file), the others as text.
  std::unordered_set<const std::string*> seen_stored = {};
  std::string key = {};  // the key of the file at hand, its buffer reused
  ScanSummary summary = {};
  std::vector<std::string> unreadable_keys = {};  // directories below the root that could not be listed
  int root_errno = 0;                        // the root could not be listed whole
  std::size_t root_entries = 0;
  std::string error = {};
  std::vector<store::FileUpsert> pending = {};  // upserts not yet handed to the store, in walk order
  std::vector<bool> fresh = {};                 // per pending upsert: its key has no row of this folder
  std::vector<store::StoredFile> identities = {};  // unchanged rows whose device or inode changed
  std::unordered_set<std::int64_t> claimed = {};   // rows moved to a file of this scan
  std::vector<std::string> real_roots = {};
  bool have_real_roots = false;

  // Gives each new file the row of the vanished file it is, if any: a row
  // whose file is gone and whose folder is there, each row once.
  bool match_moves() {
    std::vector<std::size_t> at;
    std::vector<store::FileUpsert> ask;
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (fresh[i]) at.push_back(i), ask.push_back(pending[i]);
    if (ask.empty()) return true;
    auto same = db.find_same_files(ask);
    if (!same) {
      error = std::move(same.error());
      return false;
    }
    for (std::size_t j = 0; j < at.size(); ++j)
      for (const auto& row : (*same)[j]) {
        // A row of a folder whose disk is away keeps its file unless this is
        // that very file (device and inode): a library folder renamed inside
        // another one leaves its own root gone.
        if (claimed.count(row.id) || !is_gone(row.display_path) || (!row.same_inode && !root_there(row))) continue;
        pending[at[j]].move_id = row.id;
        claimed.insert(row.id);
        break;
      }
    return true;
  }

  // Whether the link at `path` leads into a library folder, where the file
  // it names is listed under its own path.
  bool links_into_library(const std::string& path) {
    if (!have_real_roots) {
      for (const auto& p : folder_paths)
        if (std::string r = real_path(p); !r.empty()) real_roots.push_back(std::move(r));
      have_real_roots = true;
    }
    const std::string real = real_path(path);
    if (real.empty()) return false;
    for (const auto& r : real_roots)
      if (store::path_at_or_below(real, r)) return true;
    return false;
  }

  // Hands the pending upserts to the store as one batch; false when one
  // failed (the ones before it are written, the rest are not).
  bool flush() {
    if (pending.empty()) return true;
    if (find_moves && !match_moves()) return false;
    store::Db::UpsertBatch r = db.upsert_files(folder_id, pending);
    for (std::size_t i = 0; i < r.ids.size(); ++i) {
      const std::int64_t asked = pending[i].move_id;
      if (asked && r.ids[i] == asked) {
        ++summary.moved;
        continue;
      }
      if (asked) claimed.erase(asked);
      summary.changed_ids.push_back(r.ids[i]);
      ++summary.changed;
    }
    pending.clear();
    fresh.clear();
    if (r.error) {
      error = std::move(*r.error);
      return false;
    }
    return true;
  }

  // One entry of a listing, as the walk found it.
  struct Entry {
    std::string name;
    enum Kind : unsigned char { kSkip, kDir, kFile } kind = kSkip;
    bool have_stat = false;  // a listed image file whose metadata was read
    bool link = false;       // a symbolic link to a file
    std::int64_t size = 0, mtime = 0, device = 0, inode = 0;
  };

  // Sorts out one entry: a directory to enter, an image file to count as
  // seen (with its metadata when it could be read), or nothing. `at` and
  // `name` name it as for fstatat.
  static void classify(int at, const char* name_at, Entry& e, unsigned char type) {
    struct stat st;
    bool have_stat = false;
    if (type == DT_DIR) {
      e.kind = Entry::kDir;
      return;
    }
    if (type == DT_UNKNOWN) {
      if (::fstatat(at, name_at, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISDIR(st.st_mode)) {
        e.kind = Entry::kDir;
        return;
      }
      if (S_ISLNK(st.st_mode)) type = DT_LNK;
      else if (S_ISREG(st.st_mode)) have_stat = true, type = DT_REG;
      else return;
    }
    // A link counts only when it leads to a regular file; a broken one is
    // not seen, so its row goes.
    if (type == DT_LNK) {
      if (::fstatat(at, name_at, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
      have_stat = true;
      e.link = true;
    } else if (type != DT_REG) {
      return;
    }
    const std::string& name = e.name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return;
    if (!is_image_extension(std::string_view(name).substr(dot + 1))) return;
    e.kind = Entry::kFile;
    // A listed image file is seen even when its metadata cannot be read.
    if (!have_stat && ::fstatat(at, name_at, &st, 0) != 0) return;
    e.have_stat = true;
    e.size = st.st_size;
    e.mtime = st.st_mtim.tv_sec;
    e.device = static_cast<std::int64_t>(st.st_dev);
    e.inode = static_cast<std::int64_t>(st.st_ino);
  }

  // Directories are entered in listing order after the listing is read and
  // its image files are examined through the directory's handle (no path
  // lookup per file), so one directory is open at a time.
  bool dir(const std::string& path, bool is_root) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
      if (is_root) root_errno = errno;
      else unreadable_keys.push_back(store::normalize_storage_path(path));
      return true;
    }
    std::vector<Entry> entries;
    std::vector<unsigned char> types;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      entries.push_back({e->d_name});
      types.push_back(e->d_type);
    }
    int listing_errno = errno;
    // A listing cut short by an I/O error leaves unseen files; keep their rows.
    if (listing_errno && is_root) root_errno = listing_errno;
    else if (listing_errno) unreadable_keys.push_back(store::normalize_storage_path(path));
    if (is_root) root_entries = entries.size();
    const int fd = ::dirfd(d);
    for (std::size_t i = 0; i < entries.size(); ++i) classify(fd, entries[i].name.c_str(), entries[i], types[i]);
    ::closedir(d);

    std::string prefix = path;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // The storage key of a file here is this key prefix and its name, bytes
    // as listed: the key function works on the text alone.
    const std::string key_prefix = store::normalize_storage_path(prefix + "x");
    const std::size_t key_at = key_prefix.size() - 1;
    for (auto& e : entries) {
      if (e.kind == Entry::kSkip || is_not_photos(path, e.name, e.kind == Entry::kDir)) continue;
      key.assign(key_prefix, 0, key_at);
      key += e.name;
      if (e.kind == Entry::kDir) {
        if (nested.count(key)) continue;
        if (!dir(prefix + e.name, false)) return false;
        continue;
      }
      if (e.link && links_into_library(prefix + e.name)) continue;
      if (!file(prefix, e)) return false;
    }
    return true;
  }

  void see(store::FileMap::const_iterator it) {
    if (it != stored.end()) seen_stored.insert(&it->first);
  }

  // A listed image file, under the storage key in `key`.
  bool file(const std::string& dir_prefix, const Entry& e) {
    auto it = stored.find(key);
    see(it);
    if (!e.have_stat) return true;
    if (it != stored.end() && it->second.size == e.size && it->second.mtime == e.mtime) {
      if (it->second.device != e.device || it->second.inode != e.inode)
        identities.push_back({it->second.id, e.size, e.mtime, e.device, e.inode});
      return true;
    }
    pending.push_back({key, dir_prefix + e.name, e.name, e.size, e.mtime, e.device, e.inode});
    fresh.push_back(it == stored.end());
    return pending.size() < kUpsertBatch || flush();
  }

  // A root that names a file rather than a directory.
  bool root_file(const std::string& path) {
    auto slash = path.rfind('/');
    Entry e{slash == std::string::npos ? path : path.substr(slash + 1)};
    classify(AT_FDCWD, path.c_str(), e, DT_UNKNOWN);
    if (e.kind == Entry::kDir) return dir(path, false);
    if (e.kind == Entry::kSkip) return true;
    key = store::normalize_storage_path(path);
    auto it = stored.find(key);
    see(it);
    if (!e.have_stat) return true;
    if (it != stored.end() && it->second.size == e.size && it->second.mtime == e.mtime) return true;
    pending.push_back({key, path, e.name, e.size, e.mtime, e.device, e.inode});
    fresh.push_back(false);
    return true;
  }
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One lock per (library, folder): two scans of one folder at once would each
// delete the rows the other just wrote for files it had not yet met.
struct FolderScanLocks {
  base::Mutex m;
  std::map<std::pair<const store::Db*, std::int64_t>, std::unique_ptr<base::Mutex>> registry GUARDED_BY(m);
};
base::Mutex& folder_scan_lock(const store::Db& db, std::int64_t folder_id) {
  static auto* locks = new FolderScanLocks;  // never destroyed: detached scans may run at exit
  base::MutexLock g(locks->m);
  auto& m = locks->registry[{&db, folder_id}];
  if (!m) m = std::make_unique<base::Mutex>();
  return *m;
}

bool same_root(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why an empty root is taken for a disk that is away (the bare mount point
// left behind) rather than for a folder its owner emptied; nullptr when it
// is just empty. Without a recorded device, a folder with rows is kept.
const char* empty_root_unavailable(const struct stat& root, const std::optional<std::int64_t>& recorded,
                                   bool has_rows) {
  if (recorded && *recorded != static_cast<std::int64_t>(root.st_dev)) return "empty and not on its disk";
  if (!recorded && has_rows) return "empty, and its disk never recorded";
  return nullptr;
}

// Files the AI queue could not read go back to pending once they open.
Status requeue_readable(store::Db& db, std::int64_t folder_id, std::vector<std::int64_t>& ids) {
  KAVO_TRY_ASSIGN(const auto waiting, db.get_unreadable_ai_files(folder_id));
  for (const auto& [id, path] : waiting) {
    if (!base::can_open_for_reading(path)) continue;
    KAVO_TRY(db.set_ai_processed(id, store::kAiPending));
    ids.push_back(id);
  }
  return {};
}

}  // namespace

Result<ScanSummary> scan_folder(store::Db& db, std::int64_t folder_id,
                                const std::string& folder_path, std::vector<Vanished>* deferred) {
  base::MutexLock serial(folder_scan_lock(db, folder_id));
  struct stat st;
  if (::stat(folder_path.c_str(), &st) != 0) {
    base::log_warn("kavo::scanner", "folder not exists: {}", folder_path);
    ScanSummary missing;
    missing.unavailable = true;
    return missing;
  }
  bool root_is_dir = S_ISDIR(st.st_mode);
  KAVO_TRY_ASSIGN(const store::FileMap stored, db.get_file_map(folder_id));
  KAVO_TRY_ASSIGN(const std::optional<std::int64_t> recorded, db.get_folder_device(folder_id));
  KAVO_TRY_ASSIGN(const auto folders, db.get_folder_keys());
  std::unordered_set<std::string> nested;
  std::vector<std::string> folder_paths;
  std::string own_key;
  for (const auto& [id, key] : folders)
    if (id == folder_id) own_key = key;
  for (const auto& [id, key] : folders) {
    folder_paths.push_back(key);
    if (id != folder_id && key != own_key && store::path_at_or_below(key, own_key)) nested.insert(key);
  }
  // In a library without rows no new file can be a moved one.
  KAVO_TRY_ASSIGN(const bool library_has_rows, db.has_files());

  Walk w{db, folder_id, stored, nested, folder_paths, library_has_rows};
  w.seen_stored.reserve(stored.size());
  bool ok;
  if (root_is_dir) {
    ok = w.dir(folder_path, true);
  } else {
    ok = w.root_file(folder_path);
  }
  if (ok) ok = w.flush();
  if (!ok) return Err(w.error);
  // From here on an unavailable folder keeps every row; files written by a
  // listing cut short stay written and are reported.
  w.summary.unavailable = true;
  // A root that exists but cannot be listed must not empty the folder.
  if (w.root_errno) {
    base::log_warn("kavo::scanner", "folder not readable: {}: {}", folder_path, std::strerror(w.root_errno));
    return std::move(w.summary);
  }
  if (root_is_dir && w.root_entries == 0) {
    if (const char* why = empty_root_unavailable(st, recorded, !stored.empty())) {
      base::log_warn("kavo::scanner", "folder unavailable: {}: {}", folder_path, why);
      return std::move(w.summary);
    }
  }
  // The disk may have gone during the walk.
  if (!same_root(st, folder_path)) {
    base::log_warn("kavo::scanner", "folder changed during the scan: {}", folder_path);
    return std::move(w.summary);
  }
  w.summary.unavailable = false;
  if (root_is_dir && recorded != static_cast<std::int64_t>(st.st_dev))
    KAVO_TRY(db.set_folder_device(folder_id, static_cast<std::int64_t>(st.st_dev)));
  // Rows below a directory that could not be listed stay.
  for (const auto& dk : w.unreadable_keys) {
    std::string prefix = dk + "/";
    for (const auto& [key, _] : stored)
      if (key.compare(0, prefix.size(), prefix) == 0) w.seen_stored.insert(&key);
  }
  KAVO_TRY(db.set_file_identities(w.identities));
  // When every row read at the start was met there is nothing to delete: the
  // folder's rows are those and the ones this scan wrote (only the scan makes
  // rows, and scans of one folder run one at a time).
  if (w.seen_stored.size() < stored.size()) {
    std::vector<store::IdKey> missing;
    for (const auto& [key, row] : stored)
      if (!w.seen_stored.count(&key) && !w.claimed.count(row.id)) missing.push_back({row.id, key});
    std::vector<std::int64_t> ids;
    for (const auto& m : missing) ids.push_back(m.first);
    KAVO_TRY_ASSIGN(const auto records, db.get_files_by_ids(ids));
    std::vector<store::IdKey> now;
    for (std::size_t i = 0, r = 0; i < missing.size() && r < records.size(); ++i) {
      if (records[r].id != missing[i].first) continue;  // gone meanwhile
      const std::string& shown = records[r++].path;
      if (deferred && is_gone(shown)) deferred->push_back({missing[i].first, missing[i].second, shown});
      else now.push_back(std::move(missing[i]));
    }
    KAVO_TRY_ASSIGN(const auto gone, db.delete_vanished(now));
    w.summary.deleted = gone.size();
  }
  KAVO_TRY(db.update_last_scan_time(folder_id, now_seconds()));
  KAVO_TRY(requeue_readable(db, folder_id, w.summary.changed_ids));
  if (w.summary.changed || w.summary.deleted)
    base::log_info("kavo::scanner", "scan folder {} -> changed: {}, deleted: {}, ai_pending: {}", folder_path,
              w.summary.changed, w.summary.deleted, w.summary.changed_ids.size());
  if (w.summary.moved) base::log_info("kavo::scanner", "scan folder {} -> moved: {}", folder_path, w.summary.moved);
  return std::move(w.summary);
}

Result<std::uint64_t> delete_vanished(store::Db& db, const std::vector<Vanished>& vanished) {
  std::vector<store::IdKey> still;
  for (const auto& v : vanished)
    if (is_gone(v.display_path)) still.push_back({v.id, v.key});
  KAVO_TRY_ASSIGN(const auto gone, db.delete_vanished(still));
  return std::uint64_t(gone.size());
}

}  // namespace kavo::ingest
