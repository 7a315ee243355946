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

Status read_row(const Stmt& row, FileRecord& r) {
  std::optional<std::string> tags, colors;
  KAVO_TRY(row.columns(r.id, r.folder_id, r.path, r.filename, r.size, r.mtime, r.created_at,
                       r.description, r.ai_processed, tags, colors, r.lens, r.focal_length,
                       r.rating, r.overexposed, r.underexposed, r.eyes_closed));
  r.tags = tags ? split_commas(*tags) : std::vector<std::string>();
  r.colors = colors ? split_commas(*colors) : std::vector<std::string>();
  return {};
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
