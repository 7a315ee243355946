#include "ingest/scanner.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "store/db.h"
#include "base/log.h"
#include "base/readable.h"
#include "base/thread_annotations.h"
#include "base/unicode_text.h"
#include "store/storage_key.h"
#include "media/formats.h"
#include "media/thumbnail.h"
#include "ingest/not_photos.h"
#include "ingest/fingerprint.h"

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

std::string real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  ::free(r);
  return out;
}

// (device, inode): a file's identity on its file system.
struct Identity {
  std::int64_t device = 0, inode = 0;
  bool operator==(const Identity&) const = default;
};
struct IdentityHash {
  std::size_t operator()(const Identity& i) const noexcept {
    return std::hash<std::int64_t>()(i.inode) * 31u ^ std::hash<std::int64_t>()(i.device);
  }
};

// The path of `path` below `root` (both display paths), or "" when it does
// not lie below.
std::string_view below(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
    return {};
  return path.substr(root.size() + 1);
}

struct Walk {
  store::Db& db;
  std::int64_t folder_id;
  const std::string& folder_path;
  const store::FileMap& stored;
  // Keys of the library folders nested in this one: their directories are
  // theirs to scan.
  const std::unordered_set<std::string>& nested;
  // Every library folder's path, resolved when a link is first met.
  const std::vector<std::string>& folder_paths;
  // The library has rows a file found here may be (any row at all): files
  // under new keys, and known keys holding another file, wait for the end
  // of the walk, when it is known which rows' files are gone.
  bool find_moves = false;
  bool library_has_vanished = false;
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
  std::vector<store::StoredFile> identities = {};  // unchanged rows whose device or inode changed
  std::unordered_set<std::int64_t> claimed = {};   // rows moved to a file of this scan
  std::vector<std::string> real_roots = {};
  bool have_real_roots = false;
  // Identities of files with more than one hard link met so far: one file
  // is one photo, under the first of its names met.
  std::unordered_set<Identity, IdentityHash> linked = {};
  // Directories entered (a link to a directory may lead back up).
  std::unordered_set<Identity, IdentityHash> dirs_entered = {};
  // Files that wait for the end of the walk: under a key new to the folder,
  // or under a known key with another identity than its row's.
  struct Waiting {
    store::FileUpsert file;
    const store::FileMap::value_type* row = nullptr;  // the row of its key, if any
  };
  std::vector<Waiting> waiting = {};
  std::vector<store::RowFingerprint> prints = {};  // taken of files that get a row
  std::int64_t print_bytes = 0;
  // A folder's first scan: rows of library folders whose disks are away,
  // by their path below their folder (the same disk back at another
  // mount point, or a copy of it).
  // By path below the folder, case folded: an earlier build kept paths
  // lower-cased.
  struct AwayRow {
    std::int64_t id = 0;
    std::string key;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    bool identity = false;  // device and inode recorded
    std::string fingerprint;
  };
  std::unordered_map<std::string, AwayRow> away = {};

  // Hands the pending upserts to the store as one batch; false when one
  // failed (the ones before it are written, the rest are not).
  bool flush() {
    if (pending.empty()) return true;
    store::Db::UpsertBatch r = db.upsert_files(folder_id, pending);
    for (std::size_t i = 0; i < r.ids.size(); ++i) {
      summary.changed_ids.push_back(r.ids[i]);
      ++summary.changed;
    }
    pending.clear();
    if (r.error) {
      error = std::move(*r.error);
      return false;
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

  // One entry of a listing, as the walk found it.
  struct Entry {
    std::string name;
    enum Kind : unsigned char { kSkip, kDir, kFile } kind = kSkip;
    bool have_stat = false;  // a listed image file whose metadata was read
    bool link = false;       // a symbolic link (to a file or a directory)
    std::int64_t size = 0, mtime = 0, device = 0, inode = 0, nlink = 1;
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
    // A link counts only when it leads to a regular file or a directory (a
    // sub-folder moved to another disk and linked back); a broken one is
    // not seen, so its rows go.
    if (type == DT_LNK) {
      if (::fstatat(at, name_at, &st, 0) != 0) return;
      e.link = true;
      if (S_ISDIR(st.st_mode)) {
        e.kind = Entry::kDir;
        return;
      }
      if (!S_ISREG(st.st_mode)) return;
      have_stat = true;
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
    e.nlink = static_cast<std::int64_t>(st.st_nlink);
  }

  // Directories are entered in listing order after the listing is read and
  // its image files are examined through the directory's handle (no path
  // lookup per file), so one directory is open at a time.
  bool dir(const std::string& path, bool is_root) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
      const int err = errno;  // before the key's allocations
      if (is_root) root_errno = err;
      else unreadable_keys.push_back(store::normalize_storage_path(path));
      if (!is_root && err == ENAMETOOLONG)
        base::log_warn("kavo::scanner", "path too long, its photos kept as unavailable: {}", path);
      return true;
    }
    struct stat dst;
    if (::fstat(::dirfd(d), &dst) == 0 &&
        !dirs_entered.insert({std::int64_t(dst.st_dev), std::int64_t(dst.st_ino)}).second) {
      ::closedir(d);
      return true;  // met before through a link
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
        // A linked directory inside a library folder is listed there.
        if (e.link && links_into_library(prefix + e.name)) continue;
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
    // Another name of a file met already: not a photo of its own.
    if (e.nlink > 1 && !linked.insert({e.device, e.inode}).second) return true;
    if (it != stored.end()) {
      const store::StoredFile& row = it->second;
      const bool same_identity = row.device == e.device && row.inode == e.inode;
      // Another file at a known key may be another row's (names swapped, a
      // sequence renumbered); a row of an earlier build has no identity.
      if (!same_identity && row.inode && find_moves) {
        waiting.push_back({{key, dir_prefix + e.name, e.name, e.size, e.mtime, e.device, e.inode}, &*it});
        return true;
      }
      if (row.size == e.size && row.mtime == e.mtime) {
        if (!same_identity) identities.push_back({row.id, e.size, e.mtime, e.device, e.inode});
        return true;
      }
    } else if (find_moves) {
      waiting.push_back({{key, dir_prefix + e.name, e.name, e.size, e.mtime, e.device, e.inode}, nullptr});
      return true;
    }
    pending.push_back({key, dir_prefix + e.name, e.name, e.size, e.mtime, e.device, e.inode});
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
    return true;
  }

  // ---- The files that waited: which row each one is ----

  // The fingerprint of a waiting file, taken once; "" when unreadable.
  std::unordered_map<std::size_t, std::string> taken = {};
  const std::string& print_of(std::size_t i) {
    auto [at, fresh] = taken.try_emplace(i);
    if (fresh) {
      auto fp = fingerprint_file(waiting[i].file.display_path);
      // A file rewritten since the walk is judged at the next scan.
      if (fp && fp->size == waiting[i].file.size && fp->mtime == waiting[i].file.mtime) at->second = fp->text;
      if (fp) print_bytes += fp->bytes_read;
    }
    return at->second;
  }

  // Whether the row's content is the waiting file's: by fingerprint, or,
  // for a row that has none yet, by its size and time beside the identity
  // that found it.
  bool same_content(std::size_t i, const std::string& row_print, std::int64_t size, std::int64_t mtime,
                    bool by_identity) {
    if (!row_print.empty()) return print_of(i) == row_print;
    return by_identity && size == waiting[i].file.size && mtime == waiting[i].file.mtime;
  }

  static store::RowMove move_of(const store::FileUpsert& f, std::int64_t folder, std::int64_t id,
                                std::string from_key) {
    return {id, std::move(from_key), folder, f.key, f.display_path, f.filename, f.size, f.mtime, f.device, f.inode,
            {}};
  }

  // The order of decisions for each waiting file: a row elsewhere with its
  // identity and content takes it (renames, swaps, renumbering; another
  // name of a file that still has its row is no photo of its own); else the
  // row of its key keeps it (an in-place edit, an atomic save); else a
  // vanished or vanishing row with its content takes it back (a restore, a
  // copy then delete), an ambiguous one none; else it is a new photo.
  bool settle(const std::string& own_key) {
    if (waiting.empty()) return true;
    std::vector<store::FileUpsert> ask;
    ask.reserve(waiting.size());
    for (const auto& w : waiting) ask.push_back(w.file);
    auto found = db.find_candidates(ask, library_has_vanished);
    if (!found) return fail(std::move(found.error()));
    // This folder's rows by identity, and the identity now at each key met.
    std::unordered_map<Identity, const store::FileMap::value_type*, IdentityHash> by_identity;
    for (const auto& kv : stored)
      if (kv.second.inode) by_identity.emplace(Identity{kv.second.device, kv.second.inode}, &kv);
    std::unordered_map<const std::string*, Identity> now_at;
    for (const auto& w : waiting)
      if (w.row) now_at[&w.row->first] = {w.file.device, w.file.inode};
    auto holds_own = [&](const store::FileMap::value_type& kv) {
      if (!seen_stored.count(&kv.first)) return false;
      auto n = now_at.find(&kv.first);
      return n == now_at.end() || (n->second == Identity{kv.second.device, kv.second.inode});
    };
    // This folder's rows whose files were not met, by size; and the
    // fingerprints of the rows a waiting file may be.
    std::unordered_multimap<std::int64_t, const store::FileMap::value_type*> missing_by_size;
    for (const auto& kv : stored)
      if (!seen_stored.count(&kv.first)) missing_by_size.emplace(kv.second.size, &kv);
    std::vector<std::int64_t> need;
    {
      std::unordered_set<std::int64_t> asked;
      for (const auto& w : waiting) {
        auto local = by_identity.find({w.file.device, w.file.inode});
        if (local != by_identity.end() && asked.insert(local->second->second.id).second)
          need.push_back(local->second->second.id);
      }
      for (const auto& [size, kv] : missing_by_size)
        if (asked.insert(kv->second.id).second) need.push_back(kv->second.id);
    }
    std::unordered_map<std::int64_t, std::string> row_prints;
    if (!need.empty()) {
      auto got = db.get_fingerprints(need);
      if (!got) return fail(std::move(got.error()));
      row_prints.swap(*got);
    }
    auto print_of_row = [&](std::int64_t id) -> std::string {
      auto p = row_prints.find(id);
      return p == row_prints.end() ? std::string() : p->second;
    };

    enum : char { kOpen, kMoved, kOtherName, kKept };
    std::vector<char> done(waiting.size(), kOpen);
    std::vector<store::RowMove> moves;
    std::vector<std::size_t> moved_to;  // per move, the waiting file
    auto take = [&](std::size_t i, std::int64_t row, std::string from_key, bool with_print) {
      claimed.insert(row);
      const auto& f = waiting[i].file;
      moves.push_back({row, std::move(from_key), folder_id, f.key, f.display_path, f.filename, f.size, f.mtime,
                       f.device, f.inode, with_print ? print_of(i) : std::string()});
      moved_to.push_back(i);
      done[i] = kMoved;
    };
    // 1. Identity.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const auto& f = waiting[i].file;
      const Identity id{f.device, f.inode};
      auto local = by_identity.find(id);
      if (local != by_identity.end() && local->second != waiting[i].row) {
        const auto& kv = *local->second;
        if (holds_own(kv)) done[i] = kOtherName;
        else if (!claimed.count(kv.second.id) &&
                 same_content(i, print_of_row(kv.second.id), kv.second.size, kv.second.mtime, true))
          take(i, kv.second.id, kv.first, false);
        continue;
      }
      for (const auto& c : (*found)[i].same_identity) {
        if (c.folder_id == folder_id && !c.vanished) continue;  // this folder's: judged above
        struct stat st;
        if (!c.vanished && ::stat(c.display_path.c_str(), &st) == 0 &&
            Identity{std::int64_t(st.st_dev), std::int64_t(st.st_ino)} == id) {
          done[i] = kOtherName;  // the same file, still under that row's name
          break;
        }
        if (claimed.count(c.id) || !same_content(i, c.fingerprint, c.size, c.mtime, true)) continue;
        take(i, c.id, c.key, false);
        break;
      }
    }
    // 2. The row of the key keeps an edited file, unless it moved away.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const auto* row = waiting[i].row;
      if (!row || claimed.count(row->second.id)) continue;
      // Its key now holds another name of a file that has a row: its own
      // file is gone from it.
      if (done[i] == kOtherName) seen_stored.erase(&row->first);
      if (done[i] != kOpen) continue;
      const auto& f = waiting[i].file;
      if (row->second.size == f.size && row->second.mtime == f.mtime)
        identities.push_back({row->second.id, f.size, f.mtime, f.device, f.inode});
      else
        pending.push_back(f);
      done[i] = kKept;
    }
    // 3. Content: this folder's rows whose files were not met, and vanished
    // rows, of the file's size.
    struct Match {
      std::size_t file;
      std::int64_t row;
      std::string from_key;
      bool same_place;
    };
    std::vector<Match> matches;
    // Many photos may share a size (a camera's uncompressed raw files): the
    // rows are looked up by fingerprint.
    std::unordered_multimap<std::string_view, const store::FileMap::value_type*> missing_by_print;
    for (const auto& [size, kv] : missing_by_size) {
      auto p = row_prints.find(kv->second.id);
      if (p != row_prints.end() && !p->second.empty() && !claimed.count(kv->second.id))
        missing_by_print.emplace(p->second, kv);
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const auto& f = waiting[i].file;
      if (done[i] != kOpen || (*found)[i].key_taken) continue;  // a key of another folder's row is that row's
      const std::string_view rel = below(f.display_path, folder_path);
      // A row of an earlier build (no fingerprint, no identity: its disk was
      // away since) is known by its own path, size and time.
      if (auto a = away.find(base::fold_case(below(f.key, own_key)));
          a != away.end() && a->second.size == f.size && !claimed.count(a->second.id) &&
          (a->second.fingerprint.empty() ? !a->second.identity && a->second.mtime == f.mtime
                                         : print_of(i) == a->second.fingerprint))
        matches.push_back({i, a->second.id, a->second.key, true});
      if (missing_by_size.count(f.size))
        for (auto [a, b] = missing_by_print.equal_range(print_of(i)); a != b; ++a) {
          const auto& kv = *a->second;
          if (!print_of(i).empty())
            matches.push_back({i, kv.second.id, kv.first, below(kv.first, own_key) == below(f.key, own_key)});
        }
      for (const auto& c : (*found)[i].vanished_same_size) {
        // One without a fingerprint comes back only to its own place with
        // its own time.
        const bool same_place = below(c.display_path, c.folder_path) == rel;
        if (c.fingerprint.empty() ? !(c.display_path == f.display_path && c.mtime == f.mtime)
                                  : print_of(i) != c.fingerprint)
          continue;
        matches.push_back({i, c.id, {}, same_place});
      }
    }
    // One file and one row of one content pair up; among copies only those
    // at the same place below their folders do, the rest take nothing.
    std::unordered_map<std::size_t, int> per_file;
    std::unordered_map<std::int64_t, int> per_row;
    for (const auto& m : matches) ++per_file[m.file], ++per_row[m.row];
    for (auto& m : matches) {
      if (done[m.file] != kOpen || claimed.count(m.row)) continue;
      if ((per_file[m.file] != 1 || per_row[m.row] != 1) && !m.same_place) continue;
      take(m.file, m.row, std::move(m.from_key), true);
    }
    if (!moves.empty()) {
      auto moved = db.move_rows(moves);
      if (!moved) return fail(std::move(moved.error()));
      summary.moved += moved->size();
      const std::unordered_set<std::int64_t> ok(moved->begin(), moved->end());
      // A row another scan moved meanwhile leaves its file to be a new photo.
      for (std::size_t k = 0; k < moves.size(); ++k)
        if (!ok.count(moves[k].id)) claimed.erase(moves[k].id), done[moved_to[k]] = kOpen;
    }
    // 4. New photos; fingerprints taken for the decisions are kept.
    if (!flush()) return false;
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (done[i] == kOpen) fresh.push_back(i), pending.push_back(waiting[i].file);
    const std::size_t first = summary.changed_ids.size();
    if (!flush()) return false;
    for (std::size_t k = 0; k < fresh.size() && first + k < summary.changed_ids.size(); ++k) {
      auto t = taken.find(fresh[k]);
      if (t != taken.end() && !t->second.empty())
        prints.push_back({summary.changed_ids[first + k], waiting[fresh[k]].file.size, waiting[fresh[k]].file.mtime,
                          t->second});
    }
    return true;
  }

  bool fail(std::string e) {
    error = std::move(e);
    return false;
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

// Library folders other than `folder_id` whose roots are away (missing, or
// an empty directory): their ids, and their rows with fingerprints into
// `away` by path below their folder. A path two such folders hold is
// ambiguous and left out.
Result<std::vector<std::pair<std::int64_t, std::string>>> rows_of_folders_away(
    store::Db& db, std::int64_t folder_id, std::unordered_map<std::string, Walk::AwayRow>& away) {
  KAVO_TRY_ASSIGN(const auto folders, db.get_folder_keys());
  KAVO_TRY_ASSIGN(const auto shown, db.get_folders());
  std::vector<std::pair<std::int64_t, std::string>> ids;
  std::unordered_set<std::string> twice;
  for (const auto& [id, key] : folders) {
    if (id == folder_id) continue;
    std::string path;
    for (const auto& f : shown)
      if (f.id == id) path = f.path;
    struct stat st;
    const bool there = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !std::filesystem::is_empty(path);
    if (there || path.empty()) continue;
    KAVO_TRY_ASSIGN(const store::FileMap rows, db.get_file_map(id));
    if (rows.empty()) continue;
    std::vector<std::int64_t> row_ids;
    for (const auto& [k, r] : rows) row_ids.push_back(r.id);
    KAVO_TRY_ASSIGN(const auto prints, db.get_fingerprints(row_ids));
    ids.emplace_back(id, path);
    for (const auto& [k, r] : rows) {
      auto p = prints.find(r.id);
      std::string print = p == prints.end() ? std::string() : p->second;
      if (print.empty() && r.inode) continue;  // unreadable when last met: nothing to know it by
      std::string rel = base::fold_case(below(k, key));
      if (!away.emplace(rel, Walk::AwayRow{r.id, k, r.size, r.mtime, r.inode != 0, std::move(print)}).second)
        twice.insert(rel);
    }
  }
  for (const auto& rel : twice) away.erase(rel);
  return ids;
}

// Puts the rows away as vanished; a vanished row whose content is now a
// shown row without marks of its own (a move done as a copy then a delete)
// takes that row's place, one copy only, or among copies the one at the
// same place below its folder. Rows vanished longer than they are kept go.
// Returns how many rows were put away.
Result<std::uint64_t> put_away(store::Db& db, const std::vector<store::GoneRow>& rows) {
  KAVO_TRY_ASSIGN(const auto hidden, db.hide_files(rows));
  if (!hidden.empty()) {
    KAVO_TRY_ASSIGN(auto copies, db.find_unmarked_copies(hidden));
    // A copy made since the back-fill last ran has no fingerprint yet.
    std::vector<store::RowFingerprint> prints;
    std::erase_if(copies, [&](store::CopyRow& c) {
      if (c.fingerprint.empty()) {
        auto fp = fingerprint_file(c.display_path);
        if (!fp) return true;
        c.fingerprint = fp->text;
        prints.push_back({c.id, fp->size, fp->mtime, fp->text});
      }
      return c.fingerprint != c.vanished_fingerprint;
    });
    KAVO_TRY(db.set_fingerprints(prints));
    std::unordered_map<std::int64_t, int> per_row, per_copy;
    for (const auto& c : copies) ++per_row[c.vanished_id], ++per_copy[c.id];
    std::unordered_set<std::int64_t> rows_done, copies_done;
    for (const auto& c : copies) {
      const bool same_place = below(c.display_path, c.folder_path) == below(c.vanished_display_path, c.vanished_folder_path);
      if ((per_row[c.vanished_id] != 1 || per_copy[c.id] != 1) && !same_place) continue;
      if (rows_done.count(c.vanished_id) || copies_done.count(c.id) || is_gone(c.display_path)) continue;
      KAVO_TRY_ASSIGN(const bool took, db.take_over_copy(c.vanished_id, c.id));
      if (took) rows_done.insert(c.vanished_id), copies_done.insert(c.id);
    }
  }
  KAVO_TRY(db.purge_vanished(now_seconds() - store::kVanishedKeepSeconds));
  return std::uint64_t(hidden.size());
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
  // Removed meanwhile (a rescan the watcher had queued): nothing of it is
  // left to scan.
  if (own_key.empty()) {
    base::log_info("kavo::scanner", "folder removed, not scanned: {}", folder_path);
    return ScanSummary{};
  }
  for (const auto& [id, key] : folders) {
    folder_paths.push_back(key);
    if (id != folder_id && key != own_key && store::path_at_or_below(key, own_key)) nested.insert(key);
  }
  // In a library without rows no new file can be a moved one.
  KAVO_TRY_ASSIGN(const bool library_has_rows, db.has_files());
  KAVO_TRY_ASSIGN(const bool library_has_vanished, db.has_vanished());

  Walk w{db, folder_id, folder_path, stored, nested, folder_paths, library_has_rows, library_has_vanished};
  w.seen_stored.reserve(stored.size());
  std::vector<std::pair<std::int64_t, std::string>> away_folders;
  if (stored.empty() && library_has_rows && root_is_dir) {
    KAVO_TRY_ASSIGN(away_folders, rows_of_folders_away(db, folder_id, w.away));
  }
  bool ok;
  if (root_is_dir) {
    ok = w.dir(folder_path, true);
  } else {
    ok = w.root_file(folder_path);
  }
  if (ok) ok = w.flush();
  if (ok) ok = w.settle(own_key);
  if (!ok) return Err(w.error);
  KAVO_TRY(db.set_fingerprints(w.prints));
  KAVO_TRY(db.set_file_identities(w.identities));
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
  // When every row read at the start was met there is nothing to put away:
  // the folder's rows are those and the ones this scan wrote (only the scan
  // makes rows, and scans of one folder run one at a time).
  if (w.seen_stored.size() < stored.size()) {
    // Rows below a library folder nested in this one are that folder's to
    // judge: rows an earlier build left with the outer folder, and rows of
    // a folder added since this scan read its rows, which its own scan is
    // taking over. A row that left this folder meanwhile is not put away
    // (hide_files asks for its key and folder).
    std::vector<store::GoneRow> now;
    for (const auto& [key, row] : stored) {
      if (w.seen_stored.count(&key) || w.claimed.count(row.id)) continue;
      bool theirs = false;
      for (const auto& k : nested) theirs = theirs || store::path_at_or_below(key, k);
      if (theirs) continue;
      if (deferred) deferred->push_back({row.id, key, folder_id});
      else now.push_back({row.id, key, folder_id});
    }
    if (!now.empty()) {
      KAVO_TRY_ASSIGN(w.summary.deleted, put_away(db, now));
    }
  }
  KAVO_TRY(db.update_last_scan_time(folder_id, now_seconds()));
  // A folder away whose photos were all found here is this folder now.
  for (const auto& [old, old_path] : away_folders) {
    KAVO_TRY_ASSIGN(const bool retired, db.retire_folder(old, folder_id));
    if (!retired) continue;
    base::log_info("kavo::scanner", "folder {} found at {}: its photos moved here", old_path, folder_path);
    w.summary.found_folders.push_back(old_path);
  }
  KAVO_TRY(requeue_readable(db, folder_id, w.summary.changed_ids));
  if (w.summary.changed || w.summary.deleted)
    base::log_info("kavo::scanner", "scan folder {} -> changed: {}, deleted: {}, ai_pending: {}", folder_path,
              w.summary.changed, w.summary.deleted, w.summary.changed_ids.size());
  if (w.summary.moved) base::log_info("kavo::scanner", "scan folder {} -> moved: {}", folder_path, w.summary.moved);
  if (w.print_bytes)
    base::log_info("kavo::scanner", "scan folder {} -> fingerprints read: {} bytes", folder_path, w.print_bytes);
  return std::move(w.summary);
}

Result<std::uint64_t> delete_vanished(store::Db& db, const std::vector<Vanished>& vanished) {
  std::vector<store::GoneRow> rows;
  for (const auto& v : vanished) rows.push_back({v.id, v.key, v.folder_id});
  return put_away(db, rows);
}

}  // namespace kavo::ingest
