// Which local files the page may load through an asset URL: regular files
// inside a library folder or the thumbnail cache, judged after every link is
// resolved. Both the desktop shell and the test host serve through this: the
// shell from its blocking pool, the test host from its HTTP threads. Every
// function may be called from any thread; `state` is read only during the
// call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kavo::app {

struct AppState;

// The resolved file when `requested` (an already decoded absolute path) is a
// regular file under one of `roots`. Relative paths, NUL bytes and files that
// resolve outside every root are refused.
std::optional<std::filesystem::path> asset_in_scope(std::string_view requested,
                                                    const std::vector<std::filesystem::path>& roots);

// The thumbnail cache and every library folder.
std::vector<std::filesystem::path> asset_roots(const AppState& state);

// asset_in_scope against asset_roots(state).
std::optional<std::filesystem::path> resolve_asset(const AppState& state, std::string_view requested);

// The content type for a file name's extension ("application/octet-stream"
// when unknown).
const char* asset_content_type(const std::filesystem::path& file);

}  // namespace kavo::app
