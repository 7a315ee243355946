#include "app/startup_upgrades.h"

#include "store/db.h"
#include "base/log.h"

namespace kavo::app {
namespace {

// A read error counts as a different value.
bool setting_is(store::Db& db, const char* key, const char* value) {
  auto v = db.get_setting(key);
  return v.ok() && v->has_value() && **v == value;
}

}  // namespace

Status run_startup_upgrades(store::Db& db) {
  if (!setting_is(db, "embed_version", kEmbedVersion)) {
    base::log_info("kavo", "embedding pipeline changed ({}) — re-indexing all photos", kEmbedVersion);
    KAVO_TRY(db.reindex_embeddings());
    KAVO_TRY(db.set_setting("embed_version", kEmbedVersion));
  }
  auto cleaned = db.cleanup_stray_unknown();
  if (cleaned.ok() && *cleaned > 0) base::log_info("kavo", "cleaned {} stray 'unknown' tags", *cleaned);
  if (!setting_is(db, "exposure_rule_version", kExposureRuleVersion)) {
    base::log_info("kavo", "reject rules changed — resetting cached metrics");
    KAVO_TRY(db.reset_reject_metrics());
    KAVO_TRY(db.set_setting("exposure_rule_version", kExposureRuleVersion));
  }
  return {};
}

}  // namespace kavo::app
