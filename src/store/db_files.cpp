// Folders and files.
#include <fmt/format.h>

#include <algorithm>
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
const std::string kPhotosOfFolder = fmt::format(
    "SELECT {} FROM files WHERE folder_id=?1 ORDER BY mtime DESC, id LIMIT ?2 OFFSET ?3", FILE_COLUMNS);
const std::string kPhotosAll = fmt::format(
    "SELECT {} FROM files ORDER BY mtime DESC, id LIMIT ?2 OFFSET ?3", FILE_COLUMNS);
const std::string kAllFiles = fmt::format("SELECT {} FROM files ORDER BY id", FILE_COLUMNS);
// The searches pick their at most 500 ids first, by a plain scan of `files`
// (the mtime index would cost one random row read per file when few match),
// and build records only for those. LIKE folds ASCII letters only: the name
// search case-folds both sides over full Unicode (kavo_fold) first.
const std::string kSearchFiles = fmt::format(
    "SELECT {} FROM files WHERE id IN (SELECT id FROM files WHERE kavo_fold(filename) LIKE ?1 OR "
    "kavo_fold(COALESCE(display_path, path)) LIKE ?1 ORDER BY +mtime DESC LIMIT 500) "
    "ORDER BY mtime DESC",
    FILE_COLUMNS);
const std::string kSearchDescription = fmt::format(
    "SELECT {} FROM files WHERE id IN (SELECT id FROM files WHERE description LIKE ?1 "
    "ORDER BY +mtime DESC LIMIT 500) ORDER BY mtime DESC",
    FILE_COLUMNS);

Result<std::vector<FileRecord>> query_files(Conn& c, const std::string& sql,
                                            const std::string* pattern,
                                            std::optional<int64_t> id = std::nullopt) {
  auto s = c.prepare(sql.c_str());
  if (!s) return Err(std::move(s.error()));
  if (pattern) s->bind(1, *pattern);
  if (id) s->bind(1, *id);
  return collect_files(*s);
}

}  // namespace

Result<int64_t> Db::add_folder(const std::string& path) {
  return locked([&](Conn& c) -> Result<int64_t> {
    std::string key = normalize_storage_path(path);
    {
      auto s = c.prepare(
          "INSERT OR IGNORE INTO folders(path, display_path, created_at, last_scan_time) "
          "VALUES(?1, ?2, ?3, 0)");
      if (!s) return Err(std::move(s.error()));
      s->bind(1, key);
      s->bind(2, path);
      s->bind(3, now_unix());
      KAVO_TRY(s->run());
    }
    auto s = c.prepare("SELECT id FROM folders WHERE path=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, key);
    KAVO_TRY(s->step_row());
    return s->i64(0);
  });
}

Result<std::vector<Folder>> Db::get_folders() {
  return locked([&](Conn& c) -> Result<std::vector<Folder>> {
    auto s = c.prepare(
        "SELECT f.id, COALESCE(f.display_path, f.path), f.created_at, f.last_scan_time, "
        "COUNT(fi.id) FROM folders f LEFT JOIN files fi ON fi.folder_id = f.id "
        "GROUP BY f.id ORDER BY f.created_at DESC");
    if (!s) return Err(std::move(s.error()));
    return collect<Folder>(*s, [](const Stmt& r) -> Result<Folder> {
      Folder f;
      auto id = r.i64(0);
      if (!id) return Err(std::move(id.error()));
      auto path = r.text(1);
      if (!path) return Err(std::move(path.error()));
      auto created = r.i64(2);
      if (!created) return Err(std::move(created.error()));
      auto last = r.i64(3);
      if (!last) return Err(std::move(last.error()));
      auto count = r.i64(4);
      if (!count) return Err(std::move(count.error()));
      f.id = *id;
      f.path = std::move(*path);
      f.created_at = *created;
      f.last_scan_time = *last;
      f.photo_count = *count;
      return f;
    });
  });
}

Result<std::vector<IdPath>> Db::get_folder_keys() {
  return locked([&](Conn& c) -> Result<std::vector<IdPath>> {
    auto s = c.prepare("SELECT id, path FROM folders");
    if (!s) return Err(std::move(s.error()));
    return collect_id_paths(*s);
  });
}

Status Db::update_last_scan_time(int64_t folder_id, int64_t time) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE folders SET last_scan_time=?1 WHERE id=?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, time);
    s->bind(2, folder_id);
    return s->run();
  });
}

Result<std::optional<int64_t>> Db::get_folder_device(int64_t folder_id) {
  return locked([&](Conn& c) -> Result<std::optional<int64_t>> {
    auto s = c.prepare("SELECT device FROM folders WHERE id=?1 AND device IS NOT NULL");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, folder_id);
    auto more = s->step();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return std::optional<int64_t>();
    auto dev = s->i64(0);
    if (!dev) return Err(std::move(dev.error()));
    return std::optional<int64_t>(*dev);
  });
}

Status Db::set_folder_device(int64_t folder_id, int64_t device) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE folders SET device=?1 WHERE id=?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, device);
    s->bind(2, folder_id);
    return s->run();
  });
}

Status Db::remove_folder(int64_t folder_id) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("DELETE FROM folders WHERE id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, folder_id);
    return s->run();
  });
}

namespace {

// The two statements of one upsert: insert or update by key, read the id.
Result<int64_t> upsert_one(Conn& c, int64_t folder_id, const FileUpsert& f) {
  {
    auto s = c.prepare(
        "INSERT INTO files(folder_id, path, display_path, filename, size, mtime, created_at, "
        "ai_processed) VALUES(?1,?2,?3,?4,?5,?6,?7,0) "
        "ON CONFLICT(path) DO UPDATE SET folder_id=excluded.folder_id, "
        "display_path=excluded.display_path, filename=excluded.filename, size=excluded.size, "
        "mtime=excluded.mtime, ai_processed=0, exif_checked=0");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, folder_id);
    s->bind(2, f.key);
    s->bind(3, f.display_path);
    s->bind(4, f.filename);
    s->bind(5, f.size);
    s->bind(6, f.mtime);
    s->bind(7, now_unix());
    KAVO_TRY(s->run());
  }
  auto s = c.prepare("SELECT id FROM files WHERE path=?1");
  if (!s) return Err(std::move(s.error()));
  s->bind(1, f.key);
  KAVO_TRY(s->step_row());
  return s->i64(0);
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

Result<int64_t> Db::upsert_file(int64_t folder_id, const std::string& key,
                                const std::string& display_path, const std::string& filename,
                                int64_t size, int64_t mtime) {
  return locked([&](Conn& c) -> Result<int64_t> {
    return upsert_one(c, folder_id, FileUpsert{key, display_path, filename, size, mtime});
  });
}

// The same statements as upsert_file, inside one transaction: one commit for
// the batch instead of one per file. The outcome is the one the single
// upserts give: when a statement fails, the ones before it are committed
// and its error is returned. Should the failure (or the commit) end the
// transaction itself, its rows are written again one by one, each committing
// by itself, so that the outcome still matches the single upserts.
Db::UpsertBatch Db::upsert_files(int64_t folder_id, const std::vector<FileUpsert>& files) {
  if (files.empty()) return {};
  auto r = locked([&](Conn& c) -> Result<UpsertBatch> {
    if (!c.exec("BEGIN IMMEDIATE;")) return upsert_each(c, folder_id, files, {});
    UpsertBatch out;
    for (const auto& f : files) {
      auto id = upsert_one(c, folder_id, f);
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
    auto s = c.prepare("SELECT path, size, mtime FROM files WHERE folder_id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, folder_id);
    FileMap map;
    for (;;) {
      auto more = s->step();
      if (!more) return Err(std::move(more.error()));
      if (!*more) return map;
      auto key = s->text(0);
      if (!key) return Err(std::move(key.error()));
      auto size = s->i64(1);
      if (!size) return Err(std::move(size.error()));
      auto mtime = s->i64(2);
      if (!mtime) return Err(std::move(mtime.error()));
      map[std::move(*key)] = {*size, *mtime};
    }
  });
}

Result<std::vector<std::string>> Db::get_folder_paths(int64_t folder_id) {
  return locked([&](Conn& c) -> Result<std::vector<std::string>> {
    auto s = c.prepare("SELECT path FROM files WHERE folder_id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, folder_id);
    return collect<std::string>(*s, [](const Stmt& r) { return r.text(0); });
  });
}

Result<std::vector<std::string>> Db::get_folder_display_paths(int64_t folder_id) {
  return locked([&](Conn& c) -> Result<std::vector<std::string>> {
    auto s = c.prepare("SELECT COALESCE(display_path, path) FROM files WHERE folder_id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, folder_id);
    return collect<std::string>(*s, [](const Stmt& r) { return r.text(0); });
  });
}

Result<uint64_t> Db::delete_missing(int64_t folder_id, const SeenSet& seen) {
  return locked([&](Conn& c) -> Result<uint64_t> {
    std::vector<std::string> gone;
    {
      auto s = c.prepare("SELECT path FROM files WHERE folder_id=?1");
      if (!s) return Err(std::move(s.error()));
      s->bind(1, folder_id);
      auto keys = collect<std::string>(*s, [](const Stmt& r) { return r.text(0); });
      if (!keys) return Err(std::move(keys.error()));
      for (auto& k : *keys)
        if (!seen.count(k)) gone.push_back(std::move(k));
    }
    uint64_t deleted = 0;
    for (const auto& k : gone) {
      auto s = c.prepare("DELETE FROM files WHERE path=?1");
      if (!s) return Err(std::move(s.error()));
      s->bind(1, k);
      KAVO_TRY(s->run());
      ++deleted;
    }
    return deleted;
  });
}

Status Db::delete_file(int64_t file_id) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("DELETE FROM files WHERE id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, file_id);
    return s->run();
  });
}

Result<std::optional<FileRecord>> Db::get_file_by_id(int64_t file_id) {
  return locked([&](Conn& c) -> Result<std::optional<FileRecord>> {
    auto s = c.prepare(kSelectFile.c_str());
    if (!s) return Err(std::move(s.error()));
    s->bind(1, file_id);
    auto more = s->step();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return std::optional<FileRecord>();
    auto r = map_file(*s);
    if (!r) return Err(std::move(r.error()));
    return std::optional<FileRecord>(std::move(*r));
  });
}

Result<uint64_t> Db::delete_files(const std::vector<int64_t>& file_ids) {
  if (file_ids.empty()) return uint64_t{0};
  return locked([&](Conn& c) {
    return with_batch(c, file_ids, [&](Conn& c, int64_t) -> Result<uint64_t> {
      auto s = c.prepare("DELETE FROM files WHERE id IN (SELECT id FROM temp.batch_ids)");
      if (!s) return Err(std::move(s.error()));
      KAVO_TRY(s->run());
      return static_cast<uint64_t>(c.changes());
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
      const size_t n = std::min(kChunk, ids.size() - at);
      auto s = c.prepare_once(fmt::format("SELECT {} FROM files WHERE id IN ({})", FILE_COLUMNS,
                                          placeholders(n)));
      if (!s) return Err(std::move(s.error()));
      for (size_t i = 0; i < n; ++i) s->bind(static_cast<int>(i + 1), ids[at + i]);
      auto rows = collect_files(*s);
      if (!rows) return Err(std::move(rows.error()));
      for (auto& r : *rows) {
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

Result<std::vector<FileRecord>> Db::get_photos(std::optional<int64_t> folder_id, PhotoPage page) {
  if (page.offset < 0 || (page.limit && *page.limit < 0))
    return Err(std::string("offset and limit must not be negative"));
  return locked([&](Conn& c) -> Result<std::vector<FileRecord>> {
    auto s = c.prepare((folder_id ? kPhotosOfFolder : kPhotosAll).c_str());
    if (!s) return Err(std::move(s.error()));
    if (folder_id) s->bind(1, *folder_id);
    s->bind(2, page.limit.value_or(-1));
    s->bind(3, page.offset);
    return collect_files(*s);
  });
}

Result<std::vector<FileRecord>> Db::get_all_files_full() {
  return locked([&](Conn& c) { return query_files(c, kAllFiles, nullptr); });
}

Result<std::vector<FileRecord>> Db::search_files(const std::string& query) {
  return locked([&](Conn& c) {
    std::string pattern = fmt::format("%{}%", base::fold_case(query));
    return query_files(c, kSearchFiles, &pattern);
  });
}

Result<std::vector<FileRecord>> Db::search_description(const std::string& query) {
  return locked([&](Conn& c) {
    std::string pattern = fmt::format("%{}%", query);
    return query_files(c, kSearchDescription, &pattern);
  });
}

Status Db::update_description(int64_t file_id, const std::string& description) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE files SET description=?1 WHERE id=?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, description);
    s->bind(2, file_id);
    return s->run();
  });
}

}  // namespace kavo::store
