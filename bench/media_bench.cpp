// Thumbnails and the model's input against libvips doing the same job, side
// by side in one run on 24-megapixel JPEGs with noisy content:
//   - get_thumbnail's body (metadata, name, decode, fit into 360 x 360,
//     quality-75 JPEG, rename) against vips_thumbnail + jpegsave to the same
//     size and quality, at 1 thread and at all cores;
//   - the model's 224 x 224 input against a shrink-on-load decode (jpegload
//     at 1/8 into memory), the floor of any path to that input.
// The two sides of a pair take turns in rounds, the first of a round
// alternating, so that load from elsewhere falls on both alike. Each round
// prints wall and CPU milliseconds per image (CPU from getrusage: the whole
// process, while only that side runs) and the anchor / ours ratios (above 1:
// ours is faster); the summary gives the range over the rounds.
//
// usage: media_bench [thumbs] [input]      (both when none is named)
//   KAVO_BENCH_PHOTOS   photos to make (default 8)
//   KAVO_BENCH_ROUNDS   rounds (default 5)
//   KAVO_BENCH_IMAGES   images per thread and side in a round (default 16)
#include <sys/resource.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/image_decode.h"
#include "media/image_input.h"
#include "media/thumbnail.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kavo;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double cpu_seconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Noise over colour gradients, different for every seed: entropy decoding
// costs about what it costs on a real photo of that size.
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

// Shares the embedding benchmark's photos (same name, size and seeds).
std::vector<std::string> photos(int n) {
  const fs::path dir = fs::temp_directory_path() / "kavo-embed-bench-24mp";
  fs::create_directories(dir);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    fs::path p = dir / ("photo" + std::to_string(i) + ".jpg");
    if (!fs::exists(p)) make_jpeg(p, 6000, 4000, i + 1);
    out.push_back(p.string());
  }
  return out;
}

struct Sample {
  double wall_ms = 0, cpu_ms = 0;  // per image
};

// `threads` threads each run `job(thread, k)` for k < per_thread.
Sample measure(int threads, int per_thread, const std::function<bool(int, int)>& job) {
  std::atomic<bool> failed{false};
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int k = 0; k < per_thread; ++k)
        if (!job(t, k)) failed = true;
    });
  for (auto& th : pool) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  if (failed) {
    std::fprintf(stderr, "a job failed: %s\n", vips_error_buffer());
    std::exit(1);
  }
  const double n = double(threads) * per_thread;
  return {wall * 1000 / n, cpu * 1000 / n};
}

struct Range {
  double lo = 1e300, hi = -1e300;
  void add(double v) { lo = std::min(lo, v), hi = std::max(hi, v); }
};

// Rounds of anchor against ours; prints each round and the ranges.
void side_by_side(const char* what, int threads, int per_thread, int rounds,
                  const std::function<bool(int, int)>& ours, const std::function<bool(int, int)>& anchor) {
  std::printf("%s, %d thread%s, %d images a side per round:\n", what, threads, threads == 1 ? "" : "s",
              threads * per_thread);
  (void)measure(threads, 1, ours);  // warm both paths
  (void)measure(threads, 1, anchor);
  Range wall, cpu, ours_wall, ours_cpu, anchor_wall, anchor_cpu;
  for (int r = 0; r < rounds; ++r) {
    Sample o, a;
    if (r % 2 == 0) {
      o = measure(threads, per_thread, ours);
      a = measure(threads, per_thread, anchor);
    } else {
      a = measure(threads, per_thread, anchor);
      o = measure(threads, per_thread, ours);
    }
    std::printf("  round %d: ours %7.1f ms wall %7.1f ms CPU | anchor %7.1f ms wall %7.1f ms CPU |"
                " anchor/ours wall %.2f CPU %.2f\n",
                r + 1, o.wall_ms, o.cpu_ms, a.wall_ms, a.cpu_ms, a.wall_ms / o.wall_ms, a.cpu_ms / o.cpu_ms);
    std::fflush(stdout);
    wall.add(a.wall_ms / o.wall_ms);
    cpu.add(a.cpu_ms / o.cpu_ms);
    ours_wall.add(o.wall_ms), ours_cpu.add(o.cpu_ms), anchor_wall.add(a.wall_ms), anchor_cpu.add(a.cpu_ms);
  }
  std::printf("  => ours %.1f-%.1f ms wall, %.1f-%.1f ms CPU; anchor %.1f-%.1f ms wall, %.1f-%.1f ms CPU;"
              " anchor/ours wall %.2f-%.2f, CPU %.2f-%.2f\n",
              ours_wall.lo, ours_wall.hi, ours_cpu.lo, ours_cpu.hi, anchor_wall.lo, anchor_wall.hi, anchor_cpu.lo,
              anchor_cpu.hi, wall.lo, wall.hi, cpu.lo, cpu.hi);
}

void thumbs(const std::vector<std::string>& files, int rounds, int per_thread) {
  const fs::path root = fs::temp_directory_path() / ("kavo-media-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {1, cores}) {
    // get_thumbnail's body: every call misses, as its thumbnail is removed.
    auto ours = [&](int t, int k) {
      const std::string& src = files[std::size_t(t + k * threads) % files.size()];
      auto r = media::get_thumbnail_for(root, src);
      if (!r || r->empty()) return false;
      fs::remove(*r);
      return true;
    };
    auto anchor = [&](int t, int k) {
      const std::string& src = files[std::size_t(t + k * threads) % files.size()];
      const std::string out = (root / ("vips" + std::to_string(t) + ".jpg")).string();
      VipsImage* img = nullptr;
      bool ok = vips_thumbnail(src.c_str(), &img, media::kThumbSize, "height", media::kThumbSize, nullptr) == 0 &&
                vips_jpegsave(img, out.c_str(), "Q", media::kThumbQuality, "strip", TRUE, nullptr) == 0;
      if (img) g_object_unref(img);
      return ok;
    };
    side_by_side("thumbnail: get_thumbnail body vs vips_thumbnail + jpegsave", threads, per_thread, rounds, ours,
                 anchor);
  }
  fs::remove_all(root);
}

void input(const std::vector<std::string>& files, int rounds, int per_thread) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {1, cores}) {
    auto ours = [&](int t, int k) {
      return media::image_tensor(files[std::size_t(t + k * threads) % files.size()]).ok();
    };
    auto anchor = [&](int t, int k) {
      VipsImage* img = nullptr;
      const std::string& src = files[std::size_t(t + k * threads) % files.size()];
      if (vips_jpegload(src.c_str(), &img, "shrink", 8, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)) return false;
      size_t len = 0;
      void* mem = vips_image_write_to_memory(img, &len);
      g_object_unref(img);
      g_free(mem);
      return mem != nullptr;
    };
    side_by_side("model input: image_tensor vs jpegload shrink 8 to memory", threads, per_thread, rounds, ours,
                 anchor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  media::ensure_vips();  // the product's libvips settings hold for both sides
  bool want_thumbs = argc < 2, want_input = argc < 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    want_thumbs = want_thumbs || a == "thumbs";
    want_input = want_input || a == "input";
  }
  const auto files = photos(env_int("KAVO_BENCH_PHOTOS", 8));
  const int rounds = env_int("KAVO_BENCH_ROUNDS", 5), per_thread = env_int("KAVO_BENCH_IMAGES", 16);
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("media_bench: %zu photos of 6000 x 4000, %u cores, load average %.1f %.1f %.1f\n", files.size(),
              std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  if (want_thumbs) thumbs(files, rounds, per_thread);
  if (want_input) input(files, rounds, per_thread);
  return 0;
}
