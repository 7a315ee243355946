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

#include "base/result.h"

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

// The check of every command that takes the path of a file to read or hand
// to the desktop (get_thumbnail, reveal_in_folder, set_wallpaper): the file
// resolve_asset gives, or the error the command answers with. Two commands
// take other paths on purpose: add_folder any directory (it makes the
// library folder), export_files any destination directory the user chose.
Result<std::filesystem::path> file_in_scope(const AppState& state, const std::string& path);

// The content type for a file name's extension ("application/octet-stream"
// when unknown).
const char* asset_content_type(const std::filesystem::path& file);

}  // namespace kavo::app
