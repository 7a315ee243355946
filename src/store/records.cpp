/*
 * Turns query rows into records and records into JSON. A row's joined tag and colour lists are
 * split into the record's vectors, reusing their storage. For a FileRecord, one member list drives
 * two visitors, one filling a Json tree and one writing text, so the two forms share their keys
 * and conditions. The other record types have the tree form only.
 */
#include "store/records.h"

#include "base/page_path.h"
#include "store/sqlite_conn.h"

namespace kavo::store {

// Overwrites the strings already in `out` before adding new ones, so their buffers are reused.
// With three old strings, "a,b" assigns the first two and the final resize drops the third.
// `joined` must not view into `out`, whose strings change during the loop.
void split_commas_into(std::string_view joined, std::vector<std::string>& out) {
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = joined.find(',', start);
    const std::string_view piece =
        joined.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (n < out.size())
      out[n].assign(piece);
    else
      out.emplace_back(piece);
    ++n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out.resize(n);
}

std::vector<std::string> split_commas(const std::string& joined) {
  std::vector<std::string> out;
  split_commas_into(joined, out);
  return out;
}

Status read_row(const Stmt& row, FileRecord& r) {
  // The lists arrive joined; they are split into the record's own vectors,
  // whose strings a reused record keeps from the row before.
  std::optional<std::string> tags, colors;
  // Values are read by position, so this order must match FILE_COLUMNS and its aliased twin.
  // `score` is not among the columns, and a reused record keeps the one it had.
  KAVO_TRY(row.columns(r.id, r.folder_id, r.path, r.filename, r.size, r.mtime, r.created_at,
                       r.description, r.ai_processed, tags, colors, r.lens, r.focal_length,
                       r.rating, r.overexposed, r.underexposed, r.eyes_closed));
  // GROUP_CONCAT gives NULL for a file without tags. That must clear the list, since splitting ""
  // would leave one empty tag.
  if (tags)
    split_commas_into(*tags, r.tags);
  else
    r.tags.clear();
  if (colors)
    split_commas_into(*colors, r.colors);
  else
    r.colors.clear();
  return {};
}

namespace {

// A type of its own keeps a float from being widened to double on its way out, where 0.1f would
// print as 0.10000000149011612.
struct Float32 {
  float v;
};

// The members of a record's JSON form in key order, absent ones left out:
// the one list behind both forms below. `put(key, value)` takes an
// int64_t, a string, a Float32, a double or a list of strings.
template <class Put>
void each_member(const FileRecord& r, Put&& put) {
  put("id", r.id);
  put("folder_id", r.folder_id);
  put("path", base::to_page_path(r.path));
  put("filename", base::to_page_path(r.filename));
  put("size", r.size);
  put("mtime", r.mtime);
  put("created_at", r.created_at);
  put("description", r.description);
  put("ai_processed", r.ai_processed);
  // The tests here are for presence, not value, so a stored 0 is still written.
  if (r.score) put("score", Float32{*r.score});
  // Tags are written even when empty, unlike colours.
  put("tags", r.tags);
  if (!r.colors.empty()) put("colors", r.colors);
  if (r.lens) put("lens", *r.lens);
  if (r.focal_length) put("focal_length", *r.focal_length);
  if (r.rating) put("rating", *r.rating);
  if (r.overexposed) put("overexposed", *r.overexposed);
  if (r.underexposed) put("underexposed", *r.underexposed);
  if (r.eyes_closed) put("eyes_closed", *r.eyes_closed);
}

// For a Float32 the plain overload wins over the template, which takes every other type.
struct TreeMember {
  Json& j;
  void operator()(const char* key, Float32 v) const { j[key] = base::float32_json(v.v); }
  template <class T>
  void operator()(const char* key, const T& v) const {
    j[key] = v;
  }
};

// There is no catch-all here: a member of a new type needs its own overload, which must write the
// key before the value.
struct TextMember {
  base::JsonWriter& w;
  void operator()(const char* key, int64_t v) const {
    w.key(key);
    w.integer(v);
  }
  void operator()(const char* key, const std::string& v) const {
    w.key(key);
    w.string(v);
  }
  void operator()(const char* key, Float32 v) const {
    w.key(key);
    w.float32(v.v);
  }
  void operator()(const char* key, double v) const {
    w.key(key);
    w.number(v);
  }
  void operator()(const char* key, const std::vector<std::string>& v) const {
    w.key(key);
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
  }
};

}  // namespace

void to_json(Json& j, const FileRecord& r) {
  j = Json::object();
  each_member(r, TreeMember{j});
}

// A member added to each_member appears here and in to_json alike, which keeps the two forms
// equal.
void write_json(base::JsonWriter& w, const FileRecord& r) {
  w.begin_object();
  each_member(r, TextMember{w});
  w.end_object();
}

void to_json(Json& j, const Folder& f) {
  j = Json::object();
  j["id"] = f.id;
  j["path"] = base::to_page_path(f.path);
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
