// Ingest figures: folder scans beside their floors (the same rows upserted
// in one transaction; a walk that stats every file), thumbnail generation
// against libvips' own thumbnailer, duplicate finding over a warm cache and
// the folder tree.
//
//   build/ingest_bench                       everything
//   build/ingest_bench --benchmark_filter=Thumb
//   build/ingest_bench --benchmark_filter=Scan   first scan and rescan, CPU
//                                                ratios to their floors
//
// Data sets are made once per run under $TMPDIR and removed at exit.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/db.h"
#include "base/json.h"
#include "app/app_state.h"
#include "app/commands/commands.h"
#include "ingest/duplicates.h"
#include "base/sha256.h"
#include "ingest/scanner.h"
#include "ingest/fingerprint.h"
#include "ingest/exif.h"
#include "support/temp_dir.h"
#include "upsert_floor.h"
#include "media/image_decode.h"
#include "media/thumbnail.h"
#include "runtime/memory.h"
#include "runtime/background.h"
#include "app/app_handle.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

test::TempDir& scratch() {
  static test::TempDir* d = new test::TempDir;
  return *d;
}

// A tree of `dirs_a` x `dirs_b` directories with `per_dir` tiny .jpg files each.
fs::path make_tree(const std::string& name, int dirs_a, int dirs_b, int per_dir) {
  fs::path root = scratch().path() / name;
  if (fs::exists(root)) return root;
  for (int a = 0; a < dirs_a; ++a)
    for (int b = 0; b < dirs_b; ++b) {
      fs::path d = root / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
      fs::create_directories(d);
      for (int f = 0; f < per_dir; ++f) std::ofstream(d / ("f" + std::to_string(f) + ".jpg")) << "x";
    }
  return root;
}

struct Library {
  std::shared_ptr<store::Db> db;
  std::int64_t folder = 0;
  fs::path root;
  bool scanned = false;
};

fs::path tree_of(int files) {
  return files == 100000 ? make_tree("t100k", 10, 100, 100) : make_tree("t10k", 10, 10, 100);
}

// A fresh, empty library with the folder of `root` added.
Library fresh_library(const fs::path& root, const fs::path& dbdir) {
  Library lib;
  lib.root = root;
  lib.db = *store::Db::open(dbdir / "db.sqlite");
  lib.folder = *lib.db->add_folder(root.string());
  return lib;
}

Library& library(int files) {
  static std::map<int, Library> libs;
  auto it = libs.find(files);
  if (it != libs.end()) return it->second;
  Library lib = fresh_library(tree_of(files), scratch().path() / ("db" + std::to_string(files)));
  return libs.emplace(files, std::move(lib)).first->second;
}

// Process CPU (user + system) and wall seconds spent in `fn`.
struct Spent {
  double cpu = 0, wall = 0;
};
double process_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}
template <class F>
Spent spend(F&& fn) {
  const double c0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return {process_cpu_seconds() - c0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

// Median, lowest and highest of the rounds into counters named `name`.
void report_rounds(benchmark::State& state, const std::string& name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  state.counters[name] = median;
  state.counters[name + "_lo"] = v.front();
  state.counters[name + "_hi"] = v.back();
}

// The floor of an unchanged rescan: a walk of the tree that stats every file
// (by directory handle, following links) and enters every directory.
std::size_t walk_and_stat(const std::string& dir, std::vector<store::FileUpsert>* rows = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t files = 0;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (e->d_type == DT_DIR) {
      subdirs.push_back(dir + "/" + e->d_name);
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    ++files;
    if (rows) {
      std::string p = dir + "/" + e->d_name;
      rows->push_back({p, p, e->d_name, std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec)});
    }
  }
  ::closedir(d);
  for (const auto& s : subdirs) files += walk_and_stat(s, rows);
  return files;
}

// Runs each of `parts` once, beginning with the one `round` picks and going
// round, so that over the rounds each takes every place in the order.
void in_rotation(int round, std::initializer_list<std::function<void()>> parts) {
  const int n = int(parts.size());
  for (int k = 0; k < n; ++k) parts.begin()[(round + k) % n]();
}

// The rounds' parts that several benchmarks share, each with its check.
// A first scan of `root` into a fresh library of its own.
Spent first_scan(benchmark::State& state, const fs::path& root, int files) {
  test::TempDir dir;
  Library lib = fresh_library(root, dir.path());
  return spend([&] {
    auto r = ingest::scan_folder(*lib.db, lib.folder, root.string());
    if (!r.ok() || r->changed != std::uint64_t(files)) state.SkipWithError("first scan wrote a wrong count");
  });
}

// The same rows upserted into a fresh library at the floor.
Spent upsert_at_floor(benchmark::State& state, const fs::path& root, const std::vector<store::FileUpsert>& rows) {
  test::TempDir dir;
  Library lib = fresh_library(root, dir.path());
  return spend([&] {
    if (!bench::upsert_floor(dir.path() / "db.sqlite", lib.folder, rows)) state.SkipWithError("floor failed");
  });
}

// The walk that stats every file of `root`.
Spent walk(benchmark::State& state, const fs::path& root, int files) {
  return spend([&] {
    if (walk_and_stat(root.string()) != std::size_t(files)) state.SkipWithError("walk miscounted");
  });
}

// A rescan of `lib` that must find nothing changed (the anchor of rescans).
Spent unchanged_rescan(benchmark::State& state, Library& lib) {
  return spend([&] {
    auto r = ingest::scan_folder(*lib.db, lib.folder, lib.root.string());
    if (!r.ok() || r->changed != 0) state.SkipWithError("rescan found changes");
  });
}

// Each round scans a fresh library, upserts the same rows into another fresh
// one at the floor and walks the tree statting every file, rotating which
// goes first. A first scan cannot go below the floor plus the walk: the
// ratio to that sum is what the scan spends beyond both.
void BM_FirstScan(benchmark::State& state) {
  const int files = int(state.range(0));
  const fs::path root = tree_of(files);
  std::vector<store::FileUpsert> rows;
  walk_and_stat(root.string(), &rows);
  std::vector<double> scan_cpu, floor_cpu, walk_cpu, ratio, ratio_sum, scan_wall, floor_wall;
  int round = 0;
  for (auto _ : state) {
    Spent scan, floor, walked;
    in_rotation(round, {[&] { scan = first_scan(state, root, files); },
                        [&] { floor = upsert_at_floor(state, root, rows); },
                        [&] { walked = walk(state, root, files); }});
    ++round;
    scan_cpu.push_back(scan.cpu * 1e3);
    floor_cpu.push_back(floor.cpu * 1e3);
    walk_cpu.push_back(walked.cpu * 1e3);
    scan_wall.push_back(scan.wall * 1e3);
    floor_wall.push_back(floor.wall * 1e3);
    ratio.push_back(scan.cpu / floor.cpu);
    ratio_sum.push_back(scan.cpu / (floor.cpu + walked.cpu));
  }
  report_rounds(state, "scan_cpu_ms", scan_cpu);
  report_rounds(state, "floor_cpu_ms", floor_cpu);
  report_rounds(state, "walk_cpu_ms", walk_cpu);
  report_rounds(state, "cpu_ratio", ratio);
  report_rounds(state, "cpu_ratio_to_floor_and_walk", ratio_sum);
  report_rounds(state, "scan_wall_ms", scan_wall);
  report_rounds(state, "floor_wall_ms", floor_wall);
}
BENCHMARK(BM_FirstScan)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shell as add_folder needs it: events go nowhere.
class QuietApp : public app::AppHandle {
 public:
  void emit(const std::string&, const Json&) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> app_cache_dir() override { return std::nullopt; }
  Status build_main_window(const std::string&) override { return {}; }
  std::optional<std::string> gl_renderer() override { return std::nullopt; }
  [[noreturn]] void restart() override { std::abort(); }
};

// A fresh application state over an empty library in `dir`, with an AI
// queue of the program's capacity that nobody drains.
std::shared_ptr<app::AppState> fresh_state(const fs::path& dir, ai::AIReceiver& rx) {
  auto st = std::make_shared<app::AppState>();
  st->db = *store::Db::open(dir / "db.sqlite");
  st->data_dir = dir;
  auto [tx, r] = runtime::channel<ai::AITask>(ai::kAiQueueCapacity);
  st->ai_tx = tx;
  rx = std::move(r);
  st->ai_control = std::make_shared<ai::AIControl>();
  st->engine = std::make_shared<ai::EngineSlot>();
  st->watcher = std::make_shared<ingest::WatcherSlot>();
  st->reject_running = std::make_shared<std::atomic<bool>>(false);
  return st;
}

// The first scan through the command, until add_folder answers (the scan,
// the AI queueing, the start of the prewarm and back-fill, the watcher),
// beside the in-process scan of the same tree into a fresh library, the
// upsert floor and the walk, the order rotating by round. The background
// work add_folder starts is waited for outside the timings. Wall times: the
// command's answer is what the page waits for.
//   build/ingest_bench --benchmark_filter=AddFolder
void BM_AddFolder(benchmark::State& state) {
  const int files = int(state.range(0));
  const fs::path root = tree_of(files);
  std::vector<store::FileUpsert> rows;
  walk_and_stat(root.string(), &rows);
  QuietApp quiet;
  std::vector<double> add_wall, add_cpu, scan_wall, floor_wall, walk_wall, to_scan, to_floor_walk, queued;
  int round = 0;
  for (auto _ : state) {
    Spent add, scan, floor, walked;
    in_rotation(round, {[&] {
                          test::TempDir dir;
                          ai::AIReceiver rx;
                          auto st = fresh_state(dir.path(), rx);
                          add = spend([&] {
                            auto r = app::add_folder(st, quiet, root.string());
                            if (!r.ok()) state.SkipWithError("add_folder failed");
                          });
                          queued.push_back(double(rx.len()));
                          {
                            base::MutexLock g(st->watcher->lock);
                            st->watcher->watcher.reset();
                          }
                          if (!runtime::wait_background_idle(std::chrono::minutes(10)))
                            state.SkipWithError("background never idle");
                        },
                        [&] { scan = first_scan(state, root, files); },
                        [&] { floor = upsert_at_floor(state, root, rows); },
                        [&] { walked = walk(state, root, files); }});
    ++round;
    add_wall.push_back(add.wall * 1e3);
    add_cpu.push_back(add.cpu * 1e3);
    scan_wall.push_back(scan.wall * 1e3);
    floor_wall.push_back(floor.wall * 1e3);
    walk_wall.push_back(walked.wall * 1e3);
    to_scan.push_back(add.wall / scan.wall);
    to_floor_walk.push_back(add.wall / (floor.wall + walked.wall));
  }
  report_rounds(state, "add_folder_wall_ms", add_wall);
  report_rounds(state, "add_folder_cpu_ms", add_cpu);
  report_rounds(state, "scan_wall_ms", scan_wall);
  report_rounds(state, "floor_wall_ms", floor_wall);
  report_rounds(state, "walk_wall_ms", walk_wall);
  report_rounds(state, "ratio_to_scan", to_scan);
  report_rounds(state, "ratio_to_floor_and_walk", to_floor_walk);
  report_rounds(state, "tasks_queued", queued);
}
BENCHMARK(BM_AddFolder)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each round rescans the unchanged library and walks the tree at the floor,
// alternating which goes first.
void BM_UnchangedRescan(benchmark::State& state) {
  const int files = int(state.range(0));
  Library& lib = library(files);
  if (!lib.scanned) {
    (void)ingest::scan_folder(*lib.db, lib.folder, lib.root.string());
    lib.scanned = true;
  }
  std::vector<double> scan_cpu, walk_cpu, ratio, scan_wall, walk_wall;
  int round = 0;
  for (auto _ : state) {
    Spent scan, walked;
    in_rotation(round, {[&] { scan = unchanged_rescan(state, lib); },
                        [&] { walked = walk(state, lib.root, files); }});
    ++round;
    scan_cpu.push_back(scan.cpu * 1e3);
    walk_cpu.push_back(walked.cpu * 1e3);
    scan_wall.push_back(scan.wall * 1e3);
    walk_wall.push_back(walked.wall * 1e3);
    ratio.push_back(scan.cpu / walked.cpu);
  }
  report_rounds(state, "scan_cpu_ms", scan_cpu);
  report_rounds(state, "walk_cpu_ms", walk_cpu);
  report_rounds(state, "cpu_ratio", ratio);
  report_rounds(state, "scan_wall_ms", scan_wall);
  report_rounds(state, "walk_wall_ms", walk_wall);
}
BENCHMARK(BM_UnchangedRescan)->Arg(10000)->Arg(100000)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each round renames a directory of 5,000 photos inside the library folder
// and rescans, beside an unchanged rescan of the same library (the anchor).
// `kept` is the share of rows that kept their id through the rename.
void BM_RenameFolder(benchmark::State& state) {
  constexpr int kFiles = 5000;
  test::TempDir dir;
  const fs::path root = dir.path() / "lib";
  fs::create_directories(root / "a");
  for (int f = 0; f < kFiles; ++f) std::ofstream(root / "a" / ("f" + std::to_string(f) + ".jpg")) << "x";
  Library lib = fresh_library(root, dir.path());
  (void)ingest::scan_folder(*lib.db, lib.folder, root.string());
  auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : *lib.db->get_photos(lib.folder)) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<double> scan_cpu, anchor_cpu, ratio, scan_wall, kept;
  int round = 0;
  for (auto _ : state) {
    const auto before = ids();
    fs::rename(root / (round % 2 ? "b" : "a"), root / (round % 2 ? "a" : "b"));
    Spent scan = spend([&] {
      auto r = ingest::scan_folder(*lib.db, lib.folder, root.string());
      if (!r.ok() || r->changed + r->deleted + r->moved == 0) state.SkipWithError("rename went unseen");
    });
    Spent anchor = unchanged_rescan(state, lib);
    const auto after = ids();
    std::vector<std::int64_t> same;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(same));
    ++round;
    scan_cpu.push_back(scan.cpu * 1e3);
    anchor_cpu.push_back(anchor.cpu * 1e3);
    scan_wall.push_back(scan.wall * 1e3);
    ratio.push_back(scan.cpu / anchor.cpu);
    kept.push_back(double(same.size()) / kFiles);
  }
  report_rounds(state, "rename_scan_cpu_ms", scan_cpu);
  report_rounds(state, "anchor_rescan_cpu_ms", anchor_cpu);
  report_rounds(state, "cpu_ratio", ratio);
  report_rounds(state, "rename_scan_wall_ms", scan_wall);
  report_rounds(state, "kept", kept);
}
BENCHMARK(BM_RenameFolder)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each round renames a numbered sequence of 1,000 photos one step along (all
// up, then all down: every name but one taken by its neighbour's file) and
// rescans, beside an unchanged rescan (the anchor). The rows carry
// fingerprints, as the EXIF back-fill leaves them, so each decision reads
// the file. `kept` is the share of rows whose content is still the one they
// had (their marks stayed on their photo).
void BM_Renumber(benchmark::State& state) {
  constexpr int kFiles = 1000;
  test::TempDir dir;
  const fs::path root = dir.path() / "lib";
  fs::create_directories(root);
  auto name = [&](int i) { return root / ("r" + std::to_string(10000 + i) + ".jpg"); };
  for (int f = 0; f < kFiles; ++f) std::ofstream(name(f)) << "photo " << f << std::string(2000, char('a' + f % 26));
  Library lib = fresh_library(root, dir.path());
  (void)ingest::scan_folder(*lib.db, lib.folder, root.string());
  std::vector<store::RowFingerprint> prints;
  for (const auto& r : *lib.db->get_photos(lib.folder))
    if (auto fp = ingest::fingerprint_file(r.path)) prints.push_back({r.id, fp->size, fp->mtime, fp->text});
  (void)lib.db->set_fingerprints(prints);
  auto contents = [&] {
    std::map<std::int64_t, std::string> out;
    for (const auto& r : *lib.db->get_photos(lib.folder)) out[r.id] = *base::sha256_hex(r.path);
    return out;
  };
  std::vector<double> scan_cpu, anchor_cpu, ratio, scan_wall, kept;
  int round = 0;
  for (auto _ : state) {
    const auto before = contents();
    // Up from 0..999 to 1..1000, then back down.
    if (round % 2 == 0)
      for (int i = kFiles - 1; i >= 0; --i) fs::rename(name(i), name(i + 1));
    else
      for (int i = 1; i <= kFiles; ++i) fs::rename(name(i), name(i - 1));
    Spent scan = spend([&] {
      auto r = ingest::scan_folder(*lib.db, lib.folder, root.string());
      if (!r.ok() || r->moved == 0) state.SkipWithError("renumbering went unseen");
    });
    Spent anchor = unchanged_rescan(state, lib);
    const auto after = contents();
    int same = 0;
    for (const auto& [id, c] : after) same += before.count(id) && before.at(id) == c;
    ++round;
    scan_cpu.push_back(scan.cpu * 1e3);
    anchor_cpu.push_back(anchor.cpu * 1e3);
    scan_wall.push_back(scan.wall * 1e3);
    ratio.push_back(scan.cpu / anchor.cpu);
    kept.push_back(double(same) / kFiles);
  }
  report_rounds(state, "renumber_scan_cpu_ms", scan_cpu);
  report_rounds(state, "anchor_rescan_cpu_ms", anchor_cpu);
  report_rounds(state, "cpu_ratio", ratio);
  report_rounds(state, "renumber_scan_wall_ms", scan_wall);
  report_rounds(state, "kept", kept);
}
BENCHMARK(BM_Renumber)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderTree(benchmark::State& state) {
  Library& lib = library(100000);
  if (!lib.scanned) {
    (void)ingest::scan_folder(*lib.db, lib.folder, lib.root.string());
    lib.scanned = true;
  }
  auto st = std::make_shared<app::AppState>();
  st->db = lib.db;
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto r = app::get_folder_tree(st);
    if (!r.ok() || (*r)[0]["count"] != 100000) state.SkipWithError("wrong tree");
    nodes = (*r)[0]["children"].size();
  }
  state.counters["top_dirs"] = double(nodes);
}
BENCHMARK(BM_FolderTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- thumbnails ----

constexpr int kPhotos = 8;

const std::vector<std::string>& photos() {
  static std::vector<std::string> files = [] {
    media::ensure_vips();
    std::vector<std::string> out;
    fs::path dir = scratch().path() / "photos";
    fs::create_directories(dir);
    for (int i = 0; i < kPhotos; ++i) {
      // Smooth gradients with noise on top, a little like a photo.
      VipsImage *noise = nullptr, *grad = nullptr, *sum = nullptr, *cast = nullptr, *rgb = nullptr;
      vips_gaussnoise(&noise, 6000, 4000, "sigma", 18.0, "mean", 0.0, nullptr);
      vips_xyz(&grad, 6000, 4000, nullptr);
      VipsImage* x = nullptr;
      vips_extract_band(grad, &x, 0, nullptr);
      VipsImage* xs = nullptr;
      vips_linear1(x, &xs, 200.0 / 6000.0, 20.0 + i, nullptr);
      vips_add(xs, noise, &sum, nullptr);
      vips_cast(sum, &cast, VIPS_FORMAT_UCHAR, nullptr);
      VipsImage* bands[3] = {cast, cast, cast};
      vips_bandjoin(bands, &rgb, 3, nullptr);
      std::string p = (dir / ("p" + std::to_string(i) + ".jpg")).string();
      vips_jpegsave(rgb, p.c_str(), "Q", 90, nullptr);
      for (VipsImage* im : {noise, grad, x, xs, sum, cast, rgb}) g_object_unref(im);
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

fs::path out_dir(int thread) {
  fs::path d = scratch().path() / ("out" + std::to_string(thread));
  fs::create_directories(d);
  return d;
}

long peak_rss_mb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// One miss of get_thumbnail: metadata, name, generation.
bool ours(const std::string& src, const fs::path& dir, std::size_t n) {
  auto mt = media::file_stamp(src);
  mt->mtime_sec += std::int64_t(n);
  fs::path thumb = media::thumbnail_path(dir, src, *mt);
  bool ok = media::generate_thumbnail(src, thumb).ok();
  fs::remove(thumb);
  return ok;
}

// libvips' own thumbnailer to the same size, quality and metadata policy.
bool theirs(const std::string& src, const fs::path& dir, std::size_t n) {
  std::string out = (dir / ("t" + std::to_string(n) + ".jpg")).string();
  VipsImage* t = nullptr;
  bool ok = !vips_thumbnail(src.c_str(), &t, 360, "height", 360, "no_rotate", TRUE, nullptr) &&
            !vips_jpegsave(t, out.c_str(), "Q", 75, "strip", TRUE, nullptr);
  if (t) g_object_unref(t);
  fs::remove(out);
  return ok;
}

// Each iteration makes one thumbnail each way, alternating which goes first,
// so both see the same machine at every thread count.
void BM_Thumb_SideBySide(benchmark::State& state) {
  const auto& files = photos();
  fs::path dir = out_dir(state.thread_index());
  std::size_t i = std::size_t(state.thread_index());
  double t_ours = 0, t_vips = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const std::string& src = files[i % files.size()];
    for (int k = 0; k < 2; ++k) {
      bool first_ours = ((i + std::size_t(k)) % 2) == 0;
      auto t0 = clock::now();
      bool ok = first_ours ? ours(src, dir, i) : theirs(src, dir, i);
      double dt = std::chrono::duration<double>(clock::now() - t0).count();
      (first_ours ? t_ours : t_vips) += dt;
      if (!ok) state.SkipWithError("thumbnail failed");
    }
    ++i;
  }
  double n = double(state.iterations());
  // Summed over threads: images per second of each, at this concurrency.
  state.counters["ours_per_s"] = n / t_ours;
  state.counters["vips_per_s"] = n / t_vips;
  state.counters["ratio"] = benchmark::Counter(t_vips / t_ours, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["peak_rss_MB"] = double(peak_rss_mb());
}

int all_threads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

BENCHMARK(BM_Thumb_SideBySide)
    ->Threads(1)
    ->Threads(2)
    ->Threads(all_threads())
    ->MinTime(6.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);


// One thumbnailer alone (vips:0 ours, vips:1 libvips'), for its CPU: the
// process's CPU time per image, since libvips decodes and encodes on threads
// of its own, which a thread's clock misses. The start and stop barriers of
// the benchmark loop bracket every thread's work, so thread 0's two readings
// cover all of it. Run with repetitions and random interleaving so the two
// alternate on the same machine:
//   build/ingest_bench --benchmark_filter=Thumb_Alone --benchmark_repetitions=5
//                      --benchmark_enable_random_interleaving=true
void BM_Thumb_Alone(benchmark::State& state) {
  const auto& files = photos();
  const bool vips = state.range(0) == 1;
  fs::path dir = out_dir(state.thread_index());
  std::size_t i = std::size_t(state.thread_index());
  const double cpu0 = state.thread_index() == 0 ? process_cpu_seconds() : 0;
  for (auto _ : state) {
    const std::string& src = files[i % files.size()];
    if (!(vips ? theirs(src, dir, i) : ours(src, dir, i))) state.SkipWithError("thumbnail failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    state.counters["cpu_ms_per_image"] =
        (process_cpu_seconds() - cpu0) * 1e3 / double(state.iterations() * std::uint64_t(state.threads()));
}

double stat_min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double stat_max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_Thumb_Alone)
    ->ArgName("vips")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(all_threads())
    ->MinTime(3.0)
    ->UseRealTime()
    ->ComputeStatistics("min", stat_min)
    ->ComputeStatistics("max", stat_max)
    ->Unit(benchmark::kMillisecond);

// ---- thumbnails through the host ----

// The test host (build/kavo-test-host, beside this binary, or $KAVO_TEST_HOST)
// on a data directory of its own: get_thumbnail as the page calls it, over
// loopback HTTP, through the dispatcher and the runtime's blocking pool.
struct Host {
  FILE* out = nullptr;
  int pid = 0;
  int port = 0;
};

Host& host() {
  static Host* h = [] {
    auto* h = new Host;
    const char* env = std::getenv("KAVO_TEST_HOST");
    const fs::path bin = env ? fs::path(env) : fs::read_symlink("/proc/self/exe").parent_path() / "kavo-test-host";
    const fs::path root = scratch().path() / "host";
    for (const char* d : {"home", "data", "cache"}) fs::create_directories(root / d);
    const std::string cmd = "echo $$; exec env HOME='" + (root / "home").string() + "' XDG_DATA_HOME='" +
                            (root / "data").string() + "' XDG_CACHE_HOME='" + (root / "cache").string() + "' '" +
                            bin.string() + "' --port 0 2>/dev/null";
    h->out = ::popen(cmd.c_str(), "r");
    char line[256];
    while (h->out && std::fgets(line, sizeof line, h->out)) {
      if (!h->pid) h->pid = std::atoi(line);
      if (const char* at = std::strstr(line, "127.0.0.1:")) {
        h->port = std::atoi(at + 10);
        break;
      }
    }
    std::atexit([] {
      Host& x = host();
      if (x.port) httplib::Client("127.0.0.1", x.port).Post("/quit", "", "application/json");
      if (x.out) ::pclose(x.out);
    });
    return h;
  }();
  return *h;
}

// utime + stime of the host process.
double host_cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && rest >> field; ++i)
    if (i >= 11) ticks += std::stod(field);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// get_thumbnail through the host, each call a miss (the answer's file is
// removed after it). Its anchor is BM_Thumb_Alone/vips:1 at the same thread
// count, in the same run:
//   build/ingest_bench --benchmark_filter='Thumb_(Alone/vips:1|Host)' --benchmark_repetitions=5
//                      --benchmark_enable_random_interleaving=true
void BM_Thumb_Host(benchmark::State& state) {
  const auto& files = photos();
  Host& h = host();
  if (!h.port) {
    state.SkipWithError("the test host did not start");
    return;
  }
  httplib::Client client("127.0.0.1", h.port);
  client.set_read_timeout(120);
  std::size_t i = std::size_t(state.thread_index());
  const double cpu0 = state.thread_index() == 0 ? host_cpu_seconds(h.pid) : 0;
  for (auto _ : state) {
    const std::string body = Json{{"path", files[i % files.size()]}}.dump();
    auto res = client.Post("/invoke/get_thumbnail", body, "application/json");
    std::string thumb;
    if (res && res->status == 200) thumb = Json::parse(res->body).get<std::string>();
    if (thumb.empty()) {
      state.SkipWithError("get_thumbnail failed");
      break;
    }
    fs::remove(thumb);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    state.counters["cpu_ms_per_image"] =
        (host_cpu_seconds(h.pid) - cpu0) * 1e3 / double(state.iterations() * std::uint64_t(state.threads()));
}

BENCHMARK(BM_Thumb_Host)
    ->Threads(1)
    ->Threads(all_threads())
    ->MinTime(3.0)
    ->UseRealTime()
    ->ComputeStatistics("min", stat_min)
    ->ComputeStatistics("max", stat_max)
    ->Unit(benchmark::kMillisecond);

// ---- duplicates ----

// User and system CPU of the whole process so far.
double process_cpu_ms() { return process_cpu_seconds() * 1e3; }

// The finder's work without a digest cache, the anchor of the two calls:
// the library read, then a stat and a digest of every thumbnail, grouped.
std::size_t digest_every_thumbnail(store::Db& db, const fs::path& data) {
  auto all = db.get_all_files_full();
  if (!all.ok()) return 0;
  fs::path dir = media::thumbnail_dir(data);
  std::unordered_map<std::string, std::size_t> count;
  for (const auto& rec : *all) {
    auto source = media::file_stamp(rec.path);
    if (!source.ok()) continue;
    fs::path thumb = media::thumbnail_path(dir, rec.path, *source);
    struct stat st;
    if (::stat(thumb.c_str(), &st) != 0) continue;
    if (auto d = base::sha256_hex(thumb); d.ok()) ++count[*d];
  }
  return std::size_t(std::count_if(count.begin(), count.end(), [](const auto& c) { return c.second >= 2; }));
}

// 10,000 photos with cached thumbnails. Arg 0, the first call: the digest
// cache is emptied before each call (outside the timing), so every thumbnail
// is read and digested. Arg 1, a repeat call over the unchanged library: the
// kept digests answer. Arg 2, the anchor: every thumbnail digested and none
// kept, as each call did before the cache. Arg 3, the repeat call through the
// command, with the JSON answer of all 10,000 records.
void BM_FindDuplicates(benchmark::State& state) {
  static fs::path data = scratch().path() / "dupdata";
  static std::shared_ptr<store::Db> db = [] {
    auto d = *store::Db::open(data / "db.sqlite");
    // Real files: thumbnail names follow each file's size and time.
    const fs::path photos = scratch().path() / "dupphotos";
    fs::create_directories(photos);
    auto folder = *d->add_folder(photos.string());
    // A few distinct thumbnails, each cached under many photos' names.
    std::vector<std::string> bodies;
    for (int k = 0; k < 50; ++k) {
      fs::path src = scratch().path() / ("dsrc" + std::to_string(k) + ".png");
      std::vector<std::uint8_t> px(480 * 320 * 3);
      for (std::size_t j = 0; j < px.size(); ++j) px[j] = std::uint8_t((j * 7 + k * 131 + (j / 480) * k) & 255);
      media::Pixels p = media::Pixels::allocate(480, 320, 3);
      std::memcpy(p.data.get(), px.data(), px.size());
      fs::path tmp = scratch().path() / ("dthumb" + std::to_string(k) + ".jpg");
      (void)media::write_jpeg(media::resample(p, 360, 240, media::Filter::Area), tmp.string(), 75);
      std::ifstream f(tmp, std::ios::binary);
      bodies.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    fs::path dir = media::thumbnail_dir(data);
    fs::create_directories(dir);
    for (int n = 0; n < 10000; ++n) {
      std::string p = (photos / ("img" + std::to_string(n) + ".jpg")).string();
      std::ofstream(p, std::ios::binary) << 'x';
      (void)d->upsert_files(folder, {{p, p, "img.jpg", 1, 1700000000 + n}});
      std::ofstream(media::thumbnail_path(dir, p, *media::file_stamp(p)), std::ios::binary)
          << bodies[std::size_t(n % 50)];
    }
    return d;
  }();
  const int64_t call = state.range(0);
  if (call == 1 || call == 3) (void)ingest::find_duplicates(*db, data, std::nullopt);  // fills the cache
  auto st = std::make_shared<app::AppState>();
  st->db = db;
  st->data_dir = data;
  std::size_t groups = 0;
  double cpu_ms = 0;  // the process's, blocking pool included
  for (auto _ : state) {
    if (call == 0) {
      state.PauseTiming();
      std::vector<std::string> all;
      auto kept = db->get_thumb_digests();
      if (kept.ok())
        for (const auto& [path, d] : *kept) all.push_back(path);
      (void)db->update_thumb_digests({}, all);
      state.ResumeTiming();
    }
    const double before = process_cpu_ms();
    if (call == 2) {
      groups = digest_every_thumbnail(*db, data);
    } else if (call == 3) {
      auto r = app::find_duplicates(st, std::nullopt);
      if (!r.ok()) state.SkipWithError("find failed");
      groups = r->size();
    } else {
      auto r = ingest::find_duplicates(*db, data, std::nullopt);
      if (!r.ok()) state.SkipWithError("find failed");
      groups = r->size();
    }
    cpu_ms += process_cpu_ms() - before;
  }
  state.counters["groups"] = double(groups);
  state.counters["proc_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindDuplicates)->ArgName("call")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes a photo's fingerprint reads, beside those the EXIF pass (which
// takes it) and the thumbnail (which decodes the whole file) already read,
// per photo of the sample (8 JPEGs of 6000 x 4000), from /proc/self/io.
long long bytes_read_now() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}
void BM_FingerprintReads(benchmark::State& state) {
  const auto& files = photos();
  double exif = 0, print = 0, whole = 0;
  for (auto _ : state) {
    exif = print = whole = 0;
    for (const auto& p : files) {
      const long long a = bytes_read_now();
      benchmark::DoNotOptimize(ingest::read_lens_focal(p));
      const long long b = bytes_read_now();
      auto fp = ingest::fingerprint_file(p);
      const long long c = bytes_read_now();
      if (!fp) state.SkipWithError("no fingerprint");
      // Reading /proc/self/io is itself a read: its bytes are left out.
      const long long probe = bytes_read_now() - c;
      exif += double(b - a - probe);
      print += double(c - b - probe);
      whole += double(fs::file_size(p));
    }
  }
  const double n = double(files.size());
  state.counters["exif_kib_per_photo"] = exif / n / 1024;
  state.counters["fingerprint_kib_per_photo"] = print / n / 1024;
  state.counters["file_kib_per_photo"] = whole / n / 1024;
  state.counters["fingerprint_share_of_thumbnail_read"] = print / whole;
}
BENCHMARK(BM_FingerprintReads)->Iterations(3)->Unit(benchmark::kMillisecond);

// A library of `n` photos with cached thumbnails of about 10 KB (smooth
// gradients with a little noise, as a thumbnail of a photo compresses), 500
// distinct ones each cached under many photos' names; and the list of the
// thumbnails' paths, NUL-separated, for sha256sum.
struct DupLibrary {
  fs::path data;
  std::shared_ptr<store::Db> db;
  fs::path list;
  std::uint64_t thumb_bytes = 0;
};

DupLibrary& dup_library(int n) {
  static std::map<int, DupLibrary> libs;
  if (auto it = libs.find(n); it != libs.end()) return it->second;
  DupLibrary lib;
  const std::string tag = std::to_string(n);
  lib.data = scratch().path() / ("dupfirst" + tag);
  lib.db = *store::Db::open(lib.data / "db.sqlite");
  const fs::path photos = scratch().path() / ("dupfirstphotos" + tag);
  fs::create_directories(photos);
  const auto folder = *lib.db->add_folder(photos.string());
  std::vector<std::string> bodies;
  for (int k = 0; k < 500; ++k) {
    media::Pixels p = media::Pixels::allocate(360, 240, 3);
    std::uint32_t seed = std::uint32_t(k) * 2654435761u;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 360; ++x)
        for (int c = 0; c < 3; ++c) {
          seed = seed * 1664525u + 1013904223u;
          const int v = (x * (c + 1) + y * (k % 7 + 1)) / 3 + k + int(seed >> 29);
          p.data.get()[(std::size_t(y) * 360 + std::size_t(x)) * 3 + std::size_t(c)] = std::uint8_t(v & 255);
        }
    fs::path tmp = scratch().path() / ("dupfirstbody" + std::to_string(k) + ".jpg");
    (void)media::write_jpeg(p, tmp.string(), 75);
    std::ifstream f(tmp, std::ios::binary);
    bodies.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    fs::remove(tmp);
  }
  const fs::path dir = media::thumbnail_dir(lib.data);
  fs::create_directories(dir);
  lib.list = scratch().path() / ("dupfirstlist" + tag);
  std::ofstream list(lib.list, std::ios::binary);
  std::vector<store::FileUpsert> rows;
  for (int i = 0; i < n; ++i) {
    const std::string p = (photos / ("img" + std::to_string(i) + ".jpg")).string();
    std::ofstream(p, std::ios::binary) << 'x';
    rows.push_back({p, p, "img" + std::to_string(i) + ".jpg", 1, 1700000000 + i});
    if (rows.size() == 2000 || i + 1 == n) {
      (void)lib.db->upsert_files(folder, rows);
      rows.clear();
    }
    const fs::path thumb = media::thumbnail_path(dir, p, *media::file_stamp(p));
    const std::string& body = bodies[std::size_t(i % 500)];
    std::ofstream(thumb, std::ios::binary) << body;
    lib.thumb_bytes += body.size();
    list << thumb.string() << '\0';
  }
  return libs.emplace(n, std::move(lib)).first->second;
}

double children_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// find_duplicates' first call through the command (the digest cache emptied before it, outside
// the timing: every thumbnail read and digested) beside its anchor in the
// same round, `sha256sum` of the same thumbnail files (through xargs, a few
// processes for all of them), the order alternating by round; both over a
// warm page cache. Ratios of wall time and of CPU (the process's, the
// children's for sha256sum).
//   build/ingest_bench --benchmark_filter=FindDuplicatesFirstCall
void BM_FindDuplicatesFirstCall(benchmark::State& state) {
  const int n = int(state.range(0));
  DupLibrary& lib = dup_library(n);
  const std::string anchor = "xargs -0 sha256sum < '" + lib.list.string() + "' > /dev/null";
  if (std::system(anchor.c_str()) != 0) state.SkipWithError("sha256sum failed");  // warms the page cache
  // Through the command, as the page calls it: the pass on the runtime's
  // blocking pool (whose threads allocate from arenas of their own), its
  // groups as JSON.
  auto st = std::make_shared<app::AppState>();
  st->db = lib.db;
  st->data_dir = lib.data;
  std::vector<double> ours_wall, ours_cpu, sum_wall, sum_cpu, ratio_wall, ratio_cpu;
  std::size_t groups = 0;
  int round = 0;
  for (auto _ : state) {
    Spent ours, theirs;
    in_rotation(round, {[&] {
                          std::vector<std::string> all;
                          if (auto kept = lib.db->get_thumb_digests(); kept.ok())
                            for (const auto& [path, d] : *kept) all.push_back(path);
                          (void)lib.db->update_thumb_digests({}, all);
                          ours = spend([&] {
                            auto r = app::find_duplicates(st, std::nullopt);
                            if (!r.ok()) state.SkipWithError("find failed");
                            else groups = r->size();
                          });
                        },
                        [&] {
                          const double c0 = children_cpu_seconds();
                          theirs = spend([&] {
                            if (std::system(anchor.c_str()) != 0) state.SkipWithError("sha256sum failed");
                          });
                          theirs.cpu = children_cpu_seconds() - c0;
                        }});
    ++round;
    ours_wall.push_back(ours.wall * 1e3);
    ours_cpu.push_back(ours.cpu * 1e3);
    sum_wall.push_back(theirs.wall * 1e3);
    sum_cpu.push_back(theirs.cpu * 1e3);
    ratio_wall.push_back(ours.wall / theirs.wall);
    ratio_cpu.push_back(ours.cpu / theirs.cpu);
  }
  report_rounds(state, "first_call_wall_ms", ours_wall);
  report_rounds(state, "first_call_cpu_ms", ours_cpu);
  report_rounds(state, "sha256sum_wall_ms", sum_wall);
  report_rounds(state, "sha256sum_cpu_ms", sum_cpu);
  report_rounds(state, "wall_ratio", ratio_wall);
  report_rounds(state, "cpu_ratio", ratio_cpu);
  state.counters["groups"] = double(groups);
  state.counters["thumb_kb"] = double(lib.thumb_bytes) / 1024.0 / n;
}
BENCHMARK(BM_FindDuplicatesFirstCall)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up: fixed thresholds, so that a
  // block of 1 MiB or more is mapped (and zero-filled) afresh each time.
  runtime::configure_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &scratch();
  return 0;
}
