// EXIF back-fill and reject-metric queries.
#include "store/db_internal.h"

namespace kavo::store {


namespace {

Result<std::vector<IdPath>> paged(Conn& c, const char* sql, int64_t limit, int64_t offset) {
  auto s = c.prepare(sql);
  if (!s) return Err(std::move(s.error()));
  s->bind(1, limit);
  s->bind(2, offset);
  return collect_id_paths(*s);
}

}  // namespace

Result<std::vector<IdPath>> Db::get_files_missing_exif(int64_t limit, int64_t offset) {
  return locked([&](Conn& c) {
    return paged(c,
                 "SELECT id, COALESCE(display_path, path) FROM files WHERE exif_checked = 0 "
                 "ORDER BY id LIMIT ?1 OFFSET ?2",
                 limit, offset);
  });
}

Status Db::update_exif(int64_t file_id, const std::optional<std::string>& lens,
                       std::optional<double> focal_length) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE files SET lens=?1, focal_length=?2, exif_checked=1 WHERE id=?3");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, lens);
    s->bind(2, focal_length);
    s->bind(3, file_id);
    return s->run();
  });
}

Result<int64_t> Db::count_files_missing_exposure() {
  return locked([&](Conn& c) -> Result<int64_t> {
    auto s = c.prepare("SELECT COUNT(*) FROM files WHERE overexposed IS NULL");
    if (!s) return Err(std::move(s.error()));
    KAVO_TRY(s->step_row());
    return s->i64(0);
  });
}

Result<std::vector<IdPath>> Db::get_files_missing_exposure(int64_t limit, int64_t offset) {
  return locked([&](Conn& c) {
    return paged(c,
                 "SELECT id, COALESCE(display_path, path) FROM files\n"
                 "    WHERE overexposed IS NULL ORDER BY id LIMIT ?1 OFFSET ?2",
                 limit, offset);
  });
}

Status Db::update_reject_exposure(int64_t file_id, bool overexposed, bool underexposed) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE files SET overexposed=?1, underexposed=?2 WHERE id=?3");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, int64_t{overexposed ? 1 : 0});
    s->bind(2, int64_t{underexposed ? 1 : 0});
    s->bind(3, file_id);
    return s->run();
  });
}

Result<std::vector<IdVector>> Db::get_embeddings_missing_eyes() {
  return locked([&](Conn& c) -> Result<std::vector<IdVector>> {
    auto s = c.prepare(
        "SELECT id, embedding FROM files\n"
        "    WHERE ai_processed >= 2 AND embedding IS NOT NULL AND eyes_closed IS NULL");
    if (!s) return Err(std::move(s.error()));
    return collect_id_vectors(*s);
  });
}

Status Db::update_reject_eyes(int64_t file_id, bool eyes_closed) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE files SET eyes_closed=?1 WHERE id=?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, int64_t{eyes_closed ? 1 : 0});
    s->bind(2, file_id);
    return s->run();
  });
}

Status Db::reset_reject_metrics() {
  return locked([&](Conn& c) -> Status {
    return c.exec("UPDATE files SET overexposed = NULL, underexposed = NULL, eyes_closed = NULL;");
  });
}

}  // namespace kavo::store
