/*
 * Checks custom tags, engine loading and photo search through the app's command functions, each
 * test on an AIWorld of its own. Commands write to the store, and the tag cache and search matrix
 * have to follow it, so tests change one side and read the other. An AIWorld starts with no
 * engine: a test calls load_engine(), or puts model files in model_dir and runs load_engine_now.
 * The load that a provider change starts runs on another task, so its outcome is polled. The log
 * ring tells which loads were tried or skipped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "ai/downloader.h"
#include "ai/model_status.h"
#include "support/fake_app.h"
#include "ai/support/https_server.h"
#include "ai/search.h"
#include "base/json_parse.h"
#include "ai/support/ai_env.h"
#include "ai/support/ai_state.h"
#include "ai/support/log_capture.h"
#include "ai/tag_cache.h"
#include "ai/tag_warmup.h"
#include "app/commands/commands.h"
#include "support/wait.h"

namespace kavo::ai {
namespace {
using test::AIWorld;

// The three model files, present but not models.
void broken_model_files(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Each stream is a temporary, closed at the end of its statement, so the text is on disk before
  // a load reads it.
  for (const char* f : {kVisionModelFile, kTextModelFile, kTokenizerFile}) std::ofstream(dir / f) << "not a model";
}

// Names come in cache order, which callers compare too: a cache rebuilt in another order fails
// them.
std::vector<std::string> cache_names(AIWorld& w) {
  std::vector<std::string> out;
  for (const auto& t : snapshot(*w.state->tag_cache)) out.push_back(t.name);
  return out;
}

TEST(CustomTags, ValidationInOrder) {
  AIWorld w;
  // The thresholds sit just outside the two bounds. NaN needs its own case because it compares
  // false with both, so a test for "below 0.01 or above 0.5" would let it through.
  struct Case {
    std::string name;
    double threshold;
    std::string error;
  } cases[] = {
      {"  \t ", 0.2, "tag name is empty"},       {"cat", 0.0099, "threshold must be in [0.01, 0.5]"},
      {"cat", 0.5001, "threshold must be in [0.01, 0.5]"}, {"cat", -1, "threshold must be in [0.01, 0.5]"},
      {"cat", std::nan(""), "threshold must be in [0.01, 0.5]"},
  };
  for (const auto& c : cases) {
    auto r = app::add_custom_tag(w.state, c.name, c.threshold);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(w.state->db->get_custom_tags()->empty());
}

// Without an engine the tag is kept; the engine's load embeds it.
TEST(CustomTags, AddedWithoutAnEngineAndEmbeddedWhenItLoads) {
  AIWorld w;
  auto sky = app::add_custom_tag(w.state, "sky", 0.2);
  ASSERT_TRUE(sky.ok()) << sky.error();
  auto tags = *w.state->db->get_custom_tags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, "sky");
  // The row is in the store but has no vector yet, and the cache holds embedded tags only.
  EXPECT_TRUE(cache_names(w).empty());
  // What every engine load does next.
  w.load_engine();
  ai::rebuild_tag_cache(*w.state->db, w.state->engine, w.state->tag_cache);
  EXPECT_EQ(cache_names(w), std::vector<std::string>{"sky"});
}

TEST(CustomTags, AddDeleteClearKeepTheCacheInStep) {
  AIWorld w;
  w.load_engine();
  test::LogCapture logs;
  // Both the ASCII spaces and the ideographic space U+3000 are trimmed, as the logged name shows.
  // 0.01 is the lowest threshold allowed, so the bound itself is valid.
  auto cat = app::add_custom_tag(w.state, "  cat \u3000", 0.01);
  ASSERT_TRUE(cat.ok()) << cat.error();
  EXPECT_TRUE(logs.contains("add_custom_tag name=cat threshold=0.01"));
  auto again = app::add_custom_tag(w.state, "cat", 0.4);
  EXPECT_EQ(*again, *cat);  // kept with its old threshold
  // Adding tells names apart by case: "Cat" becomes a second tag with its own id, where the
  // repeated "cat" gave back the first one.
  auto upper = app::add_custom_tag(w.state, "Cat", 0.3);
  EXPECT_NE(*upper, *cat);
  EXPECT_EQ(cache_names(w), (std::vector<std::string>{"cat", "Cat"}));
  auto snap = snapshot(*w.state->tag_cache);
  EXPECT_DOUBLE_EQ(snap[0].threshold, 0.01);
  {
    // The scope frees the engine's lock before the commands further down run.
    base::MutexLock g(w.state->engine->lock);
    EXPECT_EQ(snap[0].vector, *w.state->engine->engine->embed_text("cat"));
  }

  const auto f = w.add_file("x.jpg");
  // The photo's tag is spelled "CAT" on purpose. Deleting "cat" takes it off the photo whatever
  // its case, yet the custom tag "Cat" stays in the cache.
  ASSERT_TRUE(w.state->db->set_file_tags(f, {{"CAT", 1.0f}}, 0).ok());
  ASSERT_TRUE(app::delete_custom_tag(w.state, cat->get<std::int64_t>()).ok());
  EXPECT_TRUE(w.state->db->get_file_tags(f)->empty());  // manual link removed too
  EXPECT_TRUE(logs.contains("removing tag \"cat\" from all photos"));
  EXPECT_EQ(cache_names(w), (std::vector<std::string>{"Cat"}));
  // An id that no tag has is not an error; the call succeeds with null.
  EXPECT_TRUE(app::delete_custom_tag(w.state, 9999)->is_null());

  ASSERT_TRUE(app::clear_all_tags(w.state).ok());
  EXPECT_TRUE(cache_names(w).empty());
  EXPECT_TRUE(logs.contains("tag cache: 0 tags embedded"));
}

TEST(CustomTags, EngineLoadedAfterTheWarmUpStillFillsTheCache) {
  AIWorld w;
  // Written straight to the store with empty vectors, past the command, so that only a later load
  // can embed them.
  ASSERT_TRUE(w.state->db->add_custom_tag("sea", {}, 0.2).ok());
  ASSERT_TRUE(w.state->db->add_custom_tag("sky", {}, 0.2).ok());
  auto ready = std::make_shared<std::atomic<bool>>(false);
  test::LogCapture logs;
  // No engine within the warm-up's wait (a first download).
  warm_tag_cache(w.state->engine, *w.state->db, w.state->tag_cache, ready, 2,
                 std::chrono::milliseconds(1));
  // The flag says that the warm-up is over, not that any tag was embedded. It is set even when no
  // engine came.
  EXPECT_TRUE(ready->load());
  EXPECT_TRUE(cache_names(w).empty());
  EXPECT_TRUE(logs.contains("tag cache: 0 tags embedded"));

  test::model_dir(w.state->model_dir, "vision_f32", "text_2in");
  // The tag cache is not among the arguments, yet this load has to fill it from the store, since
  // the warm-up has already ended and will not run again.
  load_engine_now(w.state->model_dir, *w.state->db, w.state->engine, w.state->model_status);
  EXPECT_EQ(status_text(*w.state->model_status), "locked:cpu");
  EXPECT_EQ(cache_names(w), (std::vector<std::string>{"sea", "sky"}));
}

TEST(ModelStatus, TextsAndProviderChanges) {
  AIWorld w;
  EXPECT_EQ(*app::get_ai_status(w.state), "unknown");
  // Provider names are matched by case: "gpu" is in the accepted list and "GPU" is not. The
  // refused value must not reach the settings.
  auto bad = app::set_ai_provider(w.state, "GPU");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid provider (auto|gpu|cpu|coreml)");
  EXPECT_FALSE(w.state->db->get_setting("ai_provider")->has_value());

  // Missing model files: nothing is loaded and the status stays.
  load_engine_now(w.state->model_dir, *w.state->db, w.state->engine, w.state->model_status);
  EXPECT_EQ(*app::get_ai_status(w.state), "unknown");
  // Damaged ones: the load fails and says why.
  broken_model_files(w.state->model_dir);
  load_engine_now(w.state->model_dir, *w.state->db, w.state->engine, w.state->model_status);
  auto degraded = app::get_ai_status(w.state)->get<std::string>();
  // rfind with position 0 tests for a prefix. What follows it depends on the model runtime, so
  // only the start is fixed.
  EXPECT_EQ(degraded.rfind("degraded: AI error: vision: AI error: ", 0), 0u) << degraded;

  test::model_dir(w.state->model_dir, "vision_f32", "text_2in");
  // The null answer means that the setting was accepted, not that the engine is loaded; hence the
  // wait below.
  ASSERT_TRUE(app::set_ai_provider(w.state, "coreml")->is_null());
  EXPECT_EQ(**w.state->db->get_setting("ai_provider"), "coreml");
  EXPECT_TRUE(test::wait_until([&] { return *app::get_ai_status(w.state) == "locked:coreml"; },
                               "the provider change's load to lock the engine on coreml"));
}

// Semantic scores over hand-made embeddings; the query "cat" embeds to
// unit(4, 53, 4, 1) with the generated text model.
class SemanticSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.load_engine();
    base::MutexLock g(w_.state->engine->lock);
    q_ = *w_.state->engine->engine->embed_text("cat");
  }
  std::vector<store::FileRecord> search(const std::string& mode = "semantic") {
    auto r = app::search(w_.state, "cat", mode);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<store::FileRecord> out;
    for (const auto& j : *r) {
      store::FileRecord f;
      f.id = j["id"];
      // The score stays unset when the mode gives none, which keeps "no score" apart from a score
      // of 0.
      if (j.contains("score") && !j["score"].is_null()) f.score = j["score"].get<float>();
      out.push_back(f);
    }
    return out;
  }
  // A photo stored with q_ times a scores a times q_'s product with itself, so the factor alone
  // sets the rank: 1 before 0.5 before 0.25.
  std::vector<float> scaled(float a) {
    std::vector<float> v = q_;
    for (auto& x : v) x *= a;
    return v;
  }
  AIWorld w_;
  std::vector<float> q_;
};

TEST_F(SemanticSearch, ScoresOrderTiesAndLengths) {
  EXPECT_TRUE(search().empty());
  const auto low = w_.add_file("low.jpg");
  w_.store_embedding(low, scaled(0.25f));
  const auto tie1 = w_.add_file("tie1.jpg");
  w_.store_embedding(tie1, scaled(0.5f));
  const auto high = w_.add_file("high.jpg");
  w_.store_embedding(high, q_);
  const auto tie2 = w_.add_file("tie2.jpg");
  w_.store_embedding(tie2, scaled(0.5f));
  const auto other = w_.add_file("other.jpg");
  w_.store_embedding(other, {1, 0, 0});  // another model's length
  const auto pending = w_.add_file("pending.jpg");
  ASSERT_TRUE(w_.state->db->update_embedding(pending, q_).ok());  // state 0: not usable

  auto got = search();
  // Six photos are stored and four come back: "other" has a vector of the wrong length and
  // "pending" is not marked as processed.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, high);
  EXPECT_EQ(got[1].id, tie1);  // equal scores keep the store's order
  EXPECT_EQ(got[2].id, tie2);
  EXPECT_EQ(got[3].id, low);
  float expect = 0;
  // The stored value is rebuilt first, as scaled() made it, and summed in float, because the score
  // is compared exactly.
  for (size_t i = 0; i < q_.size(); ++i) expect += q_[i] * (q_[i] * 0.25f);
  EXPECT_EQ(*got[3].score, expect);

  // The in-memory matrix follows the store: new embeddings, files gone.
  ASSERT_TRUE(w_.state->db->set_ai_processed(pending, 3).ok());
  ASSERT_TRUE(w_.state->db->delete_file(high).ok());
  got = search();
  ASSERT_EQ(got.size(), 4u);
  // Still four: "pending" came in as "high" went out. It holds the same vector as "high", so it
  // takes the first place.
  EXPECT_EQ(got[0].id, pending);
  EXPECT_EQ(got[3].id, low);
}

TEST_F(SemanticSearch, CappedAtFiveHundredAndOtherModes) {
  // Factors fall from 1.0 to 0.481 (i = 519), so all scores are distinct and positive, and the 20
  // left out are dropped by the cap alone.
  for (int i = 0; i < 520; ++i) w_.store_embedding(w_.add_file("m" + std::to_string(i) + ".jpg"), scaled(1.0f - i / 1000.0f));
  auto got = search();
  ASSERT_EQ(got.size(), 500u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(*got[i - 1].score, *got[i].score);
  // The cap limits the answer, not the matrix, which keeps a row for every photo.
  EXPECT_EQ(w_.state->search_matrix.rows(), 520u);

  ASSERT_TRUE(w_.state->db->set_file_tags(got[0].id, {{"Cat", 0.9f}}, 1).ok());
  auto tagged = search("tag");
  ASSERT_EQ(tagged.size(), 1u);
  // Tag hits carry no score, although the link itself has a confidence of 0.9.
  EXPECT_FALSE(tagged[0].score);
  auto bad = app::search(w_.state, "cat", "Semantic");
  EXPECT_EQ(bad.error(), "unknown search mode: Semantic");
  {
    base::MutexLock g(w_.state->engine->lock);
    // The matrix still has its rows, but the query can no longer be embedded, so the search has to
    // fail rather than answer with an empty list.
    w_.state->engine->engine.reset();
  }
  EXPECT_EQ(app::search(w_.state, "cat", "semantic").error(), "AI engine not ready (models not locked)");
}

TEST(FileNameSearch, SynonymsLowerCaseAndEmptyQuery) {
  AIWorld w;
  const auto lake = w.add_file("mountain_lake.jpg");
  const auto scenery = w.add_file("scenery_landscape.jpg");
  const auto cat = w.add_file("Cat.png");
  w.add_file("dogs.jpg");
  // search_files answers with JSON text, so it is parsed here. The ids keep the order of the
  // answer.
  auto ids = [&](const std::string& q) {
    auto r = app::search_files(w.state, q);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::int64_t> out;
    for (const auto& j : *base::parse_json(r->text)) out.push_back(j["id"]);
    return out;
  };
  EXPECT_EQ(ids(" \u98ce\u666f "), (std::vector<std::int64_t>{scenery, lake}));  // landscape, mountain, scenery
  EXPECT_EQ(ids("CAT"), (std::vector<std::int64_t>{cat}));
  // This query has no character in common with "Cat.png"; only the synonyms lead to it.
  EXPECT_EQ(ids("\u732b"), (std::vector<std::int64_t>{cat}));
  EXPECT_EQ(ids("Dogs").size(), 1u);
  // A blank query is no filter: all four files are listed.
  EXPECT_EQ(ids("   ").size(), 4u);
}

}  // namespace
namespace {

TEST(EngineWatchdog, RetriesUntilAnEngineIsThereThenGivesUp) {
  AIWorld w;
  // While the model files are missing a load could only fail on them: none
  // is tried until a download brings them.
  {
    test::LogCapture missing;
    engine_watchdog(w.state->model_dir, w.state->engine, w.state->model_status, w.state->db,
                    std::chrono::milliseconds(1), 3);
    // The rounds still run out and the watchdog gives up, but none of them counts as a retry.
    EXPECT_EQ(missing.count("retrying engine load"), 0);
    EXPECT_EQ(missing.count("engine watchdog gave up after 10 minutes"), 1);
  }
  broken_model_files(w.state->model_dir);
  test::LogCapture logs;
  engine_watchdog(w.state->model_dir, w.state->engine, w.state->model_status, w.state->db,
                  std::chrono::milliseconds(1), 3);
  // One warning for each of the 3 rounds, since the damaged files are present and every load
  // fails.
  EXPECT_EQ(logs.count("WARN] kavo: engine not loaded yet — retrying engine load"), 3);
  EXPECT_EQ(logs.count("engine watchdog gave up after 10 minutes"), 1);

  w.load_engine();
  // A new capture empties the shared ring, so the warnings of the earlier runs are not counted
  // here.
  test::LogCapture quiet;
  engine_watchdog(w.state->model_dir, w.state->engine, w.state->model_status, w.state->db,
                  std::chrono::milliseconds(1), 3);
  EXPECT_EQ(quiet.count("kavo: engine"), 0);
}

TEST(ModelInit, FailureIsDegradedAndReported) {
  AIWorld w;
  ai::ModelSource src;
  src.bases = {test::HttpsServer::refused_origin()};
  src.files = {{"tokenizer.json", src.bases[0] + "/t", std::string(64, 'a'), 10}};
  src.retry_wait = std::chrono::milliseconds(1);
  // The source is shared by the whole process. It is put back right after the run, before any
  // assertion can leave the test early and pass the dead origin on to later tests.
  ai::set_model_source(src);
  test::FakeApp app;
  run_model_init(&app, w.state->model_dir, w.state->model_status, w.state->engine, w.state->db);
  ai::set_model_source(ai::product_source());
  const std::string status = *app::get_ai_status(w.state);
  EXPECT_EQ(status.rfind("degraded: download error: all mirrors failed for tokenizer.json: ", 0), 0u) << status;
  auto ev = app.payloads("model-download");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["status"], "error");
  // The event gives the same reason as the status, with "degraded: " cut off and "AI degraded: "
  // put in front.
  EXPECT_EQ(ev.back()["message"], "AI degraded: " + status.substr(std::string("degraded: ").size()));
  // Compared as text, because an integer 1 would be written "1" and must not pass.
  EXPECT_EQ(ev.back()["progress"].dump(), "1.0");

  // The watchdog's and a provider change's loads leave the download's error
  // in place: no load is tried while the files are missing.
  test::LogCapture logs;
  engine_watchdog(w.state->model_dir, w.state->engine, w.state->model_status, w.state->db,
                  std::chrono::milliseconds(1), 5);
  ASSERT_TRUE(app::set_ai_provider(w.state, "cpu")->is_null());
  load_engine_now(w.state->model_dir, *w.state->db, w.state->engine, w.state->model_status);
  // The provider change's load runs on a task of its own.
  EXPECT_TRUE(test::wait_until([&] { return logs.count("AI engine load skipped") >= 2; },
                               "both loads to be skipped"));
  EXPECT_EQ(logs.count("retrying engine load"), 0);
  // Exactly two: one from the provider change and one from the direct call. The watchdog's 5
  // rounds add none.
  EXPECT_EQ(logs.count("AI engine load skipped: the model files are missing"), 2);
  EXPECT_EQ(logs.count("AI engine load failed"), 0);
  EXPECT_EQ(*app::get_ai_status(w.state), status);
}

}  // namespace
}  // namespace kavo::ai
