// Keyset pages of the AI queue's refill and of the AI tagging command.
#include "db/db_internal.h"

namespace kavo {

using db::Conn;

// Pages by last id, not by offset: rows marked processed between two calls leave the filter, and
// an offset would then skip as many rows still pending.
Result<std::vector<db::IdPath>> Db::get_pending_ai_files_after(int64_t after_id, int64_t limit) {
  return locked([&](Conn& c) -> Result<std::vector<db::IdPath>> {
    auto s = c.prepare(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE ai_processed = 0 AND id > ?1 "
        "ORDER BY id LIMIT ?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, after_id);
    s->bind(2, limit);
    return db::collect_id_paths(*s);
  });
}

// Picks files lacking at least one custom tag, names compared without ASCII case: with custom tags
// Cat and Dog, a file tagged only "cat" is returned because of Dog. With no custom tags, no file
// is.
Result<std::vector<db::IdPath>> Db::get_files_missing_any_tag_after(int64_t after_id, int64_t limit) {
  return locked([&](Conn& c) -> Result<std::vector<db::IdPath>> {
    auto s = c.prepare(
        "SELECT f.id, COALESCE(f.display_path, f.path) FROM files f "
        "WHERE f.id > ?1 AND EXISTS (SELECT 1 FROM custom_tags ct WHERE NOT EXISTS ("
        "SELECT 1 FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
        "WHERE ft.file_id = f.id AND t.name = ct.name COLLATE NOCASE)) "
        "ORDER BY f.id LIMIT ?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, after_id);
    s->bind(2, limit);
    return db::collect_id_paths(*s);
  });
}

}  // namespace kavo
