// The AI queue consumer's look-ahead: photos decoded ahead of the encoder
// change nothing the consumer does, only when the decoding happens.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "ai/input_lookahead.h"
#include "ai/queue_consumer.h"
#include "ai/support/ai_env.h"
#include "ai/support/ai_state.h"
#include "ai/support/log_capture.h"
#include "ai/tag_cache.h"
#include "support/fake_app.h"
#include "support/wait.h"

namespace kavo::ai {
namespace {
using namespace std::chrono_literals;
using test::AIWorld;

AITask task(std::int64_t id, std::uint64_t gen = 0) {
  return {"/photos/" + std::to_string(id) + ".jpg", std::nullopt, id, gen, false};
}

// A decoder that records what it was asked for and can be held at a gate.
struct FakeDecoder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int64_t> calls;
  bool open = true;

  InputLookahead::Prepare prepare() {
    return [this](const AITask& t) -> std::optional<PreparedInput> {
      std::unique_lock<std::mutex> g(m);
      calls.push_back(t.file_id);
      cv.notify_all();
      cv.wait(g, [&] { return open; });
      if (t.file_id < 0) return std::nullopt;  // "already embedded"
      if (t.file_id == 13) return PreparedInput(Err(AppError::Ai("open " + t.path + ": bad")));
      return PreparedInput(media::ImageInput{{static_cast<float>(t.file_id)}});
    };
  }
  void set_open(bool o) {
    std::lock_guard<std::mutex> g(m);
    open = o;
    cv.notify_all();
  }
  void wait_calls(std::size_t n) {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return calls.size() >= n; }));
  }
  std::vector<std::int64_t> seen() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
};

TEST(InputLookahead, DecodesTheNextTasksInQueueOrderUpToItsCapacity) {
  FakeDecoder d;
  InputLookahead la(3, 1, d.prepare());
  la.plan({task(1), task(2), task(3), task(4), task(5)}, 0);
  EXPECT_EQ(la.held(), 3u);
  d.wait_calls(3);
  auto p = la.take(task(1));
  ASSERT_TRUE(p);
  auto r = p.get();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->tensor, std::vector<float>{1});
  EXPECT_EQ(la.held(), 2u);
  la.plan({task(2), task(3), task(4), task(5)}, 0);  // one place freed: 4 comes in
  d.wait_calls(4);
  for (std::int64_t id : {2, 3, 4}) {
    auto q = la.take(task(id));
    ASSERT_TRUE(q) << id;
    EXPECT_EQ((*q.get())->tensor, std::vector<float>{static_cast<float>(id)});
  }
  EXPECT_EQ(d.seen(), (std::vector<std::int64_t>{1, 2, 3, 4}));  // 5 was never decoded

  // A decode error and "nothing to decode" are handed over as they came.
  la.plan({task(13), task(-1)}, 0);
  d.wait_calls(6);
  auto bad = la.take(task(13)).get();
  ASSERT_TRUE(bad && !bad->ok());
  EXPECT_EQ(bad->error().to_string(), "AI error: open /photos/13.jpg: bad");
  EXPECT_FALSE(la.take(task(-1)).get());
}

TEST(InputLookahead, DropsAbandonedGenerationsAndTasksThatLeftTheQueue) {
  FakeDecoder d;
  d.set_open(false);  // every decode waits at the gate
  InputLookahead la(8, 1, d.prepare());
  la.plan({task(1, 0), task(2, 0), task(3, 0)}, 0);
  d.wait_calls(1);  // 1 is being decoded, 2 and 3 wait
  EXPECT_EQ(la.held(), 3u);

  // A folder removal raised the generation: the queued tasks are stale.
  la.plan({task(2, 0), task(3, 0), task(4, 1)}, 1);
  EXPECT_EQ(la.held(), 1u);
  EXPECT_FALSE(la.take(task(2, 0)));
  EXPECT_FALSE(la.take(task(2, 1)));  // same file, newer generation: not the old input
  d.set_open(true);
  d.wait_calls(2);
  auto p = la.take(task(4, 1));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p.get())->tensor, std::vector<float>{4});
  // 1 was running when it was dropped; 2 and 3 were never decoded.
  EXPECT_EQ(d.seen(), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(la.held(), 0u);

  // A task taken before its decode started is left to the caller.
  d.set_open(false);
  la.plan({task(5, 1), task(6, 1)}, 1);
  d.wait_calls(3);
  EXPECT_FALSE(la.take(task(6, 1)));
  d.set_open(true);
  EXPECT_TRUE(la.take(task(5, 1)).get());
  la.plan({}, 1);
  EXPECT_EQ(d.seen(), (std::vector<std::int64_t>{1, 4, 5}));
}

TEST(InputLookahead, CapacityZeroDecodesNothing) {
  FakeDecoder d;
  InputLookahead la(0, 2, d.prepare());
  la.plan({task(1), task(2)}, 0);
  EXPECT_EQ(la.held(), 0u);
  EXPECT_FALSE(la.take(task(1)));
  EXPECT_TRUE(d.seen().empty());
}

// The product's decoders and vision encoder threads take each core once: an
// encoder on every core beside them lost runs to the decodes' time slices.
TEST(AiQueueLookahead, DecodersAndVisionEncoderSplitTheCores) {
  const std::size_t cores = runtime::worker_count();
  const ConsumerTiming product;
  const SessionThreads vision = vision_threads();
  EXPECT_GE(product.lookahead_decoders, 1u);
  EXPECT_GE(vision.intra_op, 1);
  if (cores > 1) {
    EXPECT_EQ(static_cast<std::size_t>(vision.intra_op) + product.lookahead_decoders, cores);
  }
  EXPECT_FALSE(vision.spinning);  // waiting threads would take cores from the decodes and the desktop
}

ConsumerTiming timing(std::size_t lookahead) {
  ConsumerTiming t;
  t.pause = 0ms;
  t.engine_wait = 5ms;
  t.tags_poll = 1ms;
  t.retry = {1ms, 1ms, 1ms};
  t.refill_page = 0;
  t.lookahead = lookahead;
  t.lookahead_decoders = 2;
  return t;
}

std::int64_t state_of(AIWorld& w, std::int64_t id) {
  return (*w.state->db->get_file_by_id(id))->ai_processed;
}

// Runs the consumer over the queued tasks until `done` holds.
template <class Done>
void consume(AIWorld& w, test::FakeApp* app, ConsumerTiming t, Done done) {
  auto ready = std::make_shared<std::atomic<bool>>(true);
  std::thread c([&] {
    run_consumer(std::move(w.rx), w.state->db, w.state->engine, w.state->tag_cache, ready,
                 w.state->ai_control, app, t);
  });
  EXPECT_TRUE(test::wait_until(done, "the consumer to finish the queued tasks"));
  w.state->ai_tx = AISender();
  c.join();
}

// One library with every kind of task, run once without and once with the
// look-ahead.
struct Outcome {
  std::vector<std::string> lines;  // the queue's log lines, without time and temp dir
  std::vector<std::int64_t> states;
  std::vector<std::optional<std::vector<float>>> embeddings;
  std::vector<std::vector<std::string>> tags;
  std::vector<std::uint64_t> done;  // "done" of each event
  std::string last_event;
};

Outcome run_library(std::size_t lookahead, bool decode_in_pause = true) {
  AIWorld w;
  w.load_engine();
  {
    base::WriterLock g(w.state->tag_cache->lock);
    w.state->tag_cache->tags = {{"reddish", {1, 0, 0, 0, 0, 0}, 0.2}, {"blueish", {0, 0, 1, 0, 0, 0}, 0.3}};
  }
  struct File {
    const char* name;
    int w, h;  // 0: not written
    std::uint8_t r, g, b;
    bool tag;
  } files[] = {
      {"big-red.png", 1600, 1200, 250, 10, 10, false},
      {"small-blue.png", 8, 8, 10, 10, 250, true},
      {"missing.png", 0, 0, 0, 0, 0, false},
      {"corrupt.png", -1, 0, 0, 0, 0, false},  // garbage bytes; storing its state fails
      {"mid-green.png", 900, 700, 10, 250, 10, true},
      {"stored.png", 0, 0, 0, 0, 0, true},  // already embedded: never decoded
      {"tiny-red.png", 4, 4, 200, 0, 0, true},
      {"last-blue.png", 1200, 800, 0, 0, 255, false},
  };
  std::vector<std::int64_t> ids;
  for (const File& f : files) {
    ids.push_back(w.add_file(f.name));
    if (f.w > 0) test::write_solid_png(w.photo_path(f.name), f.w, f.h, f.r, f.g, f.b);
    if (f.w < 0) std::ofstream(w.photo_path(f.name)) << "not an image at all";
  }
  w.store_embedding(ids[5], {0, 0, 1, 0, 0, 0});
  {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open((w.tmp.path() / "db.sqlite").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER store_down BEFORE UPDATE OF ai_processed ON files "
                           "WHEN NEW.filename = 'corrupt.png' BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(w.state->ai_tx.try_send({w.photo_path(files[i].name).string(), std::nullopt, ids[i], 0,
                                       files[i].tag}),
              runtime::TrySend::Ok);

  test::LogCapture logs;
  test::FakeApp app;
  ConsumerTiming t = timing(lookahead);
  t.decode_in_pause = decode_in_pause;
  consume(w, &app, t, [&] {
    auto ev = app.payloads("ai-queue-status");
    return !ev.empty() && ev.back()["done"] == ids.size();
  });

  Outcome o;
  const std::regex stamp(R"(^\[\d\d:\d\d:\d\d )");
  for (std::string l : logs.lines()) {
    if (l.find("kavo::ai::queue") == std::string::npos) continue;
    l = std::regex_replace(l, stamp, "[");
    for (auto at = l.find(w.tmp.path().string()); at != std::string::npos;
         at = l.find(w.tmp.path().string()))
      l.replace(at, w.tmp.path().string().size(), "<tmp>");
    o.lines.push_back(l);
  }
  for (auto id : ids) {
    o.states.push_back(state_of(w, id));
    o.embeddings.push_back(*w.state->db->has_embedding(id) ? *w.state->db->get_embedding(id)
                                                            : std::nullopt);
    std::vector<std::string> names;
    auto tags = w.state->db->get_file_tags(id);
    for (const auto& t : *tags) names.push_back(t.name);
    o.tags.push_back(names);
  }
  for (const auto& p : app.payloads("ai-queue-status")) o.done.push_back(p["done"]);
  o.last_event = app.payloads("ai-queue-status").back().dump();
  // The stored vectors are the engine's own embeddings of the files.
  for (std::size_t i : {0u, 1u, 4u, 6u, 7u}) {
    base::MutexLock g(w.state->engine->lock);
    auto direct = w.state->engine->engine->embed_image(w.photo_path(files[i].name).string());
    EXPECT_TRUE(o.embeddings[i] && *o.embeddings[i] == *direct) << files[i].name;
  }
  return o;
}

// Decodes started when a task is taken or when an attempt ends (in the
// pause): the same effects as without the look-ahead.
TEST(AiQueueLookahead, EffectsStayInQueueOrder) {
  const Outcome before = run_library(0);
  const Outcome ahead = run_library(4);
  const Outcome at_take = run_library(4, false);
  for (const Outcome* o : {&ahead, &at_take}) {
    EXPECT_EQ(o->lines, before.lines);
    EXPECT_EQ(o->states, before.states);
    EXPECT_EQ(o->embeddings, before.embeddings);
    EXPECT_EQ(o->tags, before.tags);
    EXPECT_EQ(o->last_event, before.last_event);
    EXPECT_TRUE(std::is_sorted(o->done.begin(), o->done.end()));
  }

  // What both runs did, in queue order.
  // The missing file waits for a scan that finds it readable (1).
  const std::vector<std::int64_t> states = {3, 3, 1, 0, 3, 3, 3, 3};
  EXPECT_EQ(ahead.states, states);
  EXPECT_EQ(ahead.last_event, R"({"done":8,"remaining":0,"tagging":false})");
  const std::string err = "disk full";
  const std::string corrupt = "<tmp>/photos/corrupt.png";
  std::vector<std::string> want_tail = {
      "[WARN] kavo::ai::queue: AI task failed (attempt 1) for " + corrupt + ": " + err + "; retrying in 0s",
      "[WARN] kavo::ai::queue: AI task failed (attempt 2) for " + corrupt + ": " + err + "; retrying in 0s",
      "[WARN] kavo::ai::queue: AI task failed (attempt 3) for " + corrupt + ": " + err + "; retrying in 0s",
  };
  ASSERT_EQ(ahead.lines.size(), 8u);
  EXPECT_NE(ahead.lines[0].find("small-blue.png: blueish="), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(ahead.lines.begin() + 1, ahead.lines.begin() + 4), want_tail);
  EXPECT_NE(ahead.lines[4].find("[ERROR] kavo::ai::queue: AI task failed permanently for file"),
            std::string::npos);
  EXPECT_NE(ahead.lines[5].find("mid-green.png: no match"), std::string::npos);
  EXPECT_NE(ahead.lines[6].find("stored.png: blueish="), std::string::npos);
  EXPECT_NE(ahead.lines[7].find("tiny-red.png: reddish="), std::string::npos);
}

// Photos decoded for tasks that a folder removal abandoned are neither
// embedded nor used for the file's next task.
TEST(AiQueueLookahead, AbandonedGenerationIsNotEmbedded) {
  AIWorld w;
  w.load_engine();
  std::vector<std::int64_t> ids;
  const char* names[] = {"a.png", "b.png", "c.png", "d.png", "e.png"};
  for (const char* n : names) {
    ids.push_back(w.add_file(n));
    test::write_solid_png(w.photo_path(n), 64, 48, 200, 30, 30);
  }
  for (std::size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(w.state->ai_tx.try_send({w.photo_path(names[i]).string(), std::nullopt, ids[i], 0, false}),
              runtime::TrySend::Ok);

  // Each decode reads its file with one open: a close after reading tells
  // that the look-ahead has the file's old content.
  const int reads = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(reads, 0);
  ASSERT_GE(::inotify_add_watch(reads, w.photo_path("a.png").parent_path().c_str(), IN_CLOSE_NOWRITE), 0);
  std::set<std::string> read_names;
  auto have_read = [&](std::initializer_list<const char*> want) {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(reads, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->len) read_names.insert(reinterpret_cast<inotify_event*>(p)->name);
    for (const char* n : want)
      if (!read_names.count(n)) return false;
    return true;
  };

  std::unique_lock<runtime::AsyncMutex> engine(w.state->engine->lock);  // the consumer waits on a.png
  auto ready = std::make_shared<std::atomic<bool>>(true);
  std::thread c([&] {
    run_consumer(std::move(w.rx), w.state->db, w.state->engine, w.state->tag_cache, ready,
                 w.state->ai_control, nullptr, timing(8));
  });
  ASSERT_TRUE(test::wait_until([&] { return w.state->ai_tx.len() == 4; }, "the consumer to take a.png"));
  // b..e are decoded meanwhile.
  ASSERT_TRUE(test::wait_until([&] { return have_read({"b.png", "c.png", "d.png", "e.png"}); },
                               "the look-ahead to read b.png to e.png"));
  ::close(reads);

  // b.png changes, its folder is removed and added back: only the new task counts.
  test::write_solid_png(w.photo_path("b.png"), 64, 48, 30, 30, 200);
  w.state->ai_control->generation = 1;
  ASSERT_EQ(w.state->ai_tx.try_send({w.photo_path("b.png").string(), std::nullopt, ids[1], 1, false}),
            runtime::TrySend::Ok);
  engine.unlock();
  EXPECT_TRUE(test::wait_until([&] { return state_of(w, ids[1]) == 3; }, "the new b.png to be embedded"));
  w.state->ai_tx = AISender();
  c.join();

  EXPECT_EQ(state_of(w, ids[0]), 3);  // taken before the removal
  EXPECT_EQ(state_of(w, ids[1]), 3);
  for (std::size_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(state_of(w, ids[i]), 0) << names[i];
    EXPECT_FALSE(*w.state->db->has_embedding(ids[i])) << names[i];
  }
  auto stored = *w.state->db->get_embedding(ids[1]);
  base::MutexLock g(w.state->engine->lock);
  auto blue = w.state->engine->engine->embed_image(w.photo_path("b.png").string());
  ASSERT_TRUE(stored && blue.ok());
  EXPECT_EQ(*stored, *blue);
}

// With no engine in the slot (no model yet: maybe for ever) the queue keeps
// no photo decoded, neither before the first engine comes nor after one went
// away while photos were decoded ahead for it; the tasks are embedded once an
// engine is there.
// The test holds the slot's lock through a std::unique_lock, which the lock
// analysis does not follow.
void drop_engine(EngineSlot& slot) NO_THREAD_SAFETY_ANALYSIS { slot.engine.reset(); }

TEST(AiQueueLookahead, HoldsNoInputWhileNoEngineIsLoaded) {
  for (const bool engine_goes : {false, true}) {
    SCOPED_TRACE(engine_goes ? "the engine went away" : "no engine yet");
    AIWorld w;
    std::mutex m;
    std::vector<std::size_t> held;  // at each look that found no engine
    ConsumerTiming t = timing(8);
    t.on_no_engine = [&](std::size_t n) {
      std::lock_guard<std::mutex> g(m);
      held.push_back(n);
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i) + ".png";
      ids.push_back(w.add_file(n));
      test::write_solid_png(w.photo_path(n), 64, 48, 200, 30, 30);
      ASSERT_EQ(w.state->ai_tx.try_send({w.photo_path(n).string(), std::nullopt, ids.back(), 0, false}),
                runtime::TrySend::Ok);
    }
    // Held by a user of the engine, the slot looks loaded: the consumer
    // decodes ahead, then the engine goes.
    std::unique_lock<runtime::AsyncMutex> busy(w.state->engine->lock, std::defer_lock);
    if (engine_goes) {
      w.load_engine();
      busy.lock();
    }
    auto ready = std::make_shared<std::atomic<bool>>(true);
    std::thread c([&] {
      run_consumer(std::move(w.rx), w.state->db, w.state->engine, w.state->tag_cache, ready,
                   w.state->ai_control, nullptr, t);
    });
    if (engine_goes) {
      ASSERT_TRUE(test::wait_until([&] { return w.state->ai_tx.len() == 4; }, "the consumer to take 0.png"));
      drop_engine(*w.state->engine);
      busy.unlock();
    }
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::lock_guard<std::mutex> g(m);
          return held.size() >= 3;
        },
        "the consumer to look for an engine"));
    {
      std::lock_guard<std::mutex> g(m);
      for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], 0u) << "look " << i;
    }
    w.load_engine();
    EXPECT_TRUE(test::wait_until(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return state_of(w, id) == 3; }); },
        "the queued photos to be embedded"));
    w.state->ai_tx = AISender();
    c.join();
  }
}

}  // namespace
}  // namespace kavo::ai
