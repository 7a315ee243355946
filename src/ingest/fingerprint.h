// A photo's content fingerprint: what a scan compares to tell the same photo
// under another name (moved, renamed, restored) from another photo that
// reuses a name, an inode or a size and time.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace kavo::ingest {

// Bytes hashed at each end of the file.
inline constexpr std::int64_t kFingerprintSpan = 64 * 1024;

struct Fingerprint {
  // "<size>:<hex>": the size in bytes, then 32 hex digits of the SHA-256 of
  // the first and the last kFingerprintSpan bytes (each byte once, so a
  // file up to twice the span is hashed whole).
  std::string text;
  // The file's size and modification time (whole seconds) as read through
  // the handle the bytes came from: a row takes the fingerprint only while
  // it still describes that file.
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t bytes_read = 0;
};

// Reads at most 2 x kFingerprintSpan bytes of the file at `path` (links
// followed). The error is the system's text. Any thread.
Result<Fingerprint> fingerprint_file(const std::string& path);

}  // namespace kavo::ingest
