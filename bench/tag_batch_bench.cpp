// How long the batch tag edits hold the store at 10,000 photos: while one
// runs, a probe thread reads a setting over and over (one short store call,
// what every other command waits behind); the probe's slowest wait is the
// longest hold, beside the probe's own idle wait (the anchor) and the edit's
// whole time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 10000;

struct Library {
  test::TempDir dir;
  std::shared_ptr<store::Db> db;
  std::vector<int64_t> ids;
};

Library& library() {
  static Library* lib = [] {
    auto* l = new Library;
    l->db = *store::Db::open(l->dir.path() / "db.sqlite");
    const int64_t folder = *l->db->add_folder("/photos");
    std::vector<store::FileUpsert> rows;
    for (int i = 0; i < kFiles; ++i) {
      std::string k = "/photos/img_" + std::to_string(i) + ".jpg";
      rows.push_back({k, k, "img_" + std::to_string(i) + ".jpg", 1000 + i, 1600000000 + i});
    }
    l->ids = l->db->upsert_files(folder, rows).ids;
    return l;
  }();
  return *lib;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The probe's slowest wait while `edit` runs.
template <class Edit>
Clock::duration longest_wait_during(store::Db& db, Edit&& edit, Clock::duration& whole) {
  std::atomic<bool> done{false};
  Clock::duration worst{};
  std::thread probe([&] {
    while (!done.load()) {
      const auto t0 = Clock::now();
      (void)db.get_setting("probe");
      worst = std::max(worst, Clock::now() - t0);
    }
  });
  const auto t0 = Clock::now();
  edit();
  whole = Clock::now() - t0;
  done = true;
  probe.join();
  return worst;
}

void report(benchmark::State& state, const char* what, Clock::duration hold, Clock::duration whole) {
  store::Db& db = *library().db;
  Clock::duration idle{};
  for (int i = 0; i < 1000; ++i) {
    const auto t0 = Clock::now();
    (void)db.get_setting("probe");
    idle = std::max(idle, Clock::now() - t0);
  }
  state.counters["hold_ms"] = ms(hold);
  state.counters["idle_probe_ms"] = ms(idle);
  state.counters["edit_ms"] = ms(whole);
  std::fprintf(stderr, "%s/%d: hold %.1f ms, idle probe %.3f ms, edit %.0f ms\n", what, static_cast<int>(state.range(0)), ms(hold),
               ms(idle), ms(whole));
}

// add_tags_to_files with `names` distinct names on every photo, then the
// links taken off again (untimed) for the next round.
void BM_AddTagsToAll(benchmark::State& state) {
  Library& lib = library();
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) names.push_back("name" + std::to_string(i));
  for (auto _ : state) {
    Clock::duration whole{};
    const auto hold = longest_wait_during(*lib.db, [&] {
      if (!lib.db->add_manual_tags_batch(lib.ids, names)) state.SkipWithError("add failed");
    }, whole);
    report(state, "add", hold, whole);
    state.PauseTiming();
    (void)lib.db->clear_all_tags_on_files(lib.ids, true);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddTagsToAll)->Arg(1)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// clear_tags_from_files on every photo, each carrying `names` tags and a
// colour label (put on untimed).
void BM_ClearTagsFromAll(benchmark::State& state) {
  Library& lib = library();
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) names.push_back("name" + std::to_string(i));
  for (auto _ : state) {
    state.PauseTiming();
    (void)lib.db->add_manual_tags_batch(lib.ids, names);
    (void)lib.db->toggle_color_tag(lib.ids, "red");
    state.ResumeTiming();
    Clock::duration whole{};
    const auto hold = longest_wait_during(*lib.db, [&] {
      if (!lib.db->clear_all_tags_on_files(lib.ids, false)) state.SkipWithError("clear failed");
    }, whole);
    report(state, "clear", hold, whole);
  }
}
BENCHMARK(BM_ClearTagsFromAll)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kavo

BENCHMARK_MAIN();
