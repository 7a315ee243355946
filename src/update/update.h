// Update check: compares the running executable's SHA-256 with the digest
// that the update manifest gives for this platform. Never fails: every
// problem answers "no update" and leaves a log line.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/sha256.h"

namespace kavo::update {

// Where the manifest lives: the update base + kManifestPath.
inline constexpr const char* kManifestPath = "/version.json";
inline constexpr const char* kPlatformKey = "linux";
inline constexpr std::chrono::milliseconds kFetchTimeout{8000};

struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> url;
  std::string local_sha;
  std::optional<std::string> remote_sha;

  bool operator==(const UpdateInfo&) const = default;
};

// {"available", "version", "url", "local_sha", "remote_sha"}, in this order.
void to_json(Json& j, const UpdateInfo& info);

// The file digest of base/sha256.h, where the check compares it.
using kavo::base::sha256_hex;

// Pure: the answer for a manifest text, the local digest and a platform key.
UpdateInfo evaluate_update(std::string_view manifest, std::string_view local_sha,
                           std::string_view platform);

// The product's update base: the build option KAVO_UPDATE_BASE (scheme and
// host, no trailing slash), or empty when the build names none.
std::string_view configured_update_base();

// The whole check against `base` (scheme and host, no trailing slash).
// Production calls it with configured_update_base(); tests hand it a
// loopback server. An empty base answers the empty result at once and logs
// at Info that no update host is configured. Blocks for up to `timeout`;
// any thread.
UpdateInfo check_update(const std::string& base, std::chrono::milliseconds timeout = kFetchTimeout);


}  // namespace kavo::update
