/*
 * Runs the startup upgrade pass on a real library database in a temporary directory and checks
 * what it stores, clears and logs. The fixture opens the database and adds two photos. The tests
 * run the pass once so that both version settings are current, then alter stored rows or settings,
 * or nothing at all, and run it again. Results are read back through the database and from the
 * process-wide log ring.
 */
#include "app/startup_upgrades.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "base/log.h"
#include "base/logbuf.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {

using Scores = std::vector<std::pair<std::string, float>>;

class StartupUpgrades : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ring outlives a single test, so without this reset a line logged by an earlier test
    // could satisfy logged().
    base::log_ring_reset_for_testing();
    base::log_ring_init();
    base::set_log_max_level(base::LogLevel::Info);
    db = *store::Db::open(tmp.path() / "db.sqlite");
    folder = *db->add_folder("/p");
    const auto ids =
        db->upsert_files(folder, {{"/p/a.jpg", "/p/a.jpg", "a.jpg", 1, 1}, {"/p/b.jpg", "/p/b.jpg", "b.jpg", 1, 2}}).ids;
    a = ids.at(0);
    b = ids.at(1);
  }
  bool logged(const std::string& text) {
    for (const auto& l : base::log_snapshot(500))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> tag_names(std::int64_t id) {
    std::vector<std::string> out;
    auto tags = db->get_file_tags(id);
    for (const auto& t : *tags) out.push_back(t.name);
    // Sorted so that the comparisons do not depend on the order in which the database returns
    // tags.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp;
  std::shared_ptr<store::Db> db;
  std::int64_t folder = 0, a = 0, b = 0;
};

TEST_F(StartupUpgrades, FreshLibraryStoresBothVersionsOnce) {
  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  EXPECT_EQ(*db->get_setting("embed_version"), "pooler-v1");
  EXPECT_EQ(*db->get_setting("exposure_rule_version"), "over=0.20,under=0.20/160,eyes=0.11");
  EXPECT_TRUE(logged("kavo: embedding pipeline changed (pooler-v1) — re-indexing all photos"));
  EXPECT_TRUE(logged("kavo: reject rules changed — resetting cached metrics"));

  // With the ring emptied again, the last check means that the second run logged nothing at all:
  // both versions are already stored.
  base::log_ring_reset_for_testing();
  base::log_ring_init();
  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  EXPECT_TRUE(base::log_snapshot(10).empty());
}

TEST_F(StartupUpgrades, ChangedPipelineClearsAiWorkAndKeepsManualTags) {
  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  ASSERT_TRUE(db->update_embedding(a, {1.0f, 0.0f}).ok());
  ASSERT_TRUE(db->set_ai_processed(a, 3).ok());
  ASSERT_TRUE(db->set_file_tags(a, Scores{{"cat", 0.4f}}, 1).ok());
  ASSERT_TRUE(db->replace_manual_tags(a, {"mine"}).ok());
  ASSERT_TRUE(db->update_reject_exposure(a, true, false).ok());
  // Only the pipeline version is made stale. The exposure rule version stays current, which is why
  // overexposed must survive below.
  ASSERT_TRUE(db->set_setting("embed_version", "pooler-v0").ok());

  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  EXPECT_EQ(*db->get_setting("embed_version"), "pooler-v1");
  EXPECT_TRUE(db->get_usable_embedding_ids()->empty());
  EXPECT_EQ((*db->get_file_by_id(a))->ai_processed, 0);
  EXPECT_EQ(tag_names(a), std::vector<std::string>{"mine"});
  // The reject rules did not change: the flags stay.
  EXPECT_EQ((*db->get_file_by_id(a))->overexposed, 1);
}

TEST_F(StartupUpgrades, ChangedRulesResetRejectFlags) {
  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  ASSERT_TRUE(db->update_reject_exposure(a, true, false).ok());
  ASSERT_TRUE(db->set_setting("exposure_rule_version", "old").ok());
  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  // Back to unset, which is not the same as 0: a stored 0 would say that the photo was measured
  // and found good.
  EXPECT_EQ((*db->get_file_by_id(a))->overexposed, std::nullopt);
  EXPECT_EQ(*db->get_setting("exposure_rule_version"), "over=0.20,under=0.20/160,eyes=0.11");
}

TEST_F(StartupUpgrades, StrayUnknownRemovedOnlyBesideAnotherTag) {
  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  ASSERT_TRUE(db->set_file_tags(a, Scores{{"unknown", 1.0f}, {"dog", 0.3f}}, 1).ok());
  ASSERT_TRUE(db->set_file_tags(b, Scores{{"unknown", 1.0f}}, 1).ok());
  ASSERT_TRUE(app::run_startup_upgrades(*db).ok());
  EXPECT_EQ(tag_names(a), std::vector<std::string>{"dog"});
  EXPECT_EQ(tag_names(b), std::vector<std::string>{"unknown"});
  // The count is 1 because only the first photo had another tag beside 'unknown'; on the second it
  // is the sole tag and stays.
  EXPECT_TRUE(logged("kavo: cleaned 1 stray 'unknown' tags"));
}

}  // namespace
}  // namespace kavo
