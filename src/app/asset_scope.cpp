/*
 * Decides whether a requested path may be served: it and each root are brought to canonical form,
 * then compared. resolve_asset() gathers the roots anew for each request and passes them to
 * asset_in_scope(). file_in_scope() turns a refusal into error text for commands.
 */
#include "app/asset_scope.h"

#include <string>

#include <fmt/format.h>

#include "store/db.h"
#include "app/app_state.h"
#include "media/formats.h"

namespace kavo::app {
namespace fs = std::filesystem;

namespace {

// True when `p` is `root` or lies below it, compared component by component.
bool is_within(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), re = root.end();
  auto i = p.begin(), ie = p.end();
  for (; r != re; ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Whole components must match: /a/bc is not within /a/b, though a string prefix test would
    // accept it.
    if (i == ie || *i != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> asset_in_scope(std::string_view requested, const std::vector<fs::path>& roots) {
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p{std::string(requested)};
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  for (const auto& root : roots) {
    fs::path real_root = fs::canonical(root, ec);
    // A root that cannot be resolved, such as a cache directory not made yet, is skipped; the
    // remaining roots still count.
    if (ec) continue;
    if (is_within(real, real_root)) return real;
  }
  return std::nullopt;
}

std::vector<fs::path> asset_roots(const AppState& state) {
  std::vector<fs::path> roots{state.data_dir / "cache" / "thumbnails"};
  if (state.db) {
    // When this lookup fails, the thumbnail cache alone stays in scope, so photos in library
    // folders are refused.
    auto folders = state.db->get_folder_roots();
    if (folders)
      for (auto& path : *folders) roots.emplace_back(std::move(path));
  }
  return roots;
}

std::optional<fs::path> resolve_asset(const AppState& state, std::string_view requested) {
  return asset_in_scope(requested, asset_roots(state));
}

Result<fs::path> file_in_scope(const AppState& state, const std::string& path) {
  if (auto file = resolve_asset(state, path)) return *std::move(file);
  return Err(fmt::format("not a file of a library folder or of the thumbnail cache: {}", path));
}

const char* asset_content_type(const fs::path& file) {
  const media::ImageFormat* format = media::format_of_path(file.string());
  return format && format->content_type ? format->content_type : "application/octet-stream";
}

}  // namespace kavo::app
