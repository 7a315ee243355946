// Tags, tag links, colour labels, ratings and the lens list.
#include <fmt/format.h>

#include "base/unicode_text.h"
#include "store/db_internal.h"

namespace kavo::store {

namespace {

constexpr const char* kMakeTag = "INSERT OR IGNORE INTO tags(name) VALUES(?1)";
constexpr const char* kFindTag = "SELECT id FROM tags WHERE name=?1";
// The source is bound by the caller, so the link gets whatever source it is given. A colliding
// link is replaced whole, confidence and source included.
constexpr const char* kAiLink =
    "INSERT OR REPLACE INTO file_tags(file_id, tag_id, confidence, source) VALUES(?1, ?2, ?3, ?4)";
// Confidence 1.0 and source 0 are fixed here; kDropManual finds these links again by that 0.
constexpr const char* kManualLink =
    "INSERT OR REPLACE INTO file_tags(file_id, tag_id, confidence, source) VALUES(?1, ?2, 1.0, 0)";
constexpr const char* kDropManual = "DELETE FROM file_tags WHERE file_id=?1 AND source=0";
constexpr const char* kDropNomatchOne =
    "DELETE FROM file_tags WHERE file_id=?1 AND tag_id IN (SELECT id FROM tags WHERE "
    "name='unknown' COLLATE NOCASE)";
constexpr const char* kRemoveTag = "DELETE FROM tags WHERE name=?1 COLLATE NOCASE";
constexpr const char* kListFileTags =
    "SELECT t.name, ft.confidence, ft.source FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
    "WHERE ft.file_id = ?1 ORDER BY ft.confidence DESC";
// The batch statements name their files through temp.batch_ids (fill_batch_ids);
// the batch tag edits are in db_tag_batches.cpp.
constexpr const char* kCountLabelsBatch =
    "SELECT COUNT(*) FROM color_tags WHERE color = ?1 AND file_id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kRemoveLabelsBatch =
    "DELETE FROM color_tags WHERE color = ?1 AND file_id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kAddLabelsBatch =
    "INSERT OR IGNORE INTO color_tags(file_id, color) SELECT id, ?1 FROM temp.batch_ids";
constexpr const char* kSetRatingBatch =
    "UPDATE files SET rating=?1 WHERE id IN (SELECT id FROM temp.batch_ids)";
constexpr const char* kSetRating = "UPDATE files SET rating=?1 WHERE id=?2";
constexpr const char* kClearRating = "UPDATE files SET rating = NULL WHERE id=?1";
// A file loses its 'unknown' link only if it has another tag as well: with unknown and cat it
// keeps cat, with unknown alone it keeps unknown.
constexpr const char* kCleanupStrayUnknown =
    "DELETE FROM file_tags WHERE tag_id IN (SELECT id FROM tags WHERE name='unknown' COLLATE "
    "NOCASE) AND file_id IN (SELECT file_id FROM file_tags WHERE tag_id NOT IN (SELECT id FROM "
    "tags WHERE name='unknown' COLLATE NOCASE))";
// The vanished test sits in the ON clause so that a tag with no visible file stays in the list,
// counted as 0. The outer grouping merges a name found in both halves: cat on 3 files and a custom
// cat at 0 give one row with 3.
constexpr const char* kAllTagNames =
    "SELECT name, MAX(c) FROM (\n"
    "  SELECT t.name AS name, COUNT(DISTINCT ft.file_id) AS c\n"
    "  FROM tags t LEFT JOIN file_tags ft ON ft.tag_id = t.id\n"
    "    AND ft.file_id NOT IN (SELECT id FROM files WHERE vanished_at IS NOT NULL)\n"
    "  WHERE lower(t.name) != 'unknown'\n"
    "  GROUP BY t.name\n"
    "  UNION ALL\n"
    "  SELECT ct.name AS name, 0 AS c FROM custom_tags ct\n"
    "  WHERE lower(ct.name) != 'unknown'\n"
    ")\n"
    "GROUP BY name ORDER BY MAX(c) DESC, name";
constexpr const char* kLensList =
    "SELECT DISTINCT TRIM(lens) FROM files "
    "WHERE lens IS NOT NULL AND TRIM(lens) != '' AND TRIM(lens) != '----' AND vanished_at IS NULL "
    "ORDER BY TRIM(lens)";

// The tag searches pick their (file, mtime) hits first, walking from the few
// matching tag rows (CROSS JOIN fixes that order; left to the planner a LIKE
// would scan every link), and build records only for those. Every photo that
// carries the tag is a hit: a cut list would show a count that is not the
// tag's. A file with two matching tags stays twice.
const std::string kTagSearchExact = fmt::format(
    "SELECT {} FROM (SELECT f.id AS hit_id, f.mtime AS hit_mtime FROM tags t CROSS JOIN "
    "file_tags ft ON ft.tag_id = t.id CROSS JOIN files f ON f.id = ft.file_id WHERE t.name = ?1 COLLATE NOCASE AND f.vanished_at IS NULL "
    "ORDER BY f.mtime DESC) hit JOIN files f ON f.id = hit.hit_id "
    "ORDER BY hit.hit_mtime DESC",
    FILE_COLUMNS_ALIASED);
const std::string kTagSearchLike = fmt::format(
    "SELECT {} FROM (SELECT f.id AS hit_id, f.mtime AS hit_mtime FROM tags t CROSS JOIN "
    "file_tags ft ON ft.tag_id = t.id CROSS JOIN files f ON f.id = ft.file_id WHERE t.name LIKE ?1 AND f.vanished_at IS NULL "
    "ORDER BY f.mtime DESC) hit JOIN files f ON f.id = hit.hit_id "
    "ORDER BY hit.hit_mtime DESC",
    FILE_COLUMNS_ALIASED);

}  // namespace

// Looks the id up after the insert rather than taking the last inserted rowid, because an ignored
// insert adds no row and would leave an older rowid there. It works on the caller's Conn, so
// inside the caller's lock.
Result<int64_t> tag_id(Conn& c, const std::string& name) {
  KAVO_TRY(c.run(kMakeTag, name));
  return c.row<int64_t>(kFindTag, name);
}

// A row of kListFileTags. Outside the unnamed namespace: Stmt::rows finds it
// by argument-dependent lookup, which passes over unnamed namespaces.
static Status read_row(const Stmt& r, FileTag& t) {
  // Columns are read by position, so this order must follow the SELECT list of kListFileTags.
  return r.columns(t.name, t.confidence, t.source);
}

// Writes the listed links and leaves the file's other links alone, so an empty list changes
// nothing. The first failing statement ends the loop.
Status Db::set_file_tags(int64_t file_id, const std::vector<std::pair<std::string, float>>& tags,
                         int64_t source) {
  return locked([&](Conn& c) -> Status {
    for (const auto& [name, score] : tags) {
      KAVO_TRY_ASSIGN(const int64_t tag, tag_id(c, name));
      KAVO_TRY(c.run(kAiLink, file_id, tag, static_cast<double>(score), source));
    }
    return {};
  });
}

// Drops the file's source 0 links first and then writes the new list, so links from other sources
// survive unless a new one collides with them. An empty list just clears the manual tags.
Status Db::replace_manual_tags(int64_t file_id, const std::vector<std::string>& tags) {
  return locked([&](Conn& c) -> Status {
    KAVO_TRY(c.run(kDropManual, file_id));
    int written = 0;
    for (const auto& text : tags) {
      // Trimming comes before the empty test, so a text of blanks alone is skipped and does not
      // count as written.
      std::string name = base::trim_unicode(text);
      if (name.empty()) continue;
      KAVO_TRY_ASSIGN(const int64_t tag, tag_id(c, name));
      KAVO_TRY(c.run(kManualLink, file_id, tag));
      ++written;
    }
    // Once a tag has been written the file is no longer 'unknown'. With nothing written the mark
    // stays, as it may be all the file has.
    if (written > 0) KAVO_TRY(c.run(kDropNomatchOne, file_id));
    return {};
  });
}

// Unlike cleanup_stray_unknown, this removes the link even when it is the file's only tag.
Status Db::clear_unknown_tag(int64_t file_id) {
  return locked([&](Conn& c) { return c.run(kDropNomatchOne, file_id); });
}

Result<uint64_t> Db::cleanup_stray_unknown() {
  return locked([&](Conn& c) { return c.run_changes(kCleanupStrayUnknown); });
}

Status Db::remove_tag_everywhere(const std::string& name) {
  return locked([&](Conn& c) { return c.run(kRemoveTag, name); });
}

Result<std::vector<FileTag>> Db::get_file_tags(int64_t file_id) {
  return locked([&](Conn& c) { return c.rows<FileTag>(kListFileTags, file_id); });
}

// The query's second column, the count, only serves the ordering: a string row is read from column
// 0 alone.
Result<std::vector<std::string>> Db::get_all_tag_names() {
  return locked([&](Conn& c) { return c.rows<std::string>(kAllTagNames); });
}

// The substring search runs only when the exact one finds no visible file. With photos tagged Cat,
// "cat" returns just those; if only wildcat is in use, "%cat%" finds it. An exact tag whose files
// have all vanished also falls through to the second search.
Result<std::vector<FileRecord>> Db::tag_search(const std::string& text) {
  return locked([&](Conn& c) -> Result<std::vector<FileRecord>> {
    // The statement cache is keyed by address, so c_str() must come from these namespace-level
    // constants; a string built per call would not do.
    KAVO_TRY_ASSIGN(auto exact, c.rows<FileRecord>(kTagSearchExact.c_str(), text));
    if (!exact.empty()) return exact;
    return c.rows<FileRecord>(kTagSearchLike.c_str(), fmt::format("%{}%", text));
  });
}

Result<bool> Db::toggle_color_tag(const std::vector<int64_t>& file_ids, const std::string& color) {
  if (file_ids.empty()) return false;
  return locked([&](Conn& c) {
    return with_batch(c, file_ids, [&](Conn& c, int64_t files) -> Result<bool> {
      KAVO_TRY_ASSIGN(const int64_t labelled, c.row<int64_t>(kCountLabelsBatch, color));
      // One file without the label is enough to add it to all: 1 labelled of 3 adds, 3 of 3
      // removes. The result tells which was done, true for added.
      const bool add = labelled < files;
      KAVO_TRY(c.run(add ? kAddLabelsBatch : kRemoveLabelsBatch, color));
      return add;
    });
  });
}

// A rating below 1 is stored as NULL, so it reads back as an absent rating and not as 0.
Status Db::set_rating(int64_t file_id, int64_t rating) {
  return locked([&](Conn& c) {
    return rating < 1 ? c.run(kClearRating, file_id) : c.run(kSetRating, rating, file_id);
  });
}

// The answer counts the rows the UPDATE matched, including files that already had this rating.
Result<uint64_t> Db::set_rating_files(const std::vector<int64_t>& file_ids, int64_t rating) {
  if (file_ids.empty()) return uint64_t{0};
  return locked([&](Conn& c) {
    return with_batch(c, file_ids, [&](Conn& c, int64_t) {
      // An empty optional binds NULL, which lets one statement both set and clear.
      return c.run_changes(kSetRatingBatch,
                           rating < 1 ? std::nullopt : std::optional<int64_t>(rating));
    });
  });
}

Result<std::vector<std::string>> Db::get_lens_list() {
  return locked([&](Conn& c) { return c.rows<std::string>(kLensList); });
}

}  // namespace kavo::store
