// Folders and files.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <tuple>
#include <unordered_map>

#include "base/unicode_text.h"
#include "store/db_internal.h"
#include "store/storage_key.h"

namespace kavo::store {

namespace {

const std::string kSelectFile = fmt::format("SELECT {} FROM files WHERE id=?1", FILE_COLUMNS);
// Newest first; equal times by id, which is the order of idx_files_mtime, so
// the whole library is one index walk and pages of it never overlap.
// LIMIT -1 is no limit.
// The files below a folder's path: keys from "<key>/" up to "<key>0" ('0'
// follows '/'), one range of the key's index.
#define KAVO_BELOW_FOLDER(folder_sql)                                              \
  "path >= (SELECT path FROM folders WHERE id=" folder_sql ") || '/' AND path < " \
  "(SELECT path FROM folders WHERE id=" folder_sql ") || '0'"
const std::string kPhotosOfFolder = fmt::format(
    "SELECT {} FROM files WHERE " KAVO_BELOW_FOLDER("?1") " ORDER BY mtime DESC, id LIMIT ?2 OFFSET ?3",
    FILE_COLUMNS);
const std::string kPhotosAll = fmt::format(
    "SELECT {} FROM files WHERE vanished_at IS NULL ORDER BY mtime DESC, id LIMIT ?2 OFFSET ?3", FILE_COLUMNS);
const std::string kAllFiles = fmt::format("SELECT {} FROM files WHERE vanished_at IS NULL ORDER BY id", FILE_COLUMNS);
// The searches pick their ids first, by a plain scan of `files` (the mtime
// index would cost one random row read per file when few match), and build
// records only for those. The name search answers every match, so that the
// page's count is the library's; the description search its 500 newest.
// LIKE folds ASCII letters only: the name search matches the term folded over
// full Unicode against the name and path stored folded the same way.
const std::string kSearchFiles = fmt::format(
    "SELECT {} FROM files WHERE id IN (SELECT id FROM files WHERE filename_folded LIKE ?1 OR "
    "path_folded LIKE ?1) AND vanished_at IS NULL "
    "ORDER BY mtime DESC",
    FILE_COLUMNS);
const std::string kSearchDescription = fmt::format(
    "SELECT {} FROM files WHERE id IN (SELECT id FROM files WHERE description LIKE ?1 AND vanished_at IS NULL "
    "ORDER BY +mtime DESC LIMIT 500) ORDER BY mtime DESC",
    FILE_COLUMNS);

}  // namespace

// A row of get_folders. Outside the unnamed namespace: Stmt::rows finds it by
// argument-dependent lookup, which passes over unnamed namespaces.
static Status read_row(const Stmt& r, Folder& f) {
  return r.columns(f.id, f.path, f.created_at, f.last_scan_time, f.photo_count);
}

Result<int64_t> Db::add_folder(const std::string& path) {
  return locked([&](Conn& c) -> Result<int64_t> {
    std::string key = normalize_storage_path(path);
    KAVO_TRY(c.run("INSERT OR IGNORE INTO folders(path, display_path, created_at, last_scan_time) "
                   "VALUES(?1, ?2, ?3, 0)",
                   key, path, now_unix()));
    return c.row<int64_t>("SELECT id FROM folders WHERE path=?1", key);
  });
}

Result<std::vector<Folder>> Db::get_folders() {
  return locked([&](Conn& c) {
    return c.rows<Folder>(
        "SELECT f.id, COALESCE(f.display_path, f.path), f.created_at, f.last_scan_time, "
        "(SELECT COUNT(*) FROM files WHERE " KAVO_BELOW_FOLDER("f.id") ") "
        "FROM folders f ORDER BY f.created_at DESC");
  });
}

Result<std::vector<std::string>> Db::get_folder_roots() {
  return locked([&](Conn& c) {
    return c.rows<std::string>("SELECT COALESCE(display_path, path) FROM folders ORDER BY created_at DESC");
  });
}

Result<std::vector<IdPath>> Db::get_folder_keys() {
  return locked([&](Conn& c) { return c.rows<IdPath>("SELECT id, path FROM folders"); });
}

Status Db::update_last_scan_time(int64_t folder_id, int64_t time) {
  return locked([&](Conn& c) {
    return c.run("UPDATE folders SET last_scan_time=?1 WHERE id=?2", time, folder_id);
  });
}

Result<std::optional<int64_t>> Db::get_folder_device(int64_t folder_id) {
  return locked([&](Conn& c) {
    return c.optional_row<int64_t>("SELECT device FROM folders WHERE id=?1 AND device IS NOT NULL",
                                   folder_id);
  });
}

Status Db::set_folder_device(int64_t folder_id, int64_t device) {
  return locked([&](Conn& c) {
    return c.run("UPDATE folders SET device=?1 WHERE id=?2", device, folder_id);
  });
}

Status Db::remove_folder(int64_t folder_id) {
  return locked([&](Conn& c) {
    return in_transaction(c, [&](Conn& c) -> Status {
      // Innermost first: each row goes to the deepest folder still above it.
      KAVO_TRY_ASSIGN(const auto others,
                      c.rows<int64_t>("SELECT id FROM folders WHERE id != ?1 ORDER BY length(path) DESC", folder_id));
      for (int64_t other : others)
        KAVO_TRY(c.run("UPDATE files SET folder_id=?1 WHERE folder_id=?2 AND " KAVO_BELOW_FOLDER("?1"), other,
                       folder_id));
      return c.run("DELETE FROM folders WHERE id=?1", folder_id);
    });
  });
}

namespace {

// The folded name and path (filename_folded, path_folded) go with every
// write of filename and display_path: bound last in each statement.
#define KAVO_SET_FOLDED "filename_folded=excluded.filename_folded, path_folded=excluded.path_folded"
#define KAVO_FOLDED_COLUMNS ", filename_folded, path_folded"
#define KAVO_FOLDED_VALUES ",?10,?11"

// The conflict clause of both upserts: the file at the key, as found now. A
// file of the same size and modification time (a row claimed from another
// folder, a new identity) keeps its AI and EXIF state. In SET every column
// reads the old row.
#define KAVO_UPDATE_FILE                                                                          \
  "display_path=excluded.display_path, filename=excluded.filename, "                             \
  "ai_processed=CASE WHEN size=excluded.size AND mtime=excluded.mtime THEN ai_processed ELSE 0 END, " \
  "exif_checked=CASE WHEN size=excluded.size AND mtime=excluded.mtime THEN exif_checked ELSE 0 END, " \
  "fingerprint=CASE WHEN size=excluded.size AND mtime=excluded.mtime THEN fingerprint ELSE NULL END, " \
  "size=excluded.size, mtime=excluded.mtime, device=excluded.device, inode=excluded.inode, " \
  KAVO_SET_FOLDED

// The upsert of one file: insert or update by key, read the id. Both
// statements come from the connection's cache, so a batch prepares each once.
Result<int64_t> upsert_one(Conn& c, int64_t folder_id, const FileUpsert& f) {
  KAVO_TRY(c.run("INSERT INTO files(folder_id, path, display_path, filename, size, mtime, "
                 "created_at, ai_processed, device, inode" KAVO_FOLDED_COLUMNS ") "
                 "VALUES(?1,?2,?3,?4,?5,?6,?7,0,?8,?9" KAVO_FOLDED_VALUES ") "
                 "ON CONFLICT(path) DO UPDATE SET folder_id=excluded.folder_id, " KAVO_UPDATE_FILE,
                 folder_id, f.key, f.display_path, f.filename, f.size, f.mtime, now_unix(), f.device, f.inode,
                 base::fold_case(f.filename), base::fold_case(f.display_path)));
  return c.row<int64_t>("SELECT id FROM files WHERE path=?1", f.key);
}

// The same upsert inside a transaction that has found the folder's row. The
// upsert above updates the foreign-key column in its conflict clause, and
// for such a statement (as for one with RETURNING) SQLite keeps a statement
// journal on every run inside a transaction: a temporary file written page
// by page, dearer than the insert itself. Here the conflict clause leaves
// folder_id alone and the rare file that moves from another folder is moved
// by a statement of its own, which cannot fail on the foreign key: the
// folder's row exists until the transaction ends. The row ends as the upsert
// above leaves it.
Result<int64_t> upsert_one_in_folder(Conn& c, int64_t folder_id, const FileUpsert& f) {
  const int64_t last_id = sqlite3_last_insert_rowid(c.raw());
  KAVO_TRY(c.run("INSERT INTO files(folder_id, path, display_path, filename, size, mtime, "
                 "created_at, ai_processed, device, inode" KAVO_FOLDED_COLUMNS ") "
                 "VALUES(?1,?2,?3,?4,?5,?6,?7,0,?8,?9" KAVO_FOLDED_VALUES ") "
                 "ON CONFLICT(path) DO UPDATE SET " KAVO_UPDATE_FILE,
                 folder_id, f.key, f.display_path, f.filename, f.size, f.mtime, now_unix(), f.device, f.inode,
                 base::fold_case(f.filename), base::fold_case(f.display_path)));
  // A new row has a new id (AUTOINCREMENT never reuses one) in this folder;
  // an update leaves the last inserted id alone.
  const int64_t inserted = sqlite3_last_insert_rowid(c.raw());
  if (inserted != last_id) return inserted;
  using IdFolder = std::pair<int64_t, int64_t>;
  KAVO_TRY_ASSIGN(const IdFolder row,
                  c.row<IdFolder>("SELECT id, folder_id FROM files WHERE path=?1", f.key));
  if (row.second != folder_id)
    KAVO_TRY(c.run("UPDATE files SET folder_id=?1 WHERE id=?2", folder_id, row.first));
  return row.first;
}

// Each upsert committing by itself, up to the first failure.
Db::UpsertBatch upsert_each(Conn& c, int64_t folder_id, const std::vector<FileUpsert>& files,
                            Db::UpsertBatch done) {
  for (size_t i = done.ids.size(); i < files.size(); ++i) {
    auto id = upsert_one(c, folder_id, files[i]);
    if (!id) {
      done.error = std::move(id.error());
      return done;
    }
    done.ids.push_back(*id);
  }
  return done;
}

}  // namespace

// The upserts inside one transaction: one commit for the batch instead of
// one per file. The outcome is the one upserts committing each by itself
// give: when a statement fails, the ones before it are committed
// and its error is returned. Should the failure (or the commit) end the
// transaction itself, its rows are written again one by one, each committing
// by itself, so that the outcome still matches the single upserts.
Db::UpsertBatch Db::upsert_files(int64_t folder_id, const std::vector<FileUpsert>& files) {
  if (files.empty()) return {};
  auto r = locked([&](Conn& c) -> Result<UpsertBatch> {
    if (!c.exec("BEGIN IMMEDIATE;")) return upsert_each(c, folder_id, files, {});
    // Without the folder's row every insert fails on the foreign key, as
    // the plain upsert reports it.
    auto folder = c.optional_row<int64_t>("SELECT id FROM folders WHERE id=?1", folder_id);
    const bool in_folder = folder && *folder;
    UpsertBatch out;
    for (const auto& f : files) {
      auto id = in_folder ? upsert_one_in_folder(c, folder_id, f) : upsert_one(c, folder_id, f);
      if (!id) {
        out.error = std::move(id.error());
        break;
      }
      out.ids.push_back(*id);
    }
    const bool open = !sqlite3_get_autocommit(c.raw());
    if (open && c.exec("COMMIT;")) return out;
    if (open) (void)c.exec("ROLLBACK;");
    // The transaction is gone: write the files before the failure again.
    const std::vector<FileUpsert> before(files.begin(), files.begin() + long(out.ids.size()));
    UpsertBatch redo = upsert_each(c, folder_id, before, {});
    if (!redo.error) redo.error = std::move(out.error);
    return redo;
  });
  if (!r) return UpsertBatch{{}, std::move(r.error())};  // a poisoned store
  return std::move(*r);
}

Result<FileMap> Db::get_file_map(int64_t folder_id) {
  return locked([&](Conn& c) -> Result<FileMap> {
    // Straight into the map, sized once: a rescan of a large folder reads
    // every row.
    KAVO_TRY_ASSIGN(const int64_t n, c.row<int64_t>("SELECT COUNT(*) FROM files WHERE folder_id=?1 AND vanished_at IS NULL", folder_id));
    FileMap map;
    map.reserve(static_cast<size_t>(n));
    KAVO_TRY_ASSIGN(Stmt s, c.prepare("SELECT path, id, size, mtime, COALESCE(device, 0), COALESCE(inode, 0) "
                                      "FROM files WHERE folder_id=?1 AND vanished_at IS NULL",
                                      folder_id));
    for (;;) {
      KAVO_TRY_ASSIGN(const bool more, s.step());
      if (!more) return map;
      std::string key;
      StoredFile f;
      KAVO_TRY(s.columns(key, f.id, f.size, f.mtime, f.device, f.inode));
      map.insert_or_assign(std::move(key), f);
    }
  });
}

Result<bool> Db::has_files() {
  return locked([&](Conn& c) -> Result<bool> {
    KAVO_TRY_ASSIGN(const int64_t any, c.row<int64_t>("SELECT EXISTS(SELECT 1 FROM files)"));
    return any != 0;
  });
}

Status Db::set_file_identities(const std::vector<StoredFile>& files) {
  if (files.empty()) return {};
  return locked([&](Conn& c) {
    return in_transaction(c, [&](Conn& c) -> Status {
      for (const auto& f : files)
        KAVO_TRY(c.run("UPDATE files SET device=?1, inode=?2 WHERE id=?3", f.device, f.inode, f.id));
      return {};
    });
  });
}

Result<std::vector<std::string>> Db::get_folder_paths(int64_t folder_id) {
  return locked([&](Conn& c) {
    return c.rows<std::string>("SELECT path FROM files WHERE " KAVO_BELOW_FOLDER("?1"), folder_id);
  });
}

Result<std::vector<std::string>> Db::get_folder_display_paths(int64_t folder_id) {
  return locked([&](Conn& c) {
    return c.rows<std::string>("SELECT COALESCE(display_path, path) FROM files WHERE folder_id=?1 AND vanished_at IS NULL",
                               folder_id);
  });
}

Result<uint64_t> Db::delete_missing(int64_t folder_id, const SeenSet& seen) {
  return locked([&](Conn& c) -> Result<uint64_t> {
    // Every key is read before the first deletion; only the missing ones are kept.
    std::vector<std::string> missing;
    {
      KAVO_TRY_ASSIGN(Stmt s, c.prepare("SELECT path FROM files WHERE folder_id=?1 AND vanished_at IS NULL", folder_id));
      for (;;) {
        KAVO_TRY_ASSIGN(const bool more, s.step());
        if (!more) break;
        std::string key;
        KAVO_TRY(s.read(0, key));
        if (!seen.count(key)) missing.push_back(std::move(key));
      }
    }
    for (const auto& k : missing) KAVO_TRY(c.run("DELETE FROM files WHERE path=?1", k));
    return static_cast<uint64_t>(missing.size());
  });
}

Status Db::delete_file(int64_t file_id) {
  return locked([&](Conn& c) { return c.run("DELETE FROM files WHERE id=?1", file_id); });
}

Result<std::optional<FileRecord>> Db::get_file_by_id(int64_t file_id) {
  return locked([&](Conn& c) { return c.optional_row<FileRecord>(kSelectFile.c_str(), file_id); });
}

Result<uint64_t> Db::delete_files(const std::vector<int64_t>& file_ids) {
  if (file_ids.empty()) return uint64_t{0};
  return locked([&](Conn& c) {
    return with_batch(c, file_ids, [&](Conn& c, int64_t) {
      return c.run_changes("DELETE FROM files WHERE id IN (SELECT id FROM temp.batch_ids)");
    });
  });
}

Result<std::vector<FileRecord>> Db::get_files_by_ids(const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<FileRecord>();
  return locked([&](Conn& c) -> Result<std::vector<FileRecord>> {
    // Read in chunks well below the limit on parameters.
    constexpr size_t kChunk = 10000;
    std::unordered_map<int64_t, FileRecord> by_id;
    for (size_t at = 0; at < ids.size(); at += kChunk) {
      const std::span<const int64_t> part(ids.data() + at, std::min(kChunk, ids.size() - at));
      KAVO_TRY_ASSIGN(Stmt s, c.prepare_once(fmt::format("SELECT {} FROM files WHERE id IN ({})",
                                                         FILE_COLUMNS, placeholders(part.size())),
                                             part));
      KAVO_TRY_ASSIGN(auto rows, s.rows<FileRecord>());
      for (auto& r : rows) {
        const int64_t id = r.id;
        by_id.emplace(id, std::move(r));
      }
    }
    std::vector<FileRecord> out;
    out.reserve(ids.size());
    for (int64_t id : ids) {
      auto it = by_id.find(id);
      if (it != by_id.end()) out.push_back(it->second);
    }
    return out;
  });
}

namespace {

Status check_page(const PhotoPage& page) {
  if (page.offset < 0 || (page.limit && *page.limit < 0))
    return Err(std::string("offset and limit must not be negative"));
  return {};
}

// The statement of both forms of get_photos, its arguments bound. ?1 is
// unused in the query over all folders; it binds NULL there.
Result<Stmt> photos_statement(Conn& c, std::optional<int64_t> folder_id, const PhotoPage& page) {
  return c.prepare((folder_id ? kPhotosOfFolder : kPhotosAll).c_str(), folder_id, page.limit.value_or(-1),
                   page.offset);
}

}  // namespace

Result<std::vector<FileRecord>> Db::get_photos(std::optional<int64_t> folder_id, PhotoPage page) {
  KAVO_TRY(check_page(page));
  return locked([&](Conn& c) -> Result<std::vector<FileRecord>> {
    KAVO_TRY_ASSIGN(Stmt s, photos_statement(c, folder_id, page));
    return s.rows<FileRecord>();
  });
}

Result<JsonText> Db::get_photos_json(std::optional<int64_t> folder_id, PhotoPage page) {
  KAVO_TRY(check_page(page));
  return locked([&](Conn& c) -> Result<JsonText> {
    KAVO_TRY_ASSIGN(Stmt s, photos_statement(c, folder_id, page));
    JsonText out;
    base::JsonWriter w(out.text);
    w.begin_array();
    // One record for every row, so that its strings keep their storage.
    FileRecord r;
    for (;;) {
      KAVO_TRY_ASSIGN(const bool more, s.step());
      if (!more) break;
      KAVO_TRY(read_row(s, r));
      write_json(w, r);
    }
    w.end_array();
    return out;
  });
}

Result<std::vector<FileRecord>> Db::get_all_files_full() {
  return locked([&](Conn& c) { return c.rows<FileRecord>(kAllFiles.c_str()); });
}

Result<std::vector<FileRecord>> Db::search_files(const std::string& query) {
  return locked([&](Conn& c) {
    return c.rows<FileRecord>(kSearchFiles.c_str(), fmt::format("%{}%", base::fold_case(query)));
  });
}

Result<std::vector<FileRecord>> Db::search_description(const std::string& query) {
  return locked([&](Conn& c) {
    return c.rows<FileRecord>(kSearchDescription.c_str(), fmt::format("%{}%", query));
  });
}

Status Db::update_description(int64_t file_id, const std::string& description) {
  return locked([&](Conn& c) {
    return c.run("UPDATE files SET description=?1 WHERE id=?2", description, file_id);
  });
}

}  // namespace kavo::store
