// EXIF back-fill and reject-metric queries.
#include "store/db_internal.h"

namespace kavo::store {

// Finds files whose EXIF data or reject metrics are still to be determined and stores the results.
// NULL in a metric column means not yet measured, so writing either answer takes the file out of
// the matching query. OFFSET therefore counts only among the files still open at that call.
Result<std::vector<IdPath>> Db::get_files_missing_exif(int64_t limit, int64_t offset) {
  return locked([&](Conn& c) {
    return c.rows<IdPath>(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE (exif_checked = 0 OR fingerprint IS NULL) AND vanished_at IS NULL "
        "ORDER BY id LIMIT ?1 OFFSET ?2",
        limit, offset);
  });
}

// Absent values still set exif_checked, so a file without lens data counts as checked. The
// fingerprint isn't written here; while it is NULL the file stays listed as missing.
Status Db::update_exif(int64_t file_id, const std::optional<std::string>& lens,
                       std::optional<double> focal_length) {
  return locked([&](Conn& c) {
    return c.run("UPDATE files SET lens=?1, focal_length=?2, exif_checked=1 WHERE id=?3", lens,
                 focal_length, file_id);
  });
}

// Same condition as get_files_missing_exposure; change both together or the total won't match the
// pages.
Result<int64_t> Db::count_files_missing_exposure() {
  return locked([&](Conn& c) {
    return c.row<int64_t>("SELECT COUNT(*) FROM files WHERE overexposed IS NULL AND vanished_at IS NULL");
  });
}

Result<std::vector<IdPath>> Db::get_files_missing_exposure(int64_t limit, int64_t offset) {
  return locked([&](Conn& c) {
    return c.rows<IdPath>(
        "SELECT id, COALESCE(display_path, path) FROM files\n"
        "    WHERE overexposed IS NULL AND vanished_at IS NULL ORDER BY id LIMIT ?1 OFFSET ?2",
        limit, offset);
  });
}

Status Db::update_reject_exposure(int64_t file_id, bool overexposed, bool underexposed) {
  return locked([&](Conn& c) {
    // False is stored as 0, not NULL, which would read as unmeasured.
    return c.run("UPDATE files SET overexposed=?1, underexposed=?2 WHERE id=?3",
                 int64_t{overexposed ? 1 : 0}, int64_t{underexposed ? 1 : 0}, file_id);
  });
}

// Needs a finished embedding, so files below state 2 wait until the AI pass has handled them.
Result<std::vector<IdVector>> Db::get_embeddings_missing_eyes() {
  return locked([&](Conn& c) {
    return c.rows<IdVector>(
        "SELECT id, embedding FROM files\n"
        "    WHERE ai_processed >= 2 AND embedding IS NOT NULL AND eyes_closed IS NULL AND vanished_at IS NULL");
  });
}

Status Db::update_reject_eyes(int64_t file_id, bool eyes_closed) {
  return locked([&](Conn& c) {
    return c.run("UPDATE files SET eyes_closed=?1 WHERE id=?2", int64_t{eyes_closed ? 1 : 0},
                 file_id);
  });
}

// Reopens all measurements but keeps the embeddings, so the eye check can run again from the
// stored vectors.
Status Db::reset_reject_metrics() {
  return locked([&](Conn& c) {
    return c.exec("UPDATE files SET overexposed = NULL, underexposed = NULL, eyes_closed = NULL;");
  });
}

}  // namespace kavo::store
