#include "store/records.h"

#include "store/sqlite_conn.h"

namespace kavo::store {

std::vector<std::string> split_commas(const std::string& joined) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = joined.find(',', start);
    if (comma == std::string::npos) {
      out.emplace_back(joined.substr(start));
      return out;
    }
    out.emplace_back(joined.substr(start, comma - start));
    start = comma + 1;
  }
}

#define KAVO_COL(dst, expr)                             \
  do {                                                  \
    auto kavo_col_ = (expr);                            \
    if (!kavo_col_) return Err(std::move(kavo_col_.error())); \
    dst = std::move(*kavo_col_);                        \
  } while (0)

Result<FileRecord> map_file(const Stmt& row) {
  FileRecord r;
  KAVO_COL(r.id, row.i64(0));
  KAVO_COL(r.folder_id, row.i64(1));
  KAVO_COL(r.path, row.text(2));
  KAVO_COL(r.filename, row.text(3));
  KAVO_COL(r.size, row.i64(4));
  KAVO_COL(r.mtime, row.i64(5));
  KAVO_COL(r.created_at, row.i64(6));
  KAVO_COL(r.description, row.text(7));
  KAVO_COL(r.ai_processed, row.i64(8));
  std::optional<std::string> joined;
  KAVO_COL(joined, row.opt_text(9));
  if (joined) r.tags = split_commas(*joined);
  KAVO_COL(joined, row.opt_text(10));
  if (joined) r.colors = split_commas(*joined);
  KAVO_COL(r.lens, row.opt_text(11));
  KAVO_COL(r.focal_length, row.opt_f64(12));
  KAVO_COL(r.rating, row.opt_i64(13));
  KAVO_COL(r.overexposed, row.opt_i64(14));
  KAVO_COL(r.underexposed, row.opt_i64(15));
  KAVO_COL(r.eyes_closed, row.opt_i64(16));
  return r;
}

void to_json(Json& j, const FileRecord& r) {
  j = Json::object();
  j["id"] = r.id;
  j["folder_id"] = r.folder_id;
  j["path"] = r.path;
  j["filename"] = r.filename;
  j["size"] = r.size;
  j["mtime"] = r.mtime;
  j["created_at"] = r.created_at;
  j["description"] = r.description;
  j["ai_processed"] = r.ai_processed;
  if (r.score) j["score"] = base::float32_json(*r.score);
  j["tags"] = r.tags;
  if (!r.colors.empty()) j["colors"] = r.colors;
  if (r.lens) j["lens"] = *r.lens;
  if (r.focal_length) j["focal_length"] = *r.focal_length;
  if (r.rating) j["rating"] = *r.rating;
  if (r.overexposed) j["overexposed"] = *r.overexposed;
  if (r.underexposed) j["underexposed"] = *r.underexposed;
  if (r.eyes_closed) j["eyes_closed"] = *r.eyes_closed;
}

void to_json(Json& j, const Folder& f) {
  j = Json::object();
  j["id"] = f.id;
  j["path"] = f.path;
  j["created_at"] = f.created_at;
  j["photo_count"] = f.photo_count;
  j["last_scan_time"] = f.last_scan_time;
}

void to_json(Json& j, const FileTag& t) {
  j = Json::object();
  j["name"] = t.name;
  j["confidence"] = t.confidence;
  j["source"] = t.source;
}

void to_json(Json& j, const CustomTag& t) {
  j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["threshold"] = t.threshold;
  j["ref_count"] = t.ref_count;
  j["enabled"] = t.enabled;
  j["photo_count"] = t.photo_count;
}

}  // namespace kavo::store
