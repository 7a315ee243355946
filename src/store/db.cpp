// Opening the library: schema, column upgrades and start-up fix-ups.
#include "store/db.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/unicode_text.h"
#include "store/db_internal.h"
#include "store/storage_key.h"

namespace kavo::store {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT UNIQUE NOT NULL,
  display_path TEXT,
  created_at INTEGER NOT NULL,
  last_scan_time INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER NOT NULL,
  path TEXT UNIQUE NOT NULL,
  display_path TEXT,
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  embedding BLOB,
  ai_processed INTEGER NOT NULL DEFAULT 0,
  rating INTEGER,
  FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_files_folder ON files(folder_id);
CREATE INDEX IF NOT EXISTS idx_files_mtime ON files(mtime DESC);
CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT UNIQUE NOT NULL COLLATE NOCASE
);
CREATE INDEX IF NOT EXISTS idx_tag_name ON tags(name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS file_tags (
  file_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  confidence REAL DEFAULT 1.0,
  source INTEGER DEFAULT 0,
  PRIMARY KEY(file_id, tag_id),
  FOREIGN KEY(file_id) REFERENCES files(id) ON DELETE CASCADE,
  FOREIGN KEY(tag_id) REFERENCES tags(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_file_tags_tag ON file_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_file_tags_file ON file_tags(file_id);
CREATE TABLE IF NOT EXISTS custom_tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT UNIQUE NOT NULL,
  embedding BLOB NOT NULL,
  threshold REAL DEFAULT 0.25,
  ref_count INTEGER DEFAULT 0,
  enabled INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS color_tags (
  file_id INTEGER NOT NULL,
  color TEXT NOT NULL,
  PRIMARY KEY(file_id, color),
  FOREIGN KEY(file_id) REFERENCES files(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_color_tags_color ON color_tags(color);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS thumb_digests (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  digest TEXT NOT NULL
) WITHOUT ROWID;
)sql";

struct ColumnUpgrade {
  const char* column;
  const char* sql;
};

constexpr ColumnUpgrade kFolderUpgrades[] = {
    {"last_scan_time", "ALTER TABLE folders ADD COLUMN last_scan_time INTEGER NOT NULL DEFAULT 0;"},
    {"display_path", "ALTER TABLE folders ADD COLUMN display_path TEXT;"},
    // NULL until a scan finds the folder's root available.
    {"device", "ALTER TABLE folders ADD COLUMN device INTEGER;"},
};
constexpr ColumnUpgrade kFileUpgrades[] = {
    {"display_path", "ALTER TABLE files ADD COLUMN display_path TEXT;"},
    {"embedding", "ALTER TABLE files ADD COLUMN embedding BLOB;"},
    {"ai_processed", "ALTER TABLE files ADD COLUMN ai_processed INTEGER NOT NULL DEFAULT 0;"},
    {"lens", "ALTER TABLE files ADD COLUMN lens TEXT;"},
    {"focal_length", "ALTER TABLE files ADD COLUMN focal_length REAL;"},
    {"exif_checked", "ALTER TABLE files ADD COLUMN exif_checked INTEGER NOT NULL DEFAULT 0;"},
    {"rating", "ALTER TABLE files ADD COLUMN rating INTEGER;"},
    {"overexposed", "ALTER TABLE files ADD COLUMN overexposed INTEGER;"},
    {"underexposed", "ALTER TABLE files ADD COLUMN underexposed INTEGER;"},
    {"eyes_closed", "ALTER TABLE files ADD COLUMN eyes_closed INTEGER;"},
    // The file's identity, by which a scan knows it after a move or rename;
    // NULL until a scan records it.
    {"device", "ALTER TABLE files ADD COLUMN device INTEGER;"},
    {"inode", "ALTER TABLE files ADD COLUMN inode INTEGER;"},
    // The content fingerprint ("<size>:<hex>", ingest/fingerprint.h); NULL
    // until a pass that reads the file takes it.
    {"fingerprint", "ALTER TABLE files ADD COLUMN fingerprint TEXT;"},
    // When a scan found the file gone; NULL while it is there. A vanished
    // row is out of every list and count, its key put away, until a file
    // with its fingerprint takes it back or it expires.
    {"vanished_at", "ALTER TABLE files ADD COLUMN vanished_at INTEGER;"},
    // The file name and display path case-folded (base::fold_case), which
    // the name search matches, so that no search folds every row again.
    // Written with the name and path; kFoldFill fills rows without them.
    {"filename_folded", "ALTER TABLE files ADD COLUMN filename_folded TEXT;"},
    {"path_folded", "ALTER TABLE files ADD COLUMN path_folded TEXT;"},
};
constexpr ColumnUpgrade kFileTagUpgrades[] = {
    {"confidence", "ALTER TABLE file_tags ADD COLUMN confidence REAL DEFAULT 1.0;"},
    {"source", "ALTER TABLE file_tags ADD COLUMN source INTEGER DEFAULT 0;"},
};

// Every key is rebuilt from its display path by the storage-key function, so
// it is the key that the scanner and add_folder make for that path. Keys of
// earlier builds were lower-cased; rebuilt they keep the display path's
// letter case, and each row keeps its id and everything tied to it. A
// vanished row keeps its key put away.
constexpr const char* kFixups =
    "UPDATE folders SET display_path = path WHERE display_path IS NULL OR display_path = '';"
    "UPDATE files SET display_path = path WHERE display_path IS NULL OR display_path = '';"
    "UPDATE OR IGNORE folders SET path = kavo_key(display_path) WHERE path != kavo_key(display_path);"
    "UPDATE OR IGNORE files SET path = kavo_key(display_path) WHERE path != kavo_key(display_path) AND "
    "vanished_at IS NULL;";

// The folded forms of rows that lack them: every row of a library from
// before them, and rows an earlier build wrote since. The partial index holds
// only such rows, so that this finds none without reading the table.
constexpr const char* kFoldFill =
    "CREATE INDEX IF NOT EXISTS idx_files_unfolded ON files(id) "
    "WHERE filename_folded IS NULL OR path_folded IS NULL;"
    "UPDATE files SET filename_folded = kavo_fold(filename), path_folded = kavo_fold(COALESCE(display_path, path)) "
    "WHERE filename_folded IS NULL OR path_folded IS NULL;";

constexpr const char* kLensCleanup =
    "UPDATE files SET lens = TRIM(REPLACE(REPLACE(REPLACE(REPLACE(lens, '\"', ''), ',', ' '), "
    "'  ', ' '), '  ', ' ')) "
    "WHERE instr(lens, '\"') > 0 OR instr(lens, ',') > 0 OR lens != TRIM(lens);";

// kavo_key(path): the storage key of a display path.
void sql_kavo_key(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  std::string key = normalize_storage_path(std::string_view(p ? p : "", static_cast<size_t>(n)));
  sqlite3_result_text(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// kavo_fold(text): full Unicode case folding, for LIKE, which folds ASCII
// letters only.
void sql_kavo_fold(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  std::string folded = base::fold_case(std::string_view(p ? p : "", static_cast<size_t>(n)));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

bool has_column(Conn& conn, const char* table, const char* column, Status& err) {
  auto n = conn.row<int64_t>("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name=?2", table, column);
  if (!n.ok()) err = Err(n.error());
  return n.ok() && *n > 0;
}

// The path on disk of `rest` (a key's components below the directory
// `base`, lower-cased by an earlier build), each component matched against
// the directory's listing with letter case folded; nullopt when one has no
// match or more than one. Listings are read once per directory.
class CaseResolver {
 public:
  std::optional<std::string> resolve(std::string base, std::string_view rest) {
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (part.empty()) continue;
      const auto& names = listing(base);
      auto it = names.find(base::fold_case(part));
      if (it == names.end()) return std::nullopt;
      const std::string* pick = nullptr;
      for (const auto& n : it->second)
        if (n == part) pick = &n;
      if (!pick && it->second.size() != 1) return std::nullopt;  // Trip and trip: not ours to choose
      if (!pick) pick = &it->second.front();
      if (base.empty() || base.back() != '/') base += '/';
      base += *pick;
    }
    return base;
  }

 private:
  using Names = std::unordered_map<std::string, std::vector<std::string>>;  // folded -> names
  const Names& listing(const std::string& dir) {
    auto [it, fresh] = listings_.try_emplace(dir);
    if (!fresh) return it->second;
    std::error_code ec;
    for (std::filesystem::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
      std::string name = d->path().filename().string();
      it->second[base::fold_case(name)].push_back(std::move(name));
    }
    return it->second;
  }
  std::unordered_map<std::string, Names> listings_;
};

// Libraries from before files.display_path kept only the lower-cased key.
// The display path is rebuilt from the disk: the folder's part from the
// folder's display path (itself rebuilt the same way when the folders lack
// it too), the rest from the listings. A file that cannot be matched keeps
// its row, its display path then filled from its key as before; the next
// scan decides on it.
Status rebuild_display_paths(Conn& conn, bool folders_too) {
  CaseResolver disk;
  if (folders_too) {
    using Row = std::pair<int64_t, std::string>;
    KAVO_TRY_ASSIGN(const auto folders, conn.rows<Row>("SELECT id, path FROM folders"));
    for (const auto& [id, key] : folders)
      if (auto shown = disk.resolve("/", key))
        KAVO_TRY(conn.run("UPDATE folders SET display_path=?1 WHERE id=?2", *shown, id));
  }
  using Row = std::tuple<int64_t, std::string, std::string, std::string>;
  KAVO_TRY_ASSIGN(const auto files,
                  conn.rows<Row>("SELECT f.id, f.path, d.path, COALESCE(d.display_path, d.path) "
                                 "FROM files f JOIN folders d ON d.id = f.folder_id"));
  for (const auto& [id, key, folder_key, folder_shown] : files) {
    std::string_view rest = key;
    if (rest.size() <= folder_key.size() || rest.compare(0, folder_key.size(), folder_key) != 0 ||
        (rest[folder_key.size()] != '/' && folder_key.back() != '/'))
      continue;
    if (auto shown = disk.resolve(folder_shown, rest.substr(folder_key.size())))
      KAVO_TRY(conn.run("UPDATE files SET display_path=?1 WHERE id=?2", *shown, id));
  }
  return {};
}

template <size_t N>
Status add_missing_columns(Conn& conn, const char* table, const ColumnUpgrade (&ups)[N]) {
  KAVO_TRY_ASSIGN(const auto names,
                  conn.rows<std::string>("SELECT name FROM pragma_table_info(?1)", table));
  for (const auto& up : ups) {
    bool present = false;
    for (const auto& name : names) present = present || name == up.column;
    if (!present) KAVO_TRY(conn.exec(up.sql));
  }
  return {};
}

}  // namespace

void set_journal_and_foreign_keys(Conn& conn) {
  // Outcome ignored. Foreign keys run as their own statement so that a failed
  // switch to WAL cannot leave the deletion cascades off.
  // With the write-ahead log, synchronous=NORMAL cannot corrupt the library;
  // a power cut may lose only the last commits. Without it, FULL stays.
  auto mode = conn.prepare_once("PRAGMA journal_mode=WAL;");
  if (mode && mode->row<std::string>().value_or("") == "wal")
    (void)conn.exec("PRAGMA synchronous=NORMAL;");
  (void)conn.exec("PRAGMA foreign_keys=ON;");
}

Result<int64_t> fill_batch_ids(Conn& c, const std::vector<int64_t>& ids) {
  KAVO_TRY(c.exec("CREATE TEMP TABLE IF NOT EXISTS batch_ids(id INTEGER PRIMARY KEY);"
                  "DELETE FROM temp.batch_ids;"));
  for (int64_t id : ids)
    KAVO_TRY(c.run("INSERT OR IGNORE INTO temp.batch_ids(id) SELECT id FROM files WHERE id=?1", id));
  return c.row<int64_t>("SELECT COUNT(*) FROM temp.batch_ids");
}

Db::Db(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
Db::~Db() = default;

void Db::release_memory() {
  if (!mu_.try_lock()) return;
  sqlite3_db_release_memory(conn_->raw());
  mu_.unlock();
}

Status Db::migrate(Conn& conn) {
  Status err;
  const bool folders_shown = has_column(conn, "folders", "display_path", err);
  const bool files_shown = has_column(conn, "files", "display_path", err);
  KAVO_TRY(err);
  KAVO_TRY(add_missing_columns(conn, "folders", kFolderUpgrades));
  KAVO_TRY(add_missing_columns(conn, "files", kFileUpgrades));
  if (!files_shown) {
    KAVO_TRY(conn.exec("BEGIN;"));
    Status rebuilt = rebuild_display_paths(conn, !folders_shown);
    (void)conn.exec(rebuilt.ok() ? "COMMIT;" : "ROLLBACK;");
    KAVO_TRY(rebuilt);
  }
  KAVO_TRY(conn.exec("CREATE INDEX IF NOT EXISTS idx_files_ai ON files(ai_processed);"));
  // Where a scan looks for the row a new file was moved or renamed from: by
  // its inode, or by its name.
  KAVO_TRY(conn.exec("CREATE INDEX IF NOT EXISTS idx_files_inode ON files(inode);"
                     "CREATE INDEX IF NOT EXISTS idx_files_name ON files(filename, size);"));
  // Vanished rows by size (a new file may be one) and by age; rows by
  // fingerprint (a vanished row's copy). Partial: the first scan's inserts
  // maintain none of them.
  KAVO_TRY(conn.exec("CREATE INDEX IF NOT EXISTS idx_files_vanished_size ON files(size) WHERE vanished_at IS NOT NULL;"
                     "CREATE INDEX IF NOT EXISTS idx_files_vanished_at ON files(vanished_at) WHERE vanished_at IS NOT NULL;"
                     "CREATE INDEX IF NOT EXISTS idx_files_fingerprint ON files(fingerprint) WHERE fingerprint IS NOT NULL;"));
  // Earlier builds kept a second index on files(path) beside the one of its
  // UNIQUE constraint; it answered no query the other does not and doubled
  // the cost of every insert by key.
  KAVO_TRY(conn.exec("DROP INDEX IF EXISTS idx_files_path;"));
  KAVO_TRY(add_missing_columns(conn, "file_tags", kFileTagUpgrades));
  return {};
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Err(ec.message());
  }
  sqlite3* raw = nullptr;
  // The store's own mutex serialises every use of the connection.
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Err(std::move(msg));
  }
  auto conn = std::make_unique<Conn>(raw);
  sqlite3_busy_timeout(raw, 5000);
  // A larger page cache than the 2 MB default keeps the indexes of a big
  // library in memory between the grid and search queries.
  (void)conn->exec("PRAGMA cache_size=-16384;");
  // Debian's build allows far more; keep the limit the id-list operations
  // are designed against.
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
  // Not deterministic: a relative path depends on the current directory.
  if (sqlite3_create_function_v2(raw, "kavo_key", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                 sql_kavo_key, nullptr, nullptr, nullptr) != SQLITE_OK)
    return Err(conn->errmsg());
  if (sqlite3_create_function_v2(raw, "kavo_fold", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 sql_kavo_fold, nullptr, nullptr, nullptr) != SQLITE_OK)
    return Err(conn->errmsg());

  KAVO_TRY(conn->exec(kSchema));
  KAVO_TRY(migrate(*conn));
  KAVO_TRY(conn->exec(kFixups));
  KAVO_TRY(conn->exec(kFoldFill));
  KAVO_TRY(conn->exec(kLensCleanup));
  set_journal_and_foreign_keys(*conn);
  KAVO_TRY(undo_interrupted_tag_batches(*conn));
  return std::shared_ptr<Db>(new Db(std::move(conn)));
}

}  // namespace kavo::store
