/*
 * Runs the AI queue consumer against a real store, a loaded engine and small PNGs, and checks what
 * it leaves behind. A test builds an AIWorld, sends tasks through `ai_tx` and lets a Consumer
 * drain them on its own thread. Results are read back from the store as states, embeddings and
 * tags, and from FakeApp as status events. The consumer ends once the world's sender is dropped,
 * so a test finishes it before making its final checks. The tagging command tests start no
 * consumer: they take tasks from `rx` themselves or page through the store directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "ai/queue_consumer.h"
#include "ai/support/ai_env.h"
#include "ai/support/ai_state.h"
#include "support/fake_app.h"
#include "ai/support/log_capture.h"
#include "ai/tag_cache.h"
#include "app/commands/commands.h"
#include "ingest/queue_ai_tasks.h"
#include "ingest/scanner.h"
#include "support/wait.h"

namespace kavo::ai {
namespace {
using test::AIWorld;

// Shrinks the waits to a few milliseconds so that polling and the three retries don't slow the
// tests down. Tests change `refill_page` on the returned copy.
ConsumerTiming fast() {
  ConsumerTiming t;
  t.pause = std::chrono::milliseconds(0);
  t.engine_wait = std::chrono::milliseconds(5);
  t.tags_poll = std::chrono::milliseconds(1);
  t.retry = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  return t;
}

// Runs the consumer on its own thread until the test's sender goes away.
class Consumer {
 public:
  // The thread holds `w` by reference and the app by pointer, so both must be declared before the
  // Consumer and outlive it. The receiver is handed over with std::move, so a world serves one
  // Consumer.
  Consumer(AIWorld& w, test::FakeApp* app, ConsumerTiming t = fast()) : w_(w) {
    auto ready = std::make_shared<std::atomic<bool>>(true);
    thread_ = std::thread([&w, app, t, ready] {
      run_consumer(std::move(w.rx), w.state->db, w.state->engine, w.state->tag_cache, ready,
                   w.state->ai_control, app, t);
    });
  }
  // Closes the queue (drops the only sender) and waits for the end.
  void finish() {
    // Must come before the join: while the sender exists the consumer keeps waiting for tasks and
    // the join would not return. Nothing can be queued in this world afterwards.
    w_.state->ai_tx = AISender();
    thread_.join();
  }
  // Covers a test that leaves early through a failed ASSERT: destroying a std::thread that is
  // still joinable would terminate the whole test binary.
  ~Consumer() {
    if (thread_.joinable()) finish();
  }

 private:
  AIWorld& w_;
  std::thread thread_;
};

// Reads the row afresh on each call, so it can be polled while the consumer writes. It unwraps
// both the result and the optional row unchecked, so `id` must exist.
std::int64_t state_of(AIWorld& w, std::int64_t id) { return (*w.state->db->get_file_by_id(id))->ai_processed; }

TEST(AiQueue, EmbedsMarksFailuresAndDropsStaleTasks) {
  AIWorld w;
  w.load_engine();
  const auto good = w.add_file("good.png");
  test::write_solid_png(w.photo_path("good.png"), 30, 20, 255, 0, 51);
  const auto missing = w.add_file("missing.png");  // no such file: retried once readable
  const auto broken = w.add_file("broken.png");
  std::ofstream(w.photo_path("broken.png")) << "not an image at all";
  const auto stale = w.add_file("stale.png");
  // Tasks below the current generation are stale. With 5 set here, the task carrying 4 is dropped,
  // while those carrying 5 and 6 are both worked on.
  w.state->ai_control->generation = 5;
  ASSERT_EQ(w.state->ai_tx.try_send({w.photo_path("stale.png").string(), std::nullopt, stale, 4, false}), runtime::TrySend::Ok);
  ASSERT_EQ(w.state->ai_tx.try_send({w.photo_path("good.png").string(), std::nullopt, good, 5, false}), runtime::TrySend::Ok);
  ASSERT_EQ(w.state->ai_tx.try_send({w.photo_path("missing.png").string(), std::nullopt, missing, 6, false}), runtime::TrySend::Ok);
  ASSERT_EQ(w.state->ai_tx.try_send({w.photo_path("broken.png").string(), std::nullopt, broken, 6, false}), runtime::TrySend::Ok);
  test::FakeApp app;
  {
    // A big refill page would also pick up the stale file: keep it out.
    ConsumerTiming t = fast();
    t.refill_page = 0;
    Consumer c(w, &app, t);
    // `broken` was sent last, so a state other than 0 shows that the consumer has reached the end
    // of the queue. finish() then joins the thread, which makes the states below final.
    EXPECT_TRUE(test::wait_until([&] { return state_of(w, broken) != 0; }, "the last task to be taken"));
    c.finish();
  }
  EXPECT_EQ(state_of(w, good), 3);
  EXPECT_EQ(state_of(w, missing), store::kAiUnreadable);
  EXPECT_EQ(state_of(w, broken), store::kAiFailed);
  EXPECT_EQ(state_of(w, stale), 0);  // dropped without a trace
  auto stored = w.state->db->get_embedding(good);
  ASSERT_TRUE(stored.ok() && *stored);
  // The engine is used under its slot's lock. Embedding the same file directly must give exactly
  // the stored vector, hence the plain equality on floats.
  base::MutexLock g(w.state->engine->lock);
  auto direct = w.state->engine->engine->embed_image(w.photo_path("good.png").string());
  EXPECT_EQ(**stored, *direct);
  auto ev = app.payloads("ai-queue-status");
  ASSERT_FALSE(ev.empty());
  // Three are done because failures count too: good, missing and broken. The stale task is not
  // counted.
  EXPECT_EQ(ev.back().dump(), R"({"done":3,"remaining":0,"tagging":false})");
}

// Photos the AI reached while their folder was away (renamed for a moment)
// are embedded once the folder is back and rescanned, though no file changed;
// a photo that cannot be decoded stays failed.
TEST(AiQueue, PhotosUnreadableWhenReachedAreEmbeddedOnceReadable) {
  AIWorld w;
  w.load_engine();
  // photo_path("") ends in a separator, and parent_path() strips it. Otherwise adding ".away"
  // below would name an entry inside the folder instead of a sibling to rename it to.
  const std::filesystem::path photos = w.photo_path("").parent_path();
  for (int i = 0; i < 3; ++i) test::write_solid_png(w.photo_path("p" + std::to_string(i) + ".png"), 8, 8, 40 * i, 20, 30);
  std::ofstream(w.photo_path("bad.png")) << "not an image at all";
  auto scanned = ingest::scan_folder(*w.state->db, w.folder, photos.string());
  ASSERT_TRUE(scanned.ok());
  const std::vector<std::int64_t> ids = scanned->changed_ids;
  ASSERT_EQ(ids.size(), 4u);
  std::int64_t bad = 0;
  // Finds the bad photo by name, so the test doesn't depend on the order in which the scan returns
  // ids.
  for (auto id : ids)
    if ((*w.state->db->get_file_by_id(id))->filename == "bad.png") bad = id;
  test::FakeApp app;
  ConsumerTiming t = fast();
  t.refill_page = 0;
  Consumer c(w, &app, t);
  // Waits until every photo has its wanted state, with a separate one for the undecodable photo.
  // Returns false if that doesn't happen in time.
  auto settled = [&](std::int64_t want_good, std::int64_t want_bad) {
    return test::wait_until(
        [&] {
          for (auto id : ids)
            if (state_of(w, id) != (id == bad ? want_bad : want_good)) return false;
          return true;
        },
        "every photo's AI state to be " + std::to_string(want_good) + " (the bad one " + std::to_string(want_bad) + ")");
  };

  const std::filesystem::path away = photos.string() + ".away";
  // Renaming the folder makes all four photos unreachable at once and leaves the files themselves
  // untouched, so the later rescan has no change to report.
  std::filesystem::rename(photos, away);
  EXPECT_EQ(ingest::queue_ai_tasks(*w.state->db, w.state->ai_tx, ids, 0), 4u);
  // This has to settle before the folder is renamed back, or a task still waiting could find its
  // photo readable and the unreadable state would not be tested.
  ASSERT_TRUE(settled(store::kAiUnreadable, store::kAiUnreadable));  // away: even the bad one is unread
  std::filesystem::rename(away, photos);
  auto back = ingest::scan_folder(*w.state->db, w.folder, photos.string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->changed, 0u);  // nothing changed on disk
  // The scan reported no change, yet four tasks are expected: photos marked unreadable must be
  // queued again without being listed as changed.
  EXPECT_EQ(ingest::queue_ai_tasks(*w.state->db, w.state->ai_tx, back->changed_ids, 0), 4u);
  ASSERT_TRUE(settled(store::kAiDone, store::kAiFailed));
  c.finish();
  // The bad photo was readable the second time but could not be decoded, so it alone has no
  // embedding.
  for (auto id : ids) EXPECT_EQ(*w.state->db->has_embedding(id), id != bad) << id;
  EXPECT_EQ(w.state->db->get_usable_embedding_ids()->size(), 3u);
}

TEST(AiQueue, EveryPendingFileIsEmbeddedAlthoughTheQueueDroppedTasks) {
  // A full queue drops sends: 25 pending files, 3 of them queued.
  AIWorld w(3);
  w.load_engine();
  test::write_solid_png(w.photo_path("p.png"), 8, 8, 10, 20, 30);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(w.add_file("p" + std::to_string(i) + ".png"));
  // All files are the same picture under other names.
  for (int i = 0; i < 25; ++i)
    std::filesystem::copy_file(w.photo_path("p.png"), w.photo_path("p" + std::to_string(i) + ".png"));
  // No consumer runs yet, so nothing frees a slot: the first 3 sends are accepted and the other 22
  // are refused. Each comparison adds 0 or 1.
  int accepted = 0;
  for (int i = 0; i < 25; ++i)
    accepted += w.state->ai_tx.try_send({w.photo_path("p" + std::to_string(i) + ".png").string(), std::nullopt, ids[i], 0, false}) == runtime::TrySend::Ok;
  EXPECT_EQ(accepted, 3);
  test::FakeApp app;
  ConsumerTiming t = fast();
  // Smaller than the 22 files that were refused, so one refill is not enough: three pages of 7
  // cover 21 files and a fourth is needed for the last.
  t.refill_page = 7;
  Consumer c(w, &app, t);
  auto all_done = [&] {
    for (auto id : ids)
      if (state_of(w, id) != 3) return false;
    return true;
  };
  EXPECT_TRUE(test::wait_until(all_done, "all 25 files to be embedded"));
  c.finish();
  EXPECT_EQ(app.payloads("ai-queue-status").back()["remaining"], 0);
  EXPECT_EQ(app.payloads("ai-queue-status").back()["done"], 25);  // each file once
}

// Tag matching over stored embeddings and hand-made tag vectors.
class AiTagging : public ::testing::Test {
 protected:
  // Puts hand-made vectors straight into the tag cache, under its writer lock. With embeddings of
  // four simple numbers, each score is a dot product that can be worked out by hand.
  void SetUp() override {
    w_.load_engine();
    base::WriterLock g(w_.state->tag_cache->lock);
    w_.state->tag_cache->tags = {
        {"cat", {1, 0, 0, 0}, 0.5},
        {"dog", {0, 1, 0, 0}, 0.1},
        {"edge", {0.5f, 0.5f, 0, 0}, 0.5},   // score exactly the threshold: no match
        {"kitten", {0.8f, 0.6f, 0, 0}, 0.3},
        {"short", {1}, 0.9},                 // shorter vector: shorter dot product
    };
  }
  // Queues all tasks before the consumer starts, then runs it to its end, so callers read the tags
  // after the thread has gone. The null app means no events are recorded. A failed ASSERT in here
  // leaves only this helper, not the calling test.
  void run(const std::vector<AITask>& tasks) {
    for (const auto& t : tasks) ASSERT_EQ(w_.state->ai_tx.try_send(t), runtime::TrySend::Ok);
    ConsumerTiming t = fast();
    t.refill_page = 0;
    Consumer c(w_, nullptr, t);
    EXPECT_TRUE(test::wait_until(
        [&] {
          for (const auto& t : tasks)
            if (state_of(w_, t.file_id) != 3) return false;
          return true;
        },
        "every task to be done"));
    c.finish();
  }
  std::vector<store::FileTag> tags_of(std::int64_t id) { return *w_.state->db->get_file_tags(id); }
  AIWorld w_;
};

// For `a` the scores are cat 1.0, dog 0, edge 0.5, kitten 0.8 and short 1.0. Edge only equals its
// threshold and dog is below 0.1, which leaves three matches. For `b` every score is 0, so it gets
// "unknown" with confidence 1.
TEST_F(AiTagging, MatchesAboveThresholdSortedByScore) {
  test::LogCapture logs;
  const auto a = w_.add_file("a.jpg");
  w_.store_embedding(a, {1, 0, 0, 0});
  const auto b = w_.add_file("b.jpg");
  w_.store_embedding(b, {0, 0, 1, 0});
  run({{w_.photo_path("a.jpg").string(), std::nullopt, a, 0, true},
       {w_.photo_path("b.jpg").string(), std::nullopt, b, 0, true}});
  auto ta = tags_of(a);
  ASSERT_EQ(ta.size(), 3u);
  EXPECT_EQ(ta[0].source, 1);
  std::map<std::string, double> conf;
  for (const auto& t : ta) conf[t.name] = t.confidence;
  EXPECT_DOUBLE_EQ(conf["cat"], 1.0);
  EXPECT_NEAR(conf["kitten"], 0.8, 1e-6);
  EXPECT_DOUBLE_EQ(conf["short"], 1.0);
  // The log lists matches from the highest score down; cat and short tie at 1.000 and appear in
  // cache order.
  EXPECT_TRUE(logs.contains("INFO] kavo::ai::queue: tag " + std::to_string(a) + " " +
                            w_.photo_path("a.jpg").string() + ": cat=1.000, short=1.000, kitten=0.800"));
  auto tb = tags_of(b);
  ASSERT_EQ(tb.size(), 1u);
  EXPECT_EQ(tb[0].name, "unknown");
  EXPECT_DOUBLE_EQ(tb[0].confidence, 1.0);
  EXPECT_TRUE(logs.contains(": no match (best 0.000, tags [cat:0.5, dog:0.1, edge:0.5, kitten:0.3, short:0.9]) -> unknown"));
}

TEST_F(AiTagging, RestrictedListsAndNoTags) {
  test::LogCapture logs;
  const auto a = w_.add_file("a.jpg");
  w_.store_embedding(a, {0, 1, 0, 0});
  const auto b = w_.add_file("b.jpg");
  w_.store_embedding(b, {0, 1, 0, 0});
  ASSERT_TRUE(w_.state->db->set_file_tags(b, {{"unknown", 1.0f}}, 1).ok());
  // Against {0, 1, 0, 0} kitten would score 0.6 and pass its threshold of 0.3, so its absence
  // below shows that the task's list restricts the matching. The second task has an empty list,
  // which is different from none: nothing is compared.
  run({{w_.photo_path("a.jpg").string(), std::vector<std::string>{"dog", "Cat"}, a, 0, true},
       {w_.photo_path("b.jpg").string(), std::vector<std::string>{}, b, 0, true}});
  auto ta = tags_of(a);
  ASSERT_EQ(ta.size(), 1u);  // "Cat" names no custom tag: case matters
  EXPECT_EQ(ta[0].name, "dog");
  auto tb = tags_of(b);
  ASSERT_EQ(tb.size(), 1u);  // nothing to match: "unknown" stays
  EXPECT_EQ(tb[0].name, "unknown");
  EXPECT_EQ(logs.count("AI tagging: no tags defined — nothing to match"), 1);
}

TEST(AiTaggingCommand, QueuesFilesMissingATagWithTheSelection) {
  AIWorld w;
  auto& db = *w.state->db;
  // Neither tags nor an engine exist yet, and the error names the tags, so that check comes first.
  auto r = app::run_ai_tagging(w.state, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no tags defined");

  const auto cat = *db.add_custom_tag("cat", {1}, 0.2);
  const auto dog = *db.add_custom_tag("dog", {1}, 0.2);
  std::vector<std::int64_t> files;
  for (int i = 0; i < 4; ++i) files.push_back(w.add_file("f" + std::to_string(i) + ".jpg"));
  // The names differ in case from the custom tags and still count as present, so this file must
  // never be queued below.
  ASSERT_TRUE(db.set_file_tags(files[1], {{"CAT", 1.0f}, {"Dog", 1.0f}}, 0).ok());  // has both
  w.state->ai_control->generation = 7;
  // Without an engine nothing would empty the queue: refused, nothing queued.
  r = app::run_ai_tagging(w.state, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("AI engine not ready", 0), 0u) << r.error();
  EXPECT_FALSE(w.rx.try_recv());
  w.load_engine();

  // No ids and an empty list both mean no restriction. Repeated ids collapse to one name each, so
  // {dog, cat, dog} gives "cat", "dog". An unknown id gives an empty list of names, yet the files
  // are still queued.
  struct Case {
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {std::vector<std::int64_t>{}, std::nullopt},
      {std::vector<std::int64_t>{dog, cat, dog}, std::vector<std::string>{"cat", "dog"}},
      {std::vector<std::int64_t>{999}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    auto n = app::run_ai_tagging(w.state, c.ids);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, 3);
    std::vector<std::int64_t> got;
    // Emptying the queue lets the next case start clean. No task is carried out, so the same three
    // files are missing a tag each time.
    while (auto t = w.rx.try_recv()) {
      EXPECT_TRUE(t->tag);
      EXPECT_EQ(t->generation, 7u);
      EXPECT_EQ(t->tags, c.want);
      got.push_back(t->file_id);
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{files[0], files[2], files[3]}));
  }
}

TEST(AiTaggingCommand, KeysetPagesMissNothingWhileFilesLeaveTheSet) {
  AIWorld w;
  auto& db = *w.state->db;
  ASSERT_TRUE(db.add_custom_tag("cat", {1}, 0.2).ok());
  std::vector<std::int64_t> files;
  for (int i = 0; i < 10; ++i) files.push_back(w.add_file("k" + std::to_string(i) + ".jpg"));
  std::vector<std::int64_t> seen;
  std::int64_t after = 0;
  for (;;) {
    // Pages start after the last id seen instead of at an offset. Tagging removes files from the
    // set, so an offset of 3 after the first page would skip three untagged files. Ten files come
    // as pages of 3, 3, 3 and 1, then an empty page ends the loop.
    auto page = db.get_files_missing_any_tag_after(after, 3);
    ASSERT_TRUE(page.ok());
    if (page->empty()) break;
    for (const auto& [id, path] : *page) {
      seen.push_back(id);
      after = id;
      ASSERT_TRUE(db.set_file_tags(id, {{"cat", 0.9f}}, 1).ok());  // tagged meanwhile
    }
  }
  EXPECT_EQ(seen, files);
}

}  // namespace
}  // namespace kavo::ai
