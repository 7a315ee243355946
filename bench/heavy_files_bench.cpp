// Heavy and lying image files: peak resident memory, wall time and CPU time
// of one thumbnail, each in a fresh process, beside libvips' own
// `vipsthumbnail` making the same 360-pixel thumbnail in the same run (the
// anchor), and three such files at once in one process.
//
//   build/heavy_files_bench [runs]       default 3 runs of each, interleaved
//
// Every child runs under a 4 GB address-space limit, so a regression cannot
// take the machine down. Files are made under $TMPDIR and removed at exit.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/image_decode.h"
#include "media/thumbnail.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

// ok is true only for a child that exited by itself with status 0; the defaults are what a failed
// fork or wait leaves.
struct Run {
  double wall_s = 0, cpu_s = 0;
  long peak_mb = 0;
  bool ok = false;
};

// Runs argv as a child and waits for it. wait4 reports the usage of that one child, where
// RUSAGE_CHILDREN would add up all those waited for so far. Wall time includes the fork and the
// exec.
Run spawn(const std::vector<std::string>& argv) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set between fork and exec: the limit survives the exec, and the parent, which makes the big
    // files, stays unlimited.
    struct rlimit as{4'000'000'000, 4'000'000'000};
    ::setrlimit(RLIMIT_AS, &as);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Run r;
  int status = 0;
  struct rusage ru{};
  // A failed fork gives -1, which wait4 would take to mean any child.
  if (pid > 0 && ::wait4(pid, &status, 0, &ru) == pid) {
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // Linux counts ru_maxrss in KiB, so this is whole MiB, rounded down: 2,047 KiB gives 1.
    r.peak_mb = ru.ru_maxrss / 1024;
    // Death by a signal counts as failure, as does the 127 of a program that could not be started.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return r;
}

// An unknown kind matches no branch and leaves rc at -1, so it returns false.
bool save(VipsImage* img, const fs::path& p, const char* kind) {
  int rc = -1;
  if (!std::strcmp(kind, "png")) rc = vips_pngsave(img, p.c_str(), "compression", 1, nullptr);
  if (!std::strcmp(kind, "png1")) rc = vips_pngsave(img, p.c_str(), "bitdepth", 1, "compression", 1, nullptr);
  if (!std::strcmp(kind, "jpg")) rc = vips_jpegsave(img, p.c_str(), "Q", 90, nullptr);
  if (!std::strcmp(kind, "tif16")) {
    VipsImage* deep = nullptr;
    if (vips_cast_ushort(img, &deep, nullptr) == 0) {
      rc = vips_tiffsave(deep, p.c_str(), "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr);
      g_object_unref(deep);
    }
  }
  return rc == 0;
}

// A picture of w x h: flat black, or (`real`) noise over a gradient, which
// compresses as a photo does.
bool make(const fs::path& p, int w, int h, int bands, bool real, const char* kind) {
  // bands matters only for the flat picture; a real one has three. The libvips calls build a
  // pipeline whose pixels are computed as the save asks for them.
  VipsImage* img = nullptr;
  if (real) {
    VipsImage *noise = nullptr, *ramp = nullptr, *sum = nullptr, *rgb = nullptr;
    if (vips_gaussnoise(&noise, w, h, "sigma", 20.0, "mean", 0.0, nullptr) || vips_xyz(&ramp, w, h, nullptr))
      return false;
    VipsImage* x = nullptr;
    vips_extract_band(ramp, &x, 0, nullptr);
    VipsImage* scaled = nullptr;
    // Column x becomes x * 200 / w + 20, so the ramp runs from 20 to just under 220 and leaves the
    // noise some room before the cast clips at 0 and 255.
    vips_linear1(x, &scaled, 200.0 / w, 20.0, nullptr);
    vips_add(scaled, noise, &sum, nullptr);
    VipsImage* bandsv[3] = {sum, sum, sum};
    vips_bandjoin(bandsv, &rgb, 3, nullptr);
    vips_cast_uchar(rgb, &img, nullptr);
    // The pipeline behind img holds references of its own, so these can go before the save.
    for (VipsImage* i : {noise, ramp, x, scaled, sum, rgb}) g_object_unref(i);
  } else if (vips_black(&img, w, h, "bands", bands, nullptr)) {
    return false;
  }
  const bool ok = save(img, p, kind);
  g_object_unref(img);
  return ok;
}

// A small JPEG whose frame header claims w x h.
bool lying_jpeg(const fs::path& p, int w, int h) {
  if (!make(p, 64, 64, 3, false, "jpg")) return false;
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // FF C0 opens a baseline frame header: marker (2 bytes), length (2), precision (1), then height
  // at +5 and width at +7.
  const auto sof = b.find("\xFF\xC0");
  if (sof == std::string::npos) return false;
  // Both sizes are big-endian 16-bit: 65000 is written as 253, 232 (253 * 256 + 232). Above 65535
  // the high bits would be lost.
  b[sof + 5] = char(h >> 8), b[sof + 6] = char(h & 255);
  b[sof + 7] = char(w >> 8), b[sof + 8] = char(w & 255);
  std::ofstream(p, std::ios::binary) << b;
  return true;
}

int child(int argc, char** argv) {
  // heavy_files_bench --thumb OUT_DIR FILE...: one thumbnail per file, all
  // at once on threads of their own.
  const fs::path out = argv[2];
  std::vector<std::thread> threads;
  // int rather than bool: vector<bool> packs its elements into shared words, which threads could
  // not write at the same time without a race.
  std::vector<int> ok(std::size_t(argc - 3), 0);
  for (int i = 3; i < argc; ++i)
    threads.emplace_back([&, i] {
      // The argument index names the output, so no two threads write the same file.
      auto r = media::generate_thumbnail(argv[i], out / (std::to_string(i) + ".jpg"));
      // Refusing a file as too large is also a good outcome; any other error makes the child exit
      // with 1.
      ok[std::size_t(i - 3)] = r.ok() || r.error().rfind("image too large", 0) == 0;
      if (!r.ok()) std::fprintf(stderr, "%s: %s\n", argv[i], r.error().c_str());
    });
  for (auto& t : threads) t.join();
  return std::all_of(ok.begin(), ok.end(), [](int v) { return v; }) ? 0 : 1;
}

// lo starts huge and hi at 0, so the first value sets both; this suits measures that are never
// negative.
struct Range {
  double lo = 1e300, hi = 0;
  void add(double v) { lo = std::min(lo, v), hi = std::max(hi, v); }
};

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself again with --thumb, so this must come before any file is made.
  if (argc >= 3 && !std::strcmp(argv[1], "--thumb")) return child(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  media::ensure_vips();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("kavo-heavy-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct File {
    const char* name;
    bool made;
  };
  // The order matters: the run of three at once takes the first three entries. Decoded, the first
  // is 2.7 GB (30000 * 30000 * 3).
  std::vector<File> files = {
      {"png-rgb-30000.png", make(dir / "png-rgb-30000.png", 30000, 30000, 3, false, "png")},
      {"png-1bit-30000.png", make(dir / "png-1bit-30000.png", 30000, 30000, 1, false, "png1")},
      {"jpeg-claims-65000.jpg", lying_jpeg(dir / "jpeg-claims-65000.jpg", 65000, 65000)},
      {"jpeg-100mp.jpg", make(dir / "jpeg-100mp.jpg", 12248, 8165, 3, true, "jpg")},
      {"tiff16-12000x8000.tif", make(dir / "tiff16-12000x8000.tif", 12000, 8000, 3, true, "tif16")},
  };
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("%-24s %-14s %18s %18s %18s\n", "file", "maker", "peak MB", "wall s", "CPU s");
  for (const auto& f : files) {
    if (!f.made) {
      std::printf("%-24s not made: %s\n", f.name, vips_error_buffer());
      continue;
    }
    const std::string path = (dir / f.name).string();
    Range ours_mb, ours_wall, ours_cpu, anchor_mb, anchor_wall, anchor_cpu;
    bool ours_ok = true, anchor_ok = true;
    for (int i = 0; i < runs; ++i) {
      const fs::path out = dir / "out";
      fs::create_directories(out);
      Run a = spawn({self, "--thumb", out.string(), path});
      // The bracketed suffix is libvips' syntax for save options: quality 75, metadata stripped.
      Run b = spawn({"vipsthumbnail", path, "--size", "360", "-o", (out / "anchor.jpg[Q=75,strip]").string()});
      fs::remove_all(out);
      ours_ok = ours_ok && a.ok, anchor_ok = anchor_ok && b.ok;
      ours_mb.add(double(a.peak_mb)), ours_wall.add(a.wall_s), ours_cpu.add(a.cpu_s);
      anchor_mb.add(double(b.peak_mb)), anchor_wall.add(b.wall_s), anchor_cpu.add(b.cpu_s);
    }
    auto row = [&](const char* who, bool ok, const Range& mb, const Range& wall, const Range& cpu) {
      std::printf("%-24s %-14s %8.0f-%-8.0f %8.2f-%-8.2f %8.2f-%-8.2f%s\n", f.name, who, mb.lo, mb.hi, wall.lo, wall.hi,
                  cpu.lo, cpu.hi, ok ? "" : "  (failed)");
    };
    row("kavo", ours_ok, ours_mb, ours_wall, ours_cpu);
    row("vipsthumbnail", anchor_ok, anchor_mb, anchor_wall, anchor_cpu);
    // Compares the lowest value of each side, the run least disturbed by the machine: 300 MB
    // against 200 MB prints 1.50x, and below 1 means kavo used less.
    std::printf("%-24s %-14s %8.2fx            %8.2fx            %8.2fx\n", f.name, "ratio (min)", ours_mb.lo / anchor_mb.lo,
                ours_wall.lo / anchor_wall.lo, ours_cpu.lo / anchor_cpu.lo);
  }
  // Three bombs at once, in one process.
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // Three threads share one address space here, so their memory adds up under a single 4 GB limit.
  Run three = spawn({self, "--thumb", out.string(), (dir / files[0].name).string(), (dir / files[1].name).string(),
                     (dir / files[2].name).string()});
  std::printf("three bombs at once: peak %ld MB, wall %.2f s, CPU %.2f s%s\n", three.peak_mb, three.wall_s, three.cpu_s,
              three.ok ? "" : " (failed)");
  fs::remove_all(dir);
  return 0;
}
