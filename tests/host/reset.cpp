/*
 * Puts a running host's library back to a snapshot taken earlier. The snapshot is read once from
 * the settings table and the log level; each reset then empties folders and tags through the app's
 * own commands, moves the thumbnail cache away, and rewrites settings in one transaction on a
 * second SQLite connection. Steps run in order and stop at the first error, and what earlier steps
 * removed stays removed.
 */
#include "reset.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "media/thumbnail.h"
#include "store/db.h"

namespace kavo::host {
namespace {

// The store offers no way to drop a setting or a digest (the app never
// does); a connection of our own beside the store's does it. SQLite's WAL
// and busy timeout keep the two apart.
using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

Result<Connection> open_library(const app::AppState& state) {
  sqlite3* raw = nullptr;
  const auto path = (state.data_dir / "db.sqlite").string();
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owned before rc is checked, because SQLite usually hands back a handle even when opening
  // fails, and that handle must be closed too.
  Connection db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return Err("reset: cannot open " + path + ": " + sqlite3_errstr(rc));
  // A lock held by the store's connection is waited for up to 10 seconds before a statement fails
  // as busy.
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Err("reset: " + text);
}

// Uses a plain INSERT, so it counts on the caller having emptied the table in the same
// transaction.
Status put_settings(sqlite3* db, const FreshState& fresh) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO settings(key, value) VALUES (?1, ?2)", -1, &raw, nullptr) != SQLITE_OK)
    return Err(std::string("reset: ") + sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  for (const auto& [key, value] : fresh.settings) {
    sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) return Err(std::string("reset: ") + sqlite3_errmsg(db));
    // A stepped statement must be reset before its parameters can be bound again for the next
    // pair.
    sqlite3_reset(raw);
  }
  return {};
}

// The last test's prewarm may still be writing thumbnails, so that removing
// the folder in place can fail ("Directory not empty"): it is renamed away
// first, which nothing writes into afterwards, and then removed.
Status drop_thumbnails(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::path gone = dir;
  // Appends to the name without a separator, so "x/thumbs" becomes its sibling "x/thumbs.reset"
  // and the rename stays within one parent directory.
  gone += ".reset";
  // Clears what an earlier failed removal left, since a rename onto a non-empty directory fails;
  // the rename then overwrites ec.
  fs::remove_all(gone, ec);
  fs::rename(dir, gone, ec);
  if (ec) return Err("reset: cannot move the thumbnails aside: " + ec.message());
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(gone, ec);
    if (!ec) return {};
  }
  return Err("reset: cannot remove the thumbnails: " + ec.message());
}

}  // namespace

Result<FreshState> read_fresh_state(const app::AppState& state) {
  KAVO_TRY_ASSIGN(const auto db, open_library(state));
  FreshState fresh;
  fresh.log_level = base::log_max_level();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT key, value FROM settings", -1, &raw, nullptr) != SQLITE_OK)
    return Err(std::string("reset: ") + sqlite3_errmsg(db.get()));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, col))); };
    fresh.settings.emplace_back(text(0), text(1));
  }
  // The loop ends on errors as well as on the last row, and only SQLITE_DONE means the snapshot is
  // complete.
  if (rc != SQLITE_DONE) return Err(std::string("reset: ") + sqlite3_errmsg(db.get()));
  return fresh;
}

Status reset_library(const app::State& state, app::AppHandle& app, const FreshState& fresh) {
  KAVO_TRY_ASSIGN(const auto folders, state->db->get_folders());
  for (const auto& f : folders) KAVO_TRY(app::remove_folder(state, app, f.id));
  KAVO_TRY(app::clear_all_tags(state));
  KAVO_TRY(drop_thumbnails(media::thumbnail_dir(state->data_dir)));
  KAVO_TRY_ASSIGN(const auto db, open_library(*state));
  // IMMEDIATE takes the write lock up front. If a DELETE fails, closing the connection on return
  // rolls the transaction back.
  KAVO_TRY(exec(db.get(), "BEGIN IMMEDIATE; DELETE FROM settings; DELETE FROM thumb_digests;"));
  if (auto put = put_settings(db.get(), fresh); !put.ok()) {
    (void)exec(db.get(), "ROLLBACK");
    return put;
  }
  KAVO_TRY(exec(db.get(), "COMMIT"));
  // Set only after the commit, so a failed reset leaves the log level alone.
  base::set_log_max_level(fresh.log_level);
  return {};
}

}  // namespace kavo::host
