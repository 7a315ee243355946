// Every command the page can call, by its name. The dispatcher
// (app/dispatcher.cpp) decodes the arguments and calls these; each is
// defined in the command file of its area of the page (README, "Command
// map"):
//   app/commands/library.cpp    photos, tags, colour labels, ratings, lenses, descriptions
//   app/commands/photos.cpp     get_thumbnail
//   app/commands/files.cpp      export, delete, reveal, desktop picture
//   app/commands/folders.cpp    folders, add/remove/scan, process_file, folder tree
//   app/commands/tags.cpp       custom tags, run_ai_tagging
//   app/commands/search.cpp     search, search_files
//   app/commands/rejects.cpp    compute_reject_metrics
//   app/commands/duplicates.cpp find_duplicates
//   app/commands/settings.cpp   settings, debug, logs, page diagnostics, AI status and
//                               provider, clear_cache, check_update, restart_app
// Results are the JSON answer; errors are the text that rejects the call.
// The dispatcher's table says which few run on the shell's main thread; the
// rest run on a runtime worker. The state is shared and outlives every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ingest/duplicates.h"

namespace kavo::app {

struct AppState;
class AppHandle;

using State = std::shared_ptr<AppState>;
using Ids = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// ---- library and diagnostic commands ----
Json get_logs(std::optional<std::uint64_t> limit);
// Every photo of the folder or the library, newest first; `offset` and
// `limit` cut a page of that order. Written straight into JSON text.
Result<JsonText> get_photos(const State& s, std::optional<std::int64_t> folder_id,
                        std::optional<std::uint64_t> offset = std::nullopt,
                        std::optional<std::uint64_t> limit = std::nullopt);
Result<Json> get_folders(const State& s);
Result<Json> get_file_tags(const State& s, std::int64_t file_id);
Result<Json> update_tags(const State& s, std::int64_t file_id, const Texts& tags);
Result<Json> get_all_tags(const State& s);
Result<Json> add_tags_to_files(const State& s, const Ids& file_ids, const Texts& tags);
// `keep_colors`: "Delete tags" takes the tag links only; the eraser both.
Result<Json> clear_tags_from_files(const State& s, const Ids& file_ids, bool keep_colors = false);
Result<Json> toggle_color_tag(const State& s, const Ids& file_ids, const std::string& color);
Result<Json> set_rating(const State& s, std::int64_t file_id, std::int64_t rating);
Result<Json> set_rating_files(const State& s, const Ids& file_ids, std::int64_t rating);
Result<Json> get_lens_list(const State& s);
Result<Json> get_custom_tags(const State& s);
Result<Json> get_setting(const State& s, const std::string& key);
Result<Json> set_setting(const State& s, const std::string& key, const std::string& value);
Result<Json> set_debug_mode(const State& s, bool enabled);
Json report_js_event(const std::string& kind, const std::string& message);
// Logs the page's WebGL renderer text; answers the shell's own renderer text,
// or null when the shell finds none.
Json report_renderer(AppHandle& app, const std::string& renderer);
Result<Json> search_description(const State& s, const std::string& query);
Result<Json> update_description(const State& s, std::int64_t id, const std::string& description);

// ---- file commands ----
// {"copied": n, "failed": m, "error": the first failure's text or null}; a
// copy is written under a temporary name in `dest_dir` and renamed into place
// only when complete.
Result<Json> export_files(const State& s, const Ids& file_ids, const std::string& dest_dir);
// {"deleted": n, "kept": [ids whose file could not be removed; their rows
// stay], "error": the first failure's text or null}.
Result<Json> delete_files(const State& s, const Ids& file_ids);
// The desktop calls alone: the dispatcher first refuses a path outside the
// library folders and the thumbnail cache (app/asset_scope.h, file_in_scope).
// `dest_dir` of export_files and `path` of add_folder may be any directory.
Result<Json> reveal_in_folder(const std::string& path);
Result<Json> set_wallpaper(const std::string& path);
[[noreturn]] void restart_app(AppHandle& app);

// ---- update ----
Json check_update();

// ---- ingest ----
Result<Json> scan_folders(const State& s, AppHandle& app);
Result<Json> remove_folder(const State& s, AppHandle& app, std::int64_t id);
Result<Json> process_file(const State& s, std::int64_t file_id);
Result<Json> add_folder(const State& s, AppHandle& app, const std::string& path);
Result<Json> get_folder_tree(const State& s);
// The library folders not followed live whole (some directory could not be
// watched), display paths in the order met.
Result<Json> get_unwatched_folders(const State& s);
Result<Json> compute_reject_metrics(const State& s, AppHandle& app);
// Refuses a path outside the library folders and the thumbnail cache.
Result<Json> get_thumbnail(const State& s, const std::string& path);
Result<Json> clear_cache(const State& s);
Result<Json> find_duplicates(const State& s, const std::optional<ingest::DupScope>& scope);

// ---- AI ----
Result<Json> get_ai_status(const State& s);
// Runs the model check and download again (the page's Retry after a failed
// one); false while one is at work. Answers at once.
Result<Json> retry_models(const State& s, AppHandle& app);
Result<Json> set_ai_provider(const State& s, const std::string& provider);
Result<Json> add_custom_tag(const State& s, const std::string& name, double threshold);
Result<Json> delete_custom_tag(const State& s, std::int64_t id);
Result<Json> clear_all_tags(const State& s);
Result<Json> run_ai_tagging(const State& s, const std::optional<Ids>& tag_ids);
Result<Json> search(const State& s, const std::string& query, const std::string& mode);
Result<JsonText> search_files(const State& s, const std::string& query);

}  // namespace kavo::app
