// The library records handed to the rest of the back end and, as JSON, to
// the page. Paths and file names in records are the bytes on disk; their
// JSON forms carry them in the page form of base/page_path.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace kavo::store {

class Stmt;

// Values of files.ai_processed. Only 0 is pending. A file that could not be
// read when the AI queue reached it (missing, unreadable, its folder away)
// waits in kAiUnreadable until a scan finds it readable and puts it back to
// pending; kAiFailed is for content that cannot be decoded, and stays.
inline constexpr int64_t kAiPending = 0;
inline constexpr int64_t kAiUnreadable = 1;
inline constexpr int64_t kAiFailed = 2;
inline constexpr int64_t kAiDone = 3;

struct FileRecord {
  int64_t id = 0;
  int64_t folder_id = 0;
  std::string path;  // display path, or the storage key when none is stored
  std::string filename;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t created_at = 0;
  std::string description;
  int64_t ai_processed = 0;
  std::optional<float> score;  // set only by semantic search
  std::vector<std::string> tags;
  std::vector<std::string> colors;
  std::optional<std::string> lens;
  std::optional<double> focal_length;
  std::optional<int64_t> rating;
  std::optional<int64_t> overexposed;
  std::optional<int64_t> underexposed;
  std::optional<int64_t> eyes_closed;

  bool operator==(const FileRecord&) const = default;
};

struct Folder {
  int64_t id = 0;
  std::string path;
  int64_t created_at = 0;
  int64_t photo_count = 0;
  int64_t last_scan_time = 0;

  bool operator==(const Folder&) const = default;
};

struct FileTag {
  std::string name;
  double confidence = 1.0;
  int64_t source = 0;  // 0 manual, 1 AI

  bool operator==(const FileTag&) const = default;
};

struct CustomTag {
  int64_t id = 0;
  std::string name;
  double threshold = 0.25;
  int64_t ref_count = 0;
  int64_t enabled = 1;
  int64_t photo_count = 0;

  bool operator==(const CustomTag&) const = default;
};

// The seventeen columns every FileRecord is read from; the second form is for
// queries where `files` has the alias `f`.
inline constexpr const char* FILE_COLUMNS =
    "id, folder_id, COALESCE(display_path, path), filename, size, mtime, created_at, "
    "description, ai_processed, (SELECT GROUP_CONCAT(t.name, ',') FROM file_tags ft JOIN tags t "
    "ON t.id = ft.tag_id WHERE ft.file_id = files.id), (SELECT GROUP_CONCAT(color, ',') FROM "
    "color_tags ct WHERE ct.file_id = files.id), lens, focal_length, rating, overexposed, "
    "underexposed, eyes_closed";
inline constexpr const char* FILE_COLUMNS_ALIASED =
    "f.id, f.folder_id, COALESCE(f.display_path, f.path), f.filename, f.size, f.mtime, "
    "f.created_at, f.description, f.ai_processed, (SELECT GROUP_CONCAT(t.name, ',') FROM "
    "file_tags ft JOIN tags t ON t.id = ft.tag_id WHERE ft.file_id = f.id), (SELECT "
    "GROUP_CONCAT(color, ',') FROM color_tags ct WHERE ct.file_id = f.id), f.lens, "
    "f.focal_length, f.rating, f.overexposed, f.underexposed, f.eyes_closed";

// One row of a FILE_COLUMNS query into a record (the reader of
// Stmt::rows<FileRecord>); a value of the wrong kind is an error.
Status read_row(const Stmt& row, FileRecord& out);

// Splits at every ',' keeping empty pieces; "" gives one empty piece. The
// second form fills `out`, replacing what it held.
std::vector<std::string> split_commas(const std::string& joined);
void split_commas_into(std::string_view joined, std::vector<std::string>& out);

// The JSON forms: keys in field order, absent optionals and empty colours
// left out; `score` in its shortest 32-bit form.
void to_json(Json& j, const FileRecord& r);
void to_json(Json& j, const Folder& f);
void to_json(Json& j, const FileTag& t);
void to_json(Json& j, const CustomTag& t);
// The same form of a FileRecord written straight into text: byte for byte
// json_text(Json(r)), without the tree.
void write_json(base::JsonWriter& w, const FileRecord& r);

}  // namespace kavo::store
