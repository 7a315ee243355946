// The embedded front end: the page's files, stored Brotli-compressed in the
// executable, and the host bridge script that the shells inject into it.
// Library kavo_assets; used by the desktop shell and the test host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::shell {

struct Asset {
  std::string bytes;         // decompressed
  std::string content_type;  // by extension
};

// One stored entry as compiled in.
struct StoredInfo {
  std::string_view path;  // "/index.html", ...
  std::size_t stored_size;
  std::size_t served_size;
};

// The entries in table order.
std::vector<StoredInfo> embedded_assets();

// The file at `path` ("/app.js"), decompressed; nullopt for a path that is
// not in the table (the lookup is exact: no normalisation, no index page).
std::optional<Asset> find_asset(std::string_view path);

// "text/html", "text/javascript", "text/css", "image/png", "application/json",
// by the last extension of `path`; "application/octet-stream" otherwise.
std::string asset_content_type_for(std::string_view path);

// The host bridge script, as plain text.
std::string_view bridge_script();

}  // namespace kavo::shell
