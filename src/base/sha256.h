// SHA-256, the one implementation every layer uses (thumbnail names,
// duplicate digests, model verification, the update check). Stateless
// functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavo::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of the concatenation of `parts`.
Sha256Digest sha256(std::initializer_list<std::string_view> parts);

// The first `bytes` bytes of `digest` as lower-case hex digits (all 32 by default).
std::string to_hex(const Sha256Digest& digest, std::size_t bytes = 32);

// SHA-256 of the file's bytes as 64 lower-case hex digits, read in 1 MiB
// pieces (a smaller file in one read into a buffer of its size); the error
// is the system's text of the failed open or read.
Result<std::string> sha256_hex(const std::filesystem::path& path);

}  // namespace kavo::base
