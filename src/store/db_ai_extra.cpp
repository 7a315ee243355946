// Keyset pages of the AI queue's refill and of the AI tagging command.
#include "store/db_internal.h"

namespace kavo::store {


// Pages through files by id, and loads embeddings in two steps: get_usable_embedding_ids gives the
// ids, get_embeddings_by_ids the vectors. For the paged queries the caller passes the last id it
// received as after_id, so files that leave the set between calls don't shift the next page. The
// ascending order by id is what makes this work.
Result<std::vector<IdPath>> Db::get_pending_ai_files_after(int64_t after_id, int64_t limit) {
  return locked([&](Conn& c) -> Result<std::vector<IdPath>> {
    auto s = c.prepare(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE ai_processed = 0 AND id > ?1 "
        "ORDER BY id LIMIT ?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, after_id);
    s->bind(2, limit);
    return collect_id_paths(*s);
  });
}

Result<std::vector<IdPath>> Db::get_unreadable_ai_files(int64_t folder_id) {
  return locked([&](Conn& c) -> Result<std::vector<IdPath>> {
    auto s = c.prepare(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE ai_processed = ?1 AND folder_id = ?2 "
        "ORDER BY id");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, kAiUnreadable);
    s->bind(2, folder_id);
    return collect_id_paths(*s);
  });
}

// The inner NOT EXISTS finds a custom tag the file lacks; the outer EXISTS stops at the first one.
// A file carrying all of them is left out.
Result<std::vector<IdPath>> Db::get_files_missing_any_tag_after(int64_t after_id, int64_t limit) {
  return locked([&](Conn& c) -> Result<std::vector<IdPath>> {
    auto s = c.prepare(
        "SELECT f.id, COALESCE(f.display_path, f.path) FROM files f "
        "WHERE f.id > ?1 AND EXISTS (SELECT 1 FROM custom_tags ct WHERE NOT EXISTS ("
        "SELECT 1 FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
        "WHERE ft.file_id = f.id AND t.name = ct.name COLLATE NOCASE)) "
        "ORDER BY f.id LIMIT ?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, after_id);
    s->bind(2, limit);
    return collect_id_paths(*s);
  });
}

Result<std::vector<int64_t>> Db::get_usable_embedding_ids() {
  return locked([&](Conn& c) -> Result<std::vector<int64_t>> {
    auto s = c.prepare("SELECT id FROM files WHERE ai_processed >= 2 AND embedding IS NOT NULL");
    if (!s) return Err(std::move(s.error()));
    std::vector<int64_t> out;
    for (;;) {
      // A step has three outcomes: an error, false at the end of the rows, or true with a row to
      // read. The error must be tested before the value is used.
      auto row = s->step();
      if (!row) return Err(std::move(row.error()));
      if (!*row) break;
      auto id = s->i64(0);
      if (!id) return Err(std::move(id.error()));
      out.push_back(*id);
    }
    return out;
  });
}

// The ids alone decide here: ai_processed is not tested again. Ids without a row or an embedding
// are left out, so match results by id, not by position.
Result<std::vector<IdVector>> Db::get_embeddings_by_ids(const std::vector<int64_t>& ids) {
  std::vector<IdVector> out;
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    // The end is capped at the list's size: 1200 ids give parts of 500, 500 and 200.
    std::vector<int64_t> part(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kChunk));
    auto rows = locked([&](Conn& c) -> Result<std::vector<IdVector>> {
      auto s = c.prepare_once(with_ids("SELECT id, embedding FROM files WHERE embedding IS NOT NULL AND id IN (",
                                      part.size(), ")"));
      if (!s) return Err(std::move(s.error()));
      bind_ids(*s, 1, part);
      return collect_id_vectors(*s);
    });
    // One failed part fails the whole call, and the rows gathered so far are discarded.
    if (!rows) return Err(std::move(rows.error()));
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kavo::store
