// AI state and the pages of files that the AI queue and the AI tagging
// command work through.
#include <algorithm>
#include <unordered_map>

#include "store/db_internal.h"

namespace kavo::store {

// Sets a file's AI state and selects files by it, leaving out rows whose vanished_at is set,
// except in get_display_paths, which looks up whatever ids it is given. State 0 means pending, so
// a file stays in the pending pages until set_ai_processed changes it. get_pending_ai_files starts
// at the lowest id each time, while the _after forms continue behind the id they are passed.
Status Db::set_ai_processed(int64_t file_id, int64_t state) {
  return locked([&](Conn& c) {
    return c.run("UPDATE files SET ai_processed=?1 WHERE id=?2", state, file_id);
  });
}

Result<std::vector<IdPath>> Db::get_pending_ai_files(int64_t limit) {
  return locked([&](Conn& c) {
    return c.rows<IdPath>(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE ai_processed = 0 AND vanished_at IS NULL "
        "ORDER BY id LIMIT ?1",
        limit);
  });
}

// Answers in the order of ids, which the SQL does not promise, by collecting the rows in a map
// first. Unknown ids are skipped and repeated ones repeated: for 7, 3, 7, 9 with no row 9, the
// result is 7, 3, 7.
Result<std::vector<IdPath>> Db::get_display_paths(std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<IdPath>();
  return locked([&](Conn& c) -> Result<std::vector<IdPath>> {
    // In chunks well below the limit on parameters.
    constexpr size_t kChunk = 10000;
    std::unordered_map<int64_t, std::string> by_id;
    by_id.reserve(ids.size());
    for (size_t at = 0; at < ids.size(); at += kChunk) {
      // The last part is whatever remains: 25000 ids are read as 10000, 10000 and 5000.
      const auto part = ids.subspan(at, std::min(kChunk, ids.size() - at));
      KAVO_TRY_ASSIGN(Stmt s, c.prepare_once("SELECT id, COALESCE(display_path, path) FROM files WHERE id IN (" +
                                                 placeholders(part.size()) + ")",
                                             part));
      KAVO_TRY_ASSIGN(auto rows, s.rows<IdPath>());
      for (auto& [id, path] : rows) by_id.emplace(id, std::move(path));
    }
    std::vector<IdPath> out;
    out.reserve(by_id.size());
    // The path is copied out of the map, not moved, because a later duplicate of the id needs it
    // again.
    for (int64_t id : ids)
      if (auto it = by_id.find(id); it != by_id.end()) out.emplace_back(id, it->second);
    return out;
  });
}

Result<std::vector<IdPath>> Db::get_pending_ai_files_after(int64_t after_id, int64_t limit) {
  return locked([&](Conn& c) {
    return c.rows<IdPath>(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE ai_processed = 0 AND id > ?1 AND vanished_at IS NULL "
        "ORDER BY id LIMIT ?2",
        after_id, limit);
  });
}

Result<std::vector<IdPath>> Db::get_unreadable_ai_files(int64_t folder_id) {
  return locked([&](Conn& c) {
    return c.rows<IdPath>(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE ai_processed = ?1 AND folder_id = ?2 AND vanished_at IS NULL "
        "ORDER BY id",
        kAiUnreadable, folder_id);
  });
}

// The id bound and the vanished_at test sit outside the EXISTS, so they limit the files and not
// the tags compared.
Result<std::vector<IdPath>> Db::get_files_missing_any_tag_after(int64_t after_id, int64_t limit) {
  return locked([&](Conn& c) {
    return c.rows<IdPath>(
        "SELECT f.id, COALESCE(f.display_path, f.path) FROM files f "
        "WHERE f.id > ?1 AND f.vanished_at IS NULL AND EXISTS (SELECT 1 FROM custom_tags ct WHERE NOT EXISTS ("
        "SELECT 1 FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
        "WHERE ft.file_id = f.id AND t.name = ct.name COLLATE NOCASE)) "
        "ORDER BY f.id LIMIT ?2",
        after_id, limit);
  });
}

}  // namespace kavo::store
