// The generated table's layout (see tools/embed_assets.cpp).
#pragma once

#include <cstddef>

namespace kavo::shell::detail {

struct StoredFile {
  const char* path;
  const unsigned char* data;  // one Brotli stream
  std::size_t stored_size;
  std::size_t served_size;
};

extern const StoredFile kFiles[];
extern const std::size_t kFileCount;
extern const char kBridgeScript[];
extern const std::size_t kBridgeScriptSize;

}  // namespace kavo::shell::detail
