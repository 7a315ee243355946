// Photo embedding throughput and CPU per photo on 24-megapixel JPEGs, in one
// run: ONNX Runtime alone on decoded inputs (spinning on and off), the decode
// on one thread, and the product's AI queue consumer with its 100 ms pause
// and without; and the runtime's graph optimisation levels on that model.
//
// usage: embed_bench [levels] [throughput] [contention] [knobs]
//                                 (levels and throughput when none is named)
//   KAVO_BENCH_VISION_MODEL  the vision model, e.g. a ViT-B/16-shaped fp16
//                            graph made by vit_b16_onnx.py OUT.onnx fp16;
//                            without it the benchmark says so and skips.
//   KAVO_BENCH_PHOTOS        24-megapixel JPEGs to make (default 32)
//   KAVO_BENCH_TASKS_PER_FILE  tasks (and encoder runs) per photo (default 2)
//   KAVO_BENCH_ROUNDS        rounds of the throughput part (default 3)
//   KAVO_BENCH_RUNS          encoder runs a measurement of the contention part (default 24)
//   KAVO_BENCH_SECONDS       measuring time per level (default 8)
// The text model and tokenizer the engine also loads come from the AI tests'
// model generator (python3 with onnx). Photos are cached under the temp
// directory between runs.
#include <sys/resource.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/engine.h"
#include "ai/engine_slot.h"
#include "ai/ort.h"
#include "ai/queue_consumer.h"
#include "ai/support/ai_env.h"
#include "ai/tag_cache.h"
#include "base/event_sink.h"
#include "media/image_input.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/storage_key.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kavo;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Noise over colour gradients, different for every seed: JPEG entropy
// decoding costs about what it costs on a real photo of that size.
void make_jpeg(const fs::path& p, int w, int h, int seed) {
  VipsImage *noise = nullptr, *grad = nullptr, *sum = nullptr, *u8 = nullptr, *rgb = nullptr;
  VipsImage *gx = nullptr, *gy = nullptr, *a = nullptr, *b = nullptr;
  vips_gaussnoise(&noise, w, h, "mean", 100.0 + seed % 50, "sigma", 12.0, "seed", seed, nullptr);
  vips_xyz(&grad, w, h, nullptr);
  vips_extract_band(grad, &gx, 0, nullptr);
  vips_extract_band(grad, &gy, 1, nullptr);
  vips_linear1(gx, &a, 255.0 / w * ((seed % 3) + 1) / 3.0, seed % 40, nullptr);
  vips_linear1(gy, &b, 255.0 / h * ((seed % 5) + 1) / 5.0, seed % 60, nullptr);
  VipsImage* bands[3] = {seed % 2 ? noise : a, seed % 2 ? a : noise, b};
  vips_bandjoin(bands, &sum, 3, nullptr);
  vips_cast_uchar(sum, &u8, nullptr);
  vips_copy(u8, &rgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  const fs::path tmp = p.string() + ".part";
  if (vips_jpegsave(rgb, tmp.c_str(), "Q", 90, nullptr) != 0) {
    std::fprintf(stderr, "jpegsave: %s\n", vips_error_buffer());
    std::exit(1);
  }
  fs::rename(tmp, p);
  for (VipsImage* im : {noise, grad, gx, gy, a, b, sum, u8, rgb}) g_object_unref(im);
}

std::vector<fs::path> photos(const std::string& tag, int n, int w, int h) {
  const fs::path dir = fs::temp_directory_path() / ("kavo-embed-bench-" + tag);
  fs::create_directories(dir);
  std::vector<fs::path> out;
  for (int i = 0; i < n; ++i) {
    fs::path p = dir / ("photo" + std::to_string(i) + ".jpg");
    if (!fs::exists(p)) make_jpeg(p, w, h, i + 1);
    out.push_back(p);
  }
  return out;
}

std::vector<media::ImageInput> decode_all(const std::vector<fs::path>& files) {
  std::vector<media::ImageInput> out;
  for (const auto& f : files) {
    auto in = ai::AIEngine::prepare_image(f.string());
    if (!in) {
      std::fprintf(stderr, "%s\n", in.error().to_string().c_str());
      std::exit(1);
    }
    out.push_back(std::move(*in));
  }
  return out;
}

// A session as the engine builds it, but at the given optimisation level.
Ort::Session session_at(const fs::path& model, GraphOptimizationLevel level) {
  Ort::Env& env = ai::ort_env();  // enters the runtime's API first
  Ort::SessionOptions opts;
  opts.SetGraphOptimizationLevel(level);
  opts.SetIntraOpNumThreads(static_cast<int>(runtime::worker_count()));
  opts.SetInterOpNumThreads(1);
  return Ort::Session(env, model.c_str(), opts);
}

std::vector<float> run_once(Ort::Session& s, const media::ImageInput& in) {
  Ort::AllocatorWithDefaultOptions alloc;
  const std::string in_name = s.GetInputNameAllocated(0, alloc).get();
  const std::string out_name = s.GetOutputNameAllocated(0, alloc).get();
  const std::int64_t shape[4] = {1, 3, media::kImageSide, media::kImageSide};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value x = Ort::Value::CreateTensor<float>(mem, const_cast<float*>(in.tensor.data()),
                                                 in.tensor.size(), shape, 4);
  const char* ins[] = {in_name.c_str()};
  const char* outs[] = {out_name.c_str()};
  auto values = s.Run(Ort::RunOptions{nullptr}, ins, &x, 1, outs, 1);
  std::vector<ai::NamedOutput> named;
  named.push_back({out_name, std::move(values[0])});
  auto pooled = ai::extract_pooled(named);
  return pooled ? pooled->values : std::vector<float>{};
}

// Runs over `inputs` round robin: `runs` runs, or for `seconds` when runs is 0.
double runs_per_second(Ort::Session& s, const std::vector<media::ImageInput>& inputs, int runs,
                       double seconds) {
  for (int i = 0; i < 3; ++i) run_once(s, inputs[i % inputs.size()]);  // warm up
  const auto t0 = Clock::now();
  int n = 0;
  while (runs ? n < runs : seconds_since(t0) < seconds) {
    run_once(s, inputs[n % inputs.size()]);
    ++n;
  }
  return n / seconds_since(t0);
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The levels take turns in short rounds, so that load from elsewhere on the
// machine falls on all of them alike; the best round of each is shown.
void levels(const fs::path& model) {
  const double secs = env_int("KAVO_BENCH_SECONDS", 8);
  const int rounds = 4;
  std::printf("graph optimisation levels, %zu intra-op threads, inter-op 1, best of %d rounds of %.1f s\n",
              runtime::worker_count(), rounds, secs / rounds);
  const auto inputs = decode_all(photos("small", 50, 1600, 1200));
  struct Level {
    const char* name;
    GraphOptimizationLevel level;
    std::unique_ptr<Ort::Session> session;
    std::vector<std::vector<float>> emb;
    double best = 0;
  } all[] = {{"basic", ORT_ENABLE_BASIC, {}, {}, 0},
             {"extended", ORT_ENABLE_EXTENDED, {}, {}, 0},
             {"all", ORT_ENABLE_ALL, {}, {}, 0}};
  for (Level& l : all) {
    l.session = std::make_unique<Ort::Session>(session_at(model, l.level));
    for (const auto& in : inputs) l.emb.push_back(run_once(*l.session, in));
  }
  double apart = 1.0;  // the photos' embeddings differ from one another
  for (size_t i = 1; i < inputs.size(); ++i) apart = std::min(apart, cosine(all[0].emb[0], all[0].emb[i]));
  std::printf("  (lowest cosine between two photos' embeddings at basic: %.4f, length %zu)\n", apart,
              all[0].emb[0].size());
  for (int r = 0; r < rounds; ++r)
    for (Level& l : all) l.best = std::max(l.best, runs_per_second(*l.session, inputs, 0, secs / rounds));
  for (const Level& l : all) {
    double worst = 1.0, diff = 0.0;
    for (size_t i = 0; i < l.emb.size(); ++i) {
      worst = std::min(worst, cosine(all[0].emb[i], l.emb[i]));
      for (size_t k = 0; k < l.emb[i].size(); ++k)
        diff = std::max(diff, double(std::abs(all[0].emb[i][k] - l.emb[i][k])));
    }
    std::printf("  %-8s %6.2f runs/s  (%.1f ms a run)  over %zu photos: lowest cosine to basic %.9f,"
                " largest difference %.2g\n",
                l.name, l.best, 1000.0 / l.best, inputs.size(), worst, diff);
  }
}

// Tells when the consumer has reported every task done.
class DoneWatch : public base::EventSink {
 public:
  explicit DoneWatch(std::uint64_t want) : want_(want) {}
  void emit(const std::string& event, const Json& p) override {
    if (event != "ai-queue-status") return;
    if (p["remaining"].get<std::int64_t>() == 0 && p["done"].get<std::uint64_t>() >= want_) {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
      cv_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return done_; });
  }

 private:
  std::uint64_t want_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Every photo through the real consumer from a fresh library; images/s.
double through_consumer(const std::shared_ptr<ai::EngineSlot>& slot,
                        const std::vector<fs::path>& files, int rounds, ai::ConsumerTiming timing) {
  const fs::path dir = fs::temp_directory_path() / ("kavo-embed-bench-db-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto db = *store::Db::open(dir / "db.sqlite");
  const auto folder = *db->add_folder(files.front().parent_path().string());
  auto [tx, rx] = runtime::channel<ai::AITask>(ai::kAiQueueCapacity);
  std::vector<ai::AITask> tasks;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& f : files) {
      // Another row per round for the same file: each is embedded again.
      const std::string p = f.string();
      const std::string key = store::normalize_storage_path(p) + "#" + std::to_string(r);
      const auto id = db->upsert_files(folder, {{key, p, f.filename().string(), 1, 1}}).ids.at(0);
      tasks.push_back({p, std::nullopt, id, 0, false});
    }
  }
  timing.refill_page = 0;
  DoneWatch watch(tasks.size());
  auto control = std::make_shared<ai::AIControl>();
  auto ready = std::make_shared<std::atomic<bool>>(true);
  auto cache = std::make_shared<ai::TagCache>();
  const auto t0 = Clock::now();
  for (auto& t : tasks) tx.try_send(std::move(t));
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    ai::run_consumer(std::move(rx), db, slot, cache, ready, control, &watch, timing);
  });
  watch.wait();
  const double rate = tasks.size() / seconds_since(t0);
  tx = ai::AISender();  // closes the queue: the consumer ends
  consumer.join();
  fs::remove_all(dir);
  return rate;
}

double cpu_seconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// A session at the full level (as the engine builds the CPU one) with the
// given intra-op thread count and spinning.
Ort::Session session_with(const fs::path& model, int threads, bool spinning,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  Ort::Env& env = ai::ort_env();
  Ort::SessionOptions opts;
  opts.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  opts.SetIntraOpNumThreads(threads);
  opts.SetInterOpNumThreads(1);
  opts.AddConfigEntry("session.intra_op.allow_spinning", spinning ? "1" : "0");
  for (const auto& [k, v] : extra) opts.AddConfigEntry(k.c_str(), v.c_str());
  return Ort::Session(env, model.c_str(), opts);
}

struct Range {
  double lo = 1e300, hi = -1e300;
  void add(double v) { lo = std::min(lo, v), hi = std::max(hi, v); }
  std::string str(const char* f = "%.2f") const {
    char a[32], b[32];
    std::snprintf(a, sizeof a, f, lo);
    std::snprintf(b, sizeof b, f, hi);
    return std::string(a) + "-" + b;
  }
};

double load_average() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// In rounds, each configuration in turn (the order rotating): ONNX Runtime
// alone on decoded inputs (every core, spinning on and off; the product's
// vision threads), the photos' decode on one thread (the floor of CPU a photo
// needs besides the encoder), and the product's consumer with its 100 ms
// pause and without, beside the same consumer with the encoder on every core
// (the split of cores before). Rates and CPU per photo (getrusage over the
// process while only that one runs) are printed per round; the summary checks
// each consumer against the best encoder at every core of the same round.
void throughput(const fs::path& model) {
  const int n = env_int("KAVO_BENCH_PHOTOS", 32);
  const int cores = int(runtime::worker_count());
  std::printf("embedding throughput, %d photos of 6000 x 4000, %d cores, load average %.1f\n", n, cores,
              load_average());
  const auto files = photos("24mp", n, 6000, 4000);
  const auto inputs = decode_all(files);
  const int tasks_per_file = env_int("KAVO_BENCH_TASKS_PER_FILE", 2);
  const int runs = n * tasks_per_file;
  const ai::SessionThreads product_threads = ai::vision_threads();

  struct Alone {
    std::string name;
    int threads;
    bool spinning;
    bool dynamic_blocks;
    bool anchor;  // at every core: the goals' base
    std::unique_ptr<Ort::Session> s;
    Range rate, cpu;
  };
  std::vector<Alone> alone;
  alone.push_back({"every core, spinning", cores, true, false, true, {}, {}, {}});
  alone.push_back({"every core, no spinning", cores, false, false, true, {}, {}, {}});
  alone.push_back({"every core, no spinning, dynamic blocks", cores, false, true, true, {}, {}, {}});
  alone.push_back({"product (" + std::to_string(product_threads.intra_op) + " threads)", product_threads.intra_op,
                   product_threads.spinning, product_threads.dynamic_blocks, false, {}, {}, {}});
  for (Alone& a : alone) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (a.dynamic_blocks) extra.push_back({"session.dynamic_block_base", "4"});
    a.s = std::make_unique<Ort::Session>(session_with(model, a.threads, a.spinning, extra));
    (void)runs_per_second(*a.s, inputs, 3, 0);
  }

  // Engines loaded as the product loads them, with this vision model.
  const fs::path dir = fs::temp_directory_path() / ("kavo-embed-bench-models-" + std::to_string(::getpid()));
  test::model_dir(dir, "vision_f32", "text_2in");
  fs::remove(dir / ai::kVisionModelFile);
  fs::create_symlink(fs::absolute(model), dir / ai::kVisionModelFile);
  auto engine_with = [&](ai::SessionThreads t) {
    auto loaded = ai::AIEngine::load(dir, "cpu", t);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str());
      std::exit(1);
    }
    auto slot = std::make_shared<ai::EngineSlot>();
    slot->engine = loaded->first;
    for (int i = 0; i < 3; ++i) (void)slot->engine->embed_input(inputs[i % inputs.size()]);
    return slot;
  };
  auto product_slot = engine_with(product_threads);
  auto every_core_slot = engine_with({cores, false, false});  // the settings before the split
  {
    // The split and the dynamic blocks change when the work runs, not what
    // it computes.
    double diff = 0;
    for (const auto& in : inputs) {
      const auto a = *product_slot->engine->embed_input(in), b = *every_core_slot->engine->embed_input(in);
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) diff = std::max(diff, double(std::abs(a[i] - b[i])));
    }
    std::printf("  largest difference between the two engines' embeddings over %zu photos: %.3g\n", inputs.size(),
                diff);
  }

  // "decodes at take": the look-ahead's decodes start when a task is taken,
  // beside the encoder's run, as before they started in the pause.
  struct Consumer {
    const char* name;
    std::shared_ptr<ai::EngineSlot> slot;
    int pause_ms;
    bool decode_in_pause;
    Range rate, cpu, vs_goal, vs_floor;
  } consumers[] = {{"consumer, 100 ms pause (product)", product_slot, 100, true, {}, {}, {}, {}},
                   {"consumer, 100 ms pause, decodes at take", product_slot, 100, false, {}, {}, {}, {}},
                   {"consumer, no pause", product_slot, 0, true, {}, {}, {}, {}},
                   {"encoder on every core, 100 ms pause", every_core_slot, 100, true, {}, {}, {}, {}},
                   {"every core, 100 ms pause, decodes at take", every_core_slot, 100, false, {}, {}, {}, {}},
                   {"encoder on every core, no pause", every_core_slot, 0, true, {}, {}, {}, {}}};
  const std::size_t n_consumers = std::size(consumers);
  Range decode_cpu;
  const ai::ConsumerTiming product;
  std::printf("  %d runs or tasks a measurement; consumer look-ahead %zu inputs, %zu decoders, encoder %d threads\n",
              runs, product.lookahead, product.lookahead_decoders, product_threads.intra_op);
  const int rounds = env_int("KAVO_BENCH_ROUNDS", 3);
  const std::size_t measures = alone.size() + 1 + n_consumers;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("  round %d (load average %.1f):\n", round, load_average());
    double best_rate = 0, best_cpu = 1e300, dec_cpu = 0;
    std::vector<double> consumer_rate(n_consumers), consumer_cpu(n_consumers);
    // The order rotates by round.
    for (std::size_t k = 0; k < measures; ++k) {
      const std::size_t which = (k + round - 1) % measures;
      const double c0 = cpu_seconds();
      if (which < alone.size()) {
        Alone& a = alone[which];
        const double rate = runs_per_second(*a.s, inputs, runs, 0);
        const double cpu_ms = (cpu_seconds() - c0) * 1000 / runs;
        a.rate.add(rate), a.cpu.add(cpu_ms);
        std::printf("    ONNX Runtime alone, %-36s %6.2f images/s %7.1f CPU ms/image\n", a.name.c_str(), rate,
                    cpu_ms);
        if (a.anchor) best_rate = std::max(best_rate, rate), best_cpu = std::min(best_cpu, cpu_ms);
      } else if (which == alone.size()) {
        const auto t0 = Clock::now();
        for (const auto& f : files) (void)ai::AIEngine::prepare_image(f.string());
        dec_cpu = (cpu_seconds() - c0) * 1000 / n;
        decode_cpu.add(dec_cpu);
        std::printf("    decode to the model input, 1 thread                    %6.2f images/s %7.1f CPU ms/image\n",
                    n / seconds_since(t0), dec_cpu);
      } else {
        const std::size_t i = which - alone.size() - 1;
        Consumer& c = consumers[i];
        ai::ConsumerTiming t;
        t.pause = std::chrono::milliseconds(c.pause_ms);
        t.decode_in_pause = c.decode_in_pause;
        const double rate = through_consumer(c.slot, files, tasks_per_file, t);
        const double cpu_ms = (cpu_seconds() - c0) * 1000 / runs;
        c.rate.add(rate), c.cpu.add(cpu_ms);
        consumer_rate[i] = rate, consumer_cpu[i] = cpu_ms;
        std::printf("    %-56s %6.2f images/s %7.1f CPU ms/image\n", c.name, rate, cpu_ms);
      }
      std::fflush(stdout);
    }
    const double enc_s = 1.0 / best_rate;
    const double goal_pause = 1.0 / (enc_s + 0.1);
    // The CPU floor: the cheapest encoder at every core plus the decode.
    const double floor_ms = best_cpu + dec_cpu;
    std::printf("    => best encoder at every core %.2f images/s (%.0f ms), 1/(encoder + 0.1 s) = %.2f, CPU floor %.0f ms:\n",
                best_rate, enc_s * 1000, goal_pause, floor_ms);
    for (std::size_t i = 0; i < n_consumers; ++i) {
      Consumer& c = consumers[i];
      const double vs = consumer_rate[i] / (c.pause_ms ? goal_pause : best_rate);
      c.vs_goal.add(vs);
      c.vs_floor.add(consumer_cpu[i] / floor_ms);
      std::printf("       %-40s %.2f of %s, CPU %.2f of the floor\n", c.name, vs,
                  c.pause_ms ? "1/(encoder + 0.1 s)" : "the encoder", consumer_cpu[i] / floor_ms);
    }
  }
  std::printf("  summary over %d rounds (range):\n", rounds);
  for (const Alone& a : alone)
    std::printf("    ONNX Runtime alone, %-36s %s images/s, %s CPU ms/image\n", a.name.c_str(), a.rate.str().c_str(),
                a.cpu.str("%.0f").c_str());
  std::printf("    decode, 1 thread: %s CPU ms/image\n", decode_cpu.str("%.0f").c_str());
  for (const Consumer& c : consumers)
    std::printf("    %-40s %s images/s, %s CPU ms/image, %s of its goal's base, CPU %s of the floor\n", c.name,
                c.rate.str().c_str(), c.cpu.str("%.0f").c_str(), c.vs_goal.str().c_str(), c.vs_floor.str().c_str());
  fs::remove_all(dir);
}

// Encoder rate beside photo decodes that run without a break (decoders
// threads, at normal or lowest priority), per intra-op thread count and spinning.
void contention(const fs::path& model) {
  const int n = 16;
  const auto files = photos("24mp", n, 6000, 4000);
  const auto inputs = decode_all(files);
  const int runs = env_int("KAVO_BENCH_RUNS", 24);
  const int cores = int(runtime::worker_count());
  std::printf("encoder beside endless decodes, %d runs each, load %.1f\n", runs, load_average());
  struct Cfg { int threads; bool spin; };
  std::vector<Cfg> cfgs;
  for (int t : {cores, cores - 1, cores - 2, cores / 2}) for (bool sp : {false, true}) cfgs.push_back({t, sp});
  for (const Cfg& c : cfgs) {
    Ort::Session s = session_with(model, c.threads, c.spin);
    (void)runs_per_second(s, inputs, 2, 0);
    for (int dec : {0, 1, 2}) for (int nice : {0, 19}) {
      if (dec == 0 && nice) continue;
      std::atomic<bool> stop{false};
      std::atomic<int> decoded{0};
      std::vector<std::thread> bg;
      for (int d = 0; d < dec; ++d) bg.emplace_back([&, d] {
        if (nice) ::setpriority(PRIO_PROCESS, 0, nice);
        for (int i = d; !stop.load(); ++i) { (void)ai::AIEngine::prepare_image(files[i % n].string()); ++decoded; }
      });
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      const double rate = runs_per_second(s, inputs, runs, 0);
      const double wall = seconds_since(t0);
      const double cpu_ms = (cpu_seconds() - c0) * 1000 / runs;
      const int dn = decoded.load();
      stop = true;
      for (auto& t : bg) t.join();
      std::printf("  %d threads %-8s decoders %d nice %2d: %5.2f runs/s, %5.2f decodes/s, %6.0f CPU ms/run, load %.1f\n",
                  c.threads, c.spin ? "spin" : "no spin", dec, nice, rate, dn / wall, cpu_ms, load_average());
      std::fflush(stdout);
    }
  }
}

// The encoder alone under runtime thread-pool settings, with and without two
// decodes running beside it all the time; the settings take turns by round.
void knobs(const fs::path& model) {
  const int n = 16;
  const auto files = photos("24mp", n, 6000, 4000);
  const auto inputs = decode_all(files);
  const int runs = env_int("KAVO_BENCH_RUNS", 24);
  const int cores = int(runtime::worker_count());
  using Extra = std::vector<std::pair<std::string, std::string>>;
  struct Cfg {
    std::string name;
    int threads;
    bool spin;
    Extra extra;
    std::unique_ptr<Ort::Session> s;
    std::vector<double> rate[2], cpu[2];
  };
  const int split = ai::vision_threads().intra_op;
  std::vector<Cfg> cfgs;
  cfgs.push_back({"all, no spin", cores, false, {}, {}, {}, {}});
  cfgs.push_back({"all, spin 100us", cores, true, {{"session.intra_op.spin_duration_us", "100"}}, {}, {}, {}});
  cfgs.push_back({"split, no spin", split, false, {}, {}, {}, {}});
  cfgs.push_back({"split, no spin, dyn 4", split, false, {{"session.dynamic_block_base", "4"}}, {}, {}, {}});
  cfgs.push_back({"split, spin 100us", split, true, {{"session.intra_op.spin_duration_us", "100"}}, {}, {}, {}});
  cfgs.push_back({"split, spin 100us, dyn 4", split, true,
                  {{"session.intra_op.spin_duration_us", "100"}, {"session.dynamic_block_base", "4"}}, {}, {}, {}});
  for (Cfg& c : cfgs) {
    c.s = std::make_unique<Ort::Session>(session_with(model, c.threads, c.spin, c.extra));
    (void)runs_per_second(*c.s, inputs, 2, 0);
  }
  const int rounds = env_int("KAVO_BENCH_ROUNDS", 3);
  std::printf("encoder settings, %d runs each, %d rounds, load %.1f\n", runs, rounds, load_average());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < cfgs.size(); ++k) {
      Cfg& c = cfgs[(k + r) % cfgs.size()];
      for (int dec : {0, 2}) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> bg;
        for (int d = 0; d < dec; ++d)
          bg.emplace_back([&, d] {
            for (int i = d; !stop.load(); ++i) (void)ai::AIEngine::prepare_image(files[i % n].string());
          });
        const double c0 = cpu_seconds();
        const double rate = runs_per_second(*c.s, inputs, runs, 0);
        const double cpu_ms = (cpu_seconds() - c0) * 1000 / runs;
        stop = true;
        for (auto& t : bg) t.join();
        c.rate[dec / 2].push_back(rate), c.cpu[dec / 2].push_back(cpu_ms);
      }
    }
    std::printf("  round %d done, load %.1f\n", r + 1, load_average());
    std::fflush(stdout);
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (Cfg& c : cfgs) {
    Range a, b;
    for (double x : c.rate[0]) a.add(x);
    for (double x : c.rate[1]) b.add(x);
    std::printf("  %-28s alone %5.2f (%s) runs/s %5.0f CPU ms | beside 2 decodes %5.2f (%s) runs/s\n", c.name.c_str(),
                med(c.rate[0]), a.str().c_str(), med(c.cpu[0]), med(c.rate[1]), b.str().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* model = std::getenv("KAVO_BENCH_VISION_MODEL");
  if (!model || !*model || !fs::exists(model)) {
    std::printf("embed_bench: set KAVO_BENCH_VISION_MODEL to a vision model file; skipped\n");
    return 0;
  }
  test::use_build_onnxruntime();
  VIPS_INIT(argv[0]);
  bool want_levels = argc < 2, want_throughput = argc < 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    want_levels = want_levels || a == "levels";
    want_throughput = want_throughput || a == "throughput";
  }
  if (want_levels) levels(model);
  if (want_throughput) throughput(model);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "contention") contention(model);
    if (std::string(argv[i]) == "knobs") knobs(model);
  }
  return 0;
}
