// The Photos view's commands over the library store: photos, tags, colour
// labels, ratings, lenses, descriptions. Each checks its arguments first
// (nothing is logged or stored before), logs at most one Info line and
// passes store errors on unchanged. The batch edits are one store operation
// each, all or nothing; the dispatcher runs them off the main thread.
#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "store/db.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "app/app_state.h"
#include "app/commands/commands.h"
#include "app/commands/results.h"

namespace kavo::app {
namespace {

constexpr const char* kTarget = "kavo";
constexpr std::array<std::string_view, 7> kColors = {"red",    "blue",   "green", "orange",
                                                     "yellow", "purple", "reject"};

// The record re-read after a change; "file not found" when it is gone.
Result<Json> reread(store::Db& db, std::int64_t file_id) {
  KAVO_TRY_ASSIGN(const auto rec, db.get_file_by_id(file_id));
  if (!rec) return Err("file not found");
  return Json(*rec);
}

// ["a", "b"]: each text quoted and escaped.
std::string quoted_list(const Texts& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += base::log_quoted(items[i]);
  }
  return out + "]";
}

// The tag names of `tags` trimmed, the empty ones dropped and repeats merged
// (ASCII case ignored, as the store names tags; the first form kept), so a
// list of one name a thousand times writes each file's link once, not a
// thousand times under the store's lock.
Texts distinct_tag_names(const Texts& tags) {
  Texts out;
  std::unordered_set<std::string> seen;
  for (const auto& t : tags) {
    auto name = base::trim_unicode(t);
    if (name.empty()) continue;
    std::string key = name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (seen.insert(std::move(key)).second) out.push_back(std::move(name));
  }
  return out;
}

bool valid_rating(std::int64_t r) { return r >= 0 && r <= 5; }
constexpr const char* kBadRating = "rating must be between 0 and 5";
constexpr const char* kNoFiles = "no files selected";

}  // namespace

Result<JsonText> get_photos(const State& s, std::optional<std::int64_t> folder_id,
                        std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  // Figures beyond the signed range mean "to the end" all the same.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  store::PhotoPage page;
  page.offset = clamp(offset.value_or(0));
  if (limit) page.limit = clamp(*limit);
  return s->db->get_photos_json(folder_id, page);
}

Result<Json> get_file_tags(const State& s, std::int64_t file_id) {
  return to_json_result(s->db->get_file_tags(file_id));
}

Result<Json> update_tags(const State& s, std::int64_t file_id, const Texts& tags) {
  base::log_info(kTarget, "update_tags file_id={} tags={}", file_id, quoted_list(tags));
  KAVO_TRY(s->db->replace_manual_tags(file_id, distinct_tag_names(tags)));
  return reread(*s->db, file_id);
}

Result<Json> get_all_tags(const State& s) { return to_json_result(s->db->get_all_tag_names()); }

Result<Json> add_tags_to_files(const State& s, const Ids& file_ids, const Texts& tags) {
  if (file_ids.empty()) return Err(kNoFiles);
  const Texts cleaned = distinct_tag_names(tags);
  if (cleaned.empty()) return Err("no tags given");
  base::log_info(kTarget, "add_tags_to_files: {} files, tags {}", file_ids.size(), quoted_list(cleaned));
  KAVO_TRY(s->db->add_manual_tags_batch(file_ids, cleaned));
  return Json(file_ids.size());
}

Result<Json> clear_tags_from_files(const State& s, const Ids& file_ids, bool keep_colors) {
  if (file_ids.empty()) return Err(kNoFiles);
  base::log_info(kTarget, "clear_tags_from_files: {} files", file_ids.size());
  return to_json_result(s->db->clear_all_tags_on_files(file_ids, keep_colors));
}

Result<Json> toggle_color_tag(const State& s, const Ids& file_ids, const std::string& color) {
  if (std::find(kColors.begin(), kColors.end(), color) == kColors.end())
    return Err(fmt::format("invalid color: {}", color));
  if (file_ids.empty()) return Err(kNoFiles);
  base::log_info(kTarget, "toggle_color_tag: {} files, color={}", file_ids.size(), color);
  return to_json_result(s->db->toggle_color_tag(file_ids, color));
}

Result<Json> set_rating(const State& s, std::int64_t file_id, std::int64_t rating) {
  if (!valid_rating(rating)) return Err(kBadRating);
  base::log_info(kTarget, "set_rating file_id={} rating={}", file_id, rating);
  KAVO_TRY(s->db->set_rating(file_id, rating));
  return reread(*s->db, file_id);
}

Result<Json> set_rating_files(const State& s, const Ids& file_ids, std::int64_t rating) {
  if (!valid_rating(rating)) return Err(kBadRating);
  if (file_ids.empty()) return Err(kNoFiles);
  base::log_info(kTarget, "set_rating_files: {} files, rating={}", file_ids.size(), rating);
  KAVO_TRY(s->db->set_rating_files(file_ids, rating));
  return Json(file_ids.size());
}

Result<Json> get_lens_list(const State& s) { return to_json_result(s->db->get_lens_list()); }

Result<Json> search_description(const State& s, const std::string& query) {
  base::log_info(kTarget, "search_description query={}", query);
  return to_json_result(s->db->search_description(query));
}

Result<Json> update_description(const State& s, std::int64_t id, const std::string& description) {
  base::log_info(kTarget, "update_description id={} desc={}", id, description);
  return null_result(s->db->update_description(id, description));
}

}  // namespace kavo::app
