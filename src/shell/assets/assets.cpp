/*
 * Looks up front-end files in a table compiled into the executable and unpacks them on request. A
 * lookup walks the table, decompresses the matching entry into a fresh string and pairs it with a
 * content type worked out from the path. Nothing is cached, so asking twice decompresses twice.
 * The code only reads constant data, so calls need no order or lock.
 */
#include "shell/assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "shell/assets/assets_table.h"

namespace kavo::shell {

using detail::kFileCount;
using detail::kFiles;

std::vector<StoredInfo> embedded_assets() {
  std::vector<StoredInfo> out;
  for (std::size_t i = 0; i < kFileCount; ++i)
    out.push_back({kFiles[i].path, kFiles[i].stored_size, kFiles[i].served_size});
  return out;
}

std::optional<Asset> find_asset(std::string_view path) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const auto& f = kFiles[i];
    if (path != f.path) continue;
    std::string bytes(f.served_size, '\0');
    // In and out: the room in `bytes` going in, the decoded length coming back, which the check
    // below compares with the table.
    std::size_t size = bytes.size();
    auto r = BrotliDecoderDecompress(f.stored_size, f.data, &size,
                                     reinterpret_cast<std::uint8_t*>(bytes.data()));
    // The table was made by our own build step; a stream that does not give
    // back exactly the recorded size is a broken build, served as missing.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != f.served_size) return std::nullopt;
    return Asset{std::move(bytes), asset_content_type_for(path)};
  }
  return std::nullopt;
}

std::string asset_content_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  // Only the last segment is searched for a dot: "/v1.2/readme" has no extension, though its
  // folder has a dot.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

// A view of the compiled-in array, valid for the life of the process.
std::string_view bridge_script() {
  return {detail::kBridgeScript, detail::kBridgeScriptSize};
}

}  // namespace kavo::shell
