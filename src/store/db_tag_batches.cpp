// The batch tag edits (add_manual_tags_batch, clear_all_tags_on_files) in
// bounded steps. A batch over many names and files writes names x files
// links: in one transaction that held the store, and every other command,
// for seconds. Each step here is a transaction of a few thousand rows under
// one hold of the store lock, and the edit stays all or nothing for the user
// through an undo log kept in the library itself:
//   tag_batch(id, done)           one row per edit under way; done = committed
//   tag_batch_links(batch, file_id, tag_id, had, confidence, source)
//                                 each link the edit touches, as it was before
//                                 (had = 0: it did not exist)
//   tag_batch_labels(batch, file_id, color)   each colour label it removed
// A step writes its links and their undo rows together. After the last step
// the edit's row is marked done (the commit point); then the log is emptied
// step by step. A failed step rolls back on its own, and the steps before it
// are undone from the log; an edit cut short by a kill is undone when the
// library is next opened (undo_interrupted_tag_batches).
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/unicode_text.h"
#include "store/db_internal.h"

namespace kavo::store {

namespace {

// Rows written per step: a few milliseconds of the store.
constexpr int64_t kStepRows = 4096;

constexpr const char* kLogSchema =
    "CREATE TABLE IF NOT EXISTS tag_batch (id INTEGER PRIMARY KEY, done INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS tag_batch_links (batch INTEGER NOT NULL, file_id INTEGER NOT NULL,"
    " tag_id INTEGER NOT NULL, had INTEGER NOT NULL, confidence REAL, source INTEGER,"
    " UNIQUE(batch, tag_id, file_id));"
    "CREATE TABLE IF NOT EXISTS tag_batch_labels (batch INTEGER NOT NULL, file_id INTEGER NOT NULL,"
    " color TEXT NOT NULL, UNIQUE(batch, file_id, color));"
    "CREATE TEMP TABLE IF NOT EXISTS batch_block(r INTEGER PRIMARY KEY);";

constexpr const char* kNewBatch = "INSERT INTO tag_batch(done) VALUES(0)";
constexpr const char* kBatchDone = "UPDATE tag_batch SET done=1 WHERE id=?1";
constexpr const char* kDropBatch = "DELETE FROM tag_batch WHERE id=?1";

// First record of a pair wins (INSERT OR IGNORE): the log keeps each link
// as it was before the edit, whatever its steps did to it since.
constexpr const char* kLogLinksOfTag =
    "INSERT OR IGNORE INTO tag_batch_links(batch, file_id, tag_id, had, confidence, source) "
    "SELECT ?1, b.id, ?2, ft.file_id IS NOT NULL, ft.confidence, ft.source FROM temp.batch_ids b "
    "LEFT JOIN file_tags ft ON ft.file_id = b.id AND ft.tag_id = ?2";
constexpr const char* kManualLinkBatch =
    "INSERT OR REPLACE INTO file_tags(file_id, tag_id, confidence, source) "
    "SELECT id, ?1, 1.0, 0 FROM temp.batch_ids";
constexpr const char* kLogNomatch =
    "INSERT OR IGNORE INTO tag_batch_links(batch, file_id, tag_id, had, confidence, source) "
    "SELECT ?1, file_id, tag_id, 1, confidence, source FROM file_tags WHERE tag_id IN (SELECT id FROM tags "
    "WHERE name='unknown' COLLATE NOCASE) AND file_id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kDropNomatchBatch =
    "DELETE FROM file_tags WHERE tag_id IN (SELECT id FROM tags WHERE name='unknown' COLLATE "
    "NOCASE) AND file_id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kLogAllLinks =
    "INSERT OR IGNORE INTO tag_batch_links(batch, file_id, tag_id, had, confidence, source) "
    "SELECT ?1, file_id, tag_id, 1, confidence, source FROM file_tags "
    "WHERE file_id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kClearLinksBatch =
    "DELETE FROM file_tags WHERE file_id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kLogAllLabels =
    "INSERT OR IGNORE INTO tag_batch_labels(batch, file_id, color) "
    "SELECT ?1, file_id, color FROM color_tags WHERE file_id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kClearLabelsBatch =
    "DELETE FROM color_tags WHERE file_id IN (SELECT id FROM temp.batch_ids)";

// Undo and clean-up, a block of the log at a time (temp.batch_block).
constexpr const char* kBlockOfLinks =
    "INSERT INTO temp.batch_block(r) SELECT rowid FROM tag_batch_links WHERE batch=?1 LIMIT ?2";
constexpr const char* kBlockOfLabels =
    "INSERT INTO temp.batch_block(r) SELECT rowid FROM tag_batch_labels WHERE batch=?1 LIMIT ?2";
constexpr const char* kUndoLinksDrop =
    "DELETE FROM file_tags WHERE (file_id, tag_id) IN "
    "(SELECT file_id, tag_id FROM tag_batch_links WHERE rowid IN (SELECT r FROM temp.batch_block))";
constexpr const char* kUndoLinksRestore =
    "INSERT OR REPLACE INTO file_tags(file_id, tag_id, confidence, source) "
    "SELECT file_id, tag_id, confidence, source FROM tag_batch_links WHERE rowid IN (SELECT r FROM "
    "temp.batch_block) AND had AND file_id IN (SELECT id FROM files) AND tag_id IN (SELECT id FROM tags)";
constexpr const char* kUndoLabelsRestore =
    "INSERT OR IGNORE INTO color_tags(file_id, color) SELECT file_id, color FROM tag_batch_labels "
    "WHERE rowid IN (SELECT r FROM temp.batch_block) AND file_id IN (SELECT id FROM files)";
constexpr const char* kForgetLinks =
    "DELETE FROM tag_batch_links WHERE rowid IN (SELECT r FROM temp.batch_block)";
constexpr const char* kForgetLabels =
    "DELETE FROM tag_batch_labels WHERE rowid IN (SELECT r FROM temp.batch_block)";
constexpr const char* kOpenBatches = "SELECT id FROM tag_batch WHERE done=0";
constexpr const char* kDoneBatches = "SELECT id FROM tag_batch WHERE done=1";

// One block of batch `batch`'s log: undone first when `undo`, then
// forgotten. Answers whether the block held anything.
Result<bool> log_block(Conn& c, int64_t batch, bool undo) {
  return in_transaction(c, [&](Conn& c) -> Result<bool> {
    KAVO_TRY(c.exec("DELETE FROM temp.batch_block;"));
    KAVO_TRY_ASSIGN(const uint64_t links, c.run_changes(kBlockOfLinks, batch, kStepRows));
    if (links > 0) {
      if (undo) {
        KAVO_TRY(c.run(kUndoLinksDrop));
        KAVO_TRY(c.run(kUndoLinksRestore));
      }
      KAVO_TRY(c.run(kForgetLinks));
      KAVO_TRY(c.exec("DELETE FROM temp.batch_block;"));
      return true;
    }
    KAVO_TRY_ASSIGN(const uint64_t labels, c.run_changes(kBlockOfLabels, batch, kStepRows));
    if (labels > 0) {
      if (undo) KAVO_TRY(c.run(kUndoLabelsRestore));
      KAVO_TRY(c.run(kForgetLabels));
      KAVO_TRY(c.exec("DELETE FROM temp.batch_block;"));
      return true;
    }
    KAVO_TRY(c.run(kDropBatch, batch));
    return false;
  });
}

std::vector<int64_t> distinct_ids(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Status undo_interrupted_tag_batches(Conn& c) {
  // Made by the first batch edit: a library that never had one is not written.
  KAVO_TRY_ASSIGN(const int64_t logged,
                  c.row<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name='tag_batch'"));
  if (logged == 0) return {};
  KAVO_TRY(c.exec(kLogSchema));
  for (const bool undo : {true, false}) {
    KAVO_TRY_ASSIGN(const auto batches, c.rows<int64_t>(undo ? kOpenBatches : kDoneBatches));
    for (const int64_t b : batches) {
      for (;;) {
        KAVO_TRY_ASSIGN(const bool more, log_block(c, b, undo));
        if (!more) break;
      }
    }
  }
  return {};
}

// Runs `steps` (each a call of step(conn, batch) under one hold of the
// store, in a transaction of its own, answering false when there is no more
// to do), then commits the edit; on any failure undoes what the steps did.
template <class Step>
Status Db::run_logged_batch(Step&& step) {
  KAVO_TRY_ASSIGN(const int64_t batch, locked([&](Conn& c) -> Result<int64_t> {
    KAVO_TRY(c.exec(kLogSchema));
    KAVO_TRY(c.run(kNewBatch));
    return static_cast<int64_t>(sqlite3_last_insert_rowid(c.raw()));
  }));
  // The commands that waited for a step go first: the store's mutex is not
  // fair, and this thread would take it again at once. Bounded, so that a
  // steady stream of callers cannot stall the edit: the callers
  // waiting now get in once each.
  auto let_waiters_in = [this] {
    const int waiting = waiters_.load(std::memory_order_relaxed);
    if (waiting == 0) return;
    const std::uint64_t served = entries_.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(waiting);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (entries_.load(std::memory_order_relaxed) < served && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  };
  Status failed;
  for (;;) {
    let_waiters_in();
    auto more = locked([&](Conn& c) -> Result<bool> {
      auto r = in_transaction(c, [&](Conn& c) { return step(c, batch); });
      // Each step goes into the library at once: the write-ahead log stays
      // one step long, and a full disk leaves the log's room to the undo.
      if (r) (void)c.exec("PRAGMA wal_checkpoint(PASSIVE);");
      return r;
    });
    if (!more) {
      failed = Err(std::move(more.error()));
      break;
    }
    if (!*more) break;
  }
  if (failed.ok()) {
    auto done = locked([&](Conn& c) { return c.run(kBatchDone, batch); });
    if (!done.ok()) failed = std::move(done);
  }
  // Undone after a failure, else only forgotten. An undo that fails in turn
  // leaves the edit marked open: the next open of the library undoes it.
  const bool undo = !failed.ok();
  for (;;) {
    let_waiters_in();
    auto more = locked([&](Conn& c) -> Result<bool> {
      // On a full disk the undo must fit in the room the steps took: the
      // write-ahead log gives its room back first.
      if (undo) (void)c.exec("PRAGMA wal_checkpoint(TRUNCATE);");
      return log_block(c, batch, undo);
    });
    if (!more || !*more) break;
  }
  return failed;
}

Result<uint64_t> Db::add_manual_tags_batch(const std::vector<int64_t>& file_ids,
                                           const std::vector<std::string>& tags) {
  if (file_ids.empty() || tags.empty()) return uint64_t{0};
  std::vector<std::string> names;
  for (const auto& text : tags) {
    std::string name = base::trim_unicode(text);
    if (!name.empty()) names.push_back(std::move(name));
  }
  const std::vector<int64_t> ids = distinct_ids(file_ids);
  // Steps over (file slice, name slice), the slice of files a step's width.
  const std::size_t width = static_cast<std::size_t>(std::min<int64_t>(kStepRows, ids.size()));
  const std::size_t names_per_step = std::max<std::size_t>(1, static_cast<std::size_t>(kStepRows) / width);
  std::size_t at_file = 0, at_name = 0;
  uint64_t count = 0;
  KAVO_TRY(run_logged_batch([&](Conn& c, int64_t batch) -> Result<bool> {
    // Blank texts only: one pass over the files, which still lose "unknown".
    if (at_name >= std::max<std::size_t>(names.size(), 1)) return false;
    const std::vector<int64_t> slice(ids.begin() + at_file, ids.begin() + std::min(ids.size(), at_file + width));
    KAVO_TRY_ASSIGN(const int64_t files, fill_batch_ids(c, slice));
    const std::size_t name_end = std::min(names.size(), at_name + names_per_step);
    // No tag row is made for no file.
    for (std::size_t n = at_name; files > 0 && n < name_end; ++n) {
      KAVO_TRY_ASSIGN(const int64_t tag, tag_id(c, names[n]));
      KAVO_TRY(c.run(kLogLinksOfTag, batch, tag));
      KAVO_TRY(c.run(kManualLinkBatch, tag));
    }
    KAVO_TRY(c.run(kLogNomatch, batch));
    KAVO_TRY(c.run(kDropNomatchBatch));
    KAVO_TRY(c.exec("DELETE FROM temp.batch_ids;"));
    count += static_cast<uint64_t>(files) * (name_end - at_name);
    at_file += width;
    if (at_file >= ids.size()) {
      at_file = 0;
      at_name = std::max(name_end, at_name + 1);
    }
    return true;
  }));
  return count;
}

Result<uint64_t> Db::clear_all_tags_on_files(const std::vector<int64_t>& file_ids, bool keep_colors) {
  if (file_ids.empty()) return uint64_t{0};
  const std::vector<int64_t> ids = distinct_ids(file_ids);
  // A file may carry any number of links: each step's slice of files is
  // sized from the rows the step before removed per file.
  std::size_t at = 0, width = 256;
  uint64_t total = 0;
  KAVO_TRY(run_logged_batch([&](Conn& c, int64_t batch) -> Result<bool> {
    if (at >= ids.size()) return false;
    const std::size_t end = std::min(ids.size(), at + width);
    const std::vector<int64_t> slice(ids.begin() + at, ids.begin() + end);
    KAVO_TRY(fill_batch_ids(c, slice));
    KAVO_TRY(c.run(kLogAllLinks, batch));
    KAVO_TRY_ASSIGN(uint64_t removed, c.run_changes(kClearLinksBatch));
    if (!keep_colors) {
      KAVO_TRY(c.run(kLogAllLabels, batch));
      KAVO_TRY_ASSIGN(const uint64_t labels, c.run_changes(kClearLabelsBatch));
      removed += labels;
    }
    KAVO_TRY(c.exec("DELETE FROM temp.batch_ids;"));
    total += removed;
    const uint64_t per_file = std::max<uint64_t>(1, removed / slice.size());
    width = static_cast<std::size_t>(std::clamp<uint64_t>(kStepRows / per_file, 1, kStepRows));
    at = end;
    return true;
  }));
  return total;
}

}  // namespace kavo::store
