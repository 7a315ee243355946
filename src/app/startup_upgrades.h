// Start-up upgrades of derived library data: re-index when the embedding
// pipeline changed, drop stray "unknown" tags, reset reject flags when the
// reject rules changed.
#pragma once

#include "base/result.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::app {

inline constexpr const char* kEmbedVersion = "pooler-v1";
inline constexpr const char* kExposureRuleVersion = "over=0.20,under=0.20/160,eyes=0.11";

// A store error of a re-index, a reset or storing a version ends the upgrades
// with that error; a failed clean-up of "unknown" is ignored. Setup runs it
// on the main thread before the first command and the background tasks.
Status run_startup_upgrades(store::Db& db);

}  // namespace kavo::app
