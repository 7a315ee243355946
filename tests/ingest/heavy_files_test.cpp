// Heavy and lying image files decode in bounded memory: each thumbnail and
// AI input is made in a fresh process of this binary (under a 4 GB address
// space limit, so a fault cannot take the machine down) whose peak resident
// memory is asserted only loosely; the figures belong to the benchmark.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vips/vips.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "ingest/support/fixtures.h"
#include "media/image_decode.h"
#include "media/image_input.h"
#include "media/thumbnail.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

constexpr const char* kCaseVar = "KAVO_HEAVY_FILE";

// Writes a black picture of w x h with `bands` bands, streaming.
void save_flat(const fs::path& p, int w, int h, int bands, const std::function<int(VipsImage*, const char*)>& save) {
  media::ensure_vips();
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, w, h, "bands", bands, nullptr), 0);
  ASSERT_EQ(save(black, p.c_str()), 0) << vips_error_buffer();
  g_object_unref(black);
}

// A small JPEG whose frame header claims w x h.
void lying_jpeg(const fs::path& p, int w, int h) {
  test::write_image(p, 64, 64);
  std::string b = test::read_bytes(p);
  const auto sof = b.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  b[sof + 5] = char(h >> 8), b[sof + 6] = char(h & 255);
  b[sof + 7] = char(w >> 8), b[sof + 8] = char(w & 255);
  test::write_bytes(p, b);
}

struct Outcome {
  int status = -1;
  long peak_mb = 0;
};

// Runs this binary's HeavyFileChild test on `file` in a new process.
Outcome in_child(const fs::path& file, const fs::path& thumb) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit as{4'000'000'000, 4'000'000'000};
    ::setrlimit(RLIMIT_AS, &as);
    ::setenv(kCaseVar, (file.string() + "\n" + thumb.string()).c_str(), 1);
    ::execl("/proc/self/exe", "heavy", "--gtest_filter=HeavyFileChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Outcome o;
  int status = 0;
  struct rusage ru{};
  if (pid > 0 && ::wait4(pid, &status, 0, &ru) == pid) {
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.peak_mb = ru.ru_maxrss / 1024;
  }
  return o;
}

}  // namespace

// The child: the thumbnail (or the error) and the AI input of one file; the
// outcome goes to the thumbnail's path + ".txt".
TEST(HeavyFileChild, ThumbnailAndModelInput) {
  const char* arg = std::getenv(kCaseVar);
  if (!arg) GTEST_SKIP() << "run by HeavyFiles only";
  const std::string s(arg);
  const std::string file = s.substr(0, s.find('\n')), thumb = s.substr(s.find('\n') + 1);
  auto made = media::generate_thumbnail(file, thumb);
  auto input = media::image_tensor(file);
  std::string out = made.ok() ? "ok" : made.error();
  out += "\n";
  out += input.ok() ? "ok" : input.error();
  test::write_bytes(thumb + ".txt", out);
}

TEST(HeavyFiles, ThumbnailsAndModelInputInBoundedMemory) {
#if defined(KAVO_UNDER_ASAN)
  GTEST_SKIP() << "the child's address-space limit leaves no room for the sanitizer's shadow memory";
#endif
  test::TempDir t;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* outcome;  // of the thumbnail and the AI input alike
    int w, h;             // the thumbnail's size
    long peak_mb = 400;   // loosely
  };
  const Case cases[] = {
      {"flat 30000 x 30000.png",
       [](const fs::path& p) {
         save_flat(p, 30000, 30000, 3, [](VipsImage* i, const char* f) { return vips_pngsave(i, f, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_NONE, nullptr);
         });
       },
       "ok", 360, 360},
      {"one bit 30000 x 30000.png",
       [](const fs::path& p) {
         save_flat(p, 30000, 30000, 1,
                   [](VipsImage* i, const char* f) {
                   return vips_pngsave(i, f, "bitdepth", 1, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_NONE,
                                       nullptr);
                 });
       },
       "ok", 360, 360},
      {"claims 65000 x 65000.jpg", [](const fs::path& p) { lying_jpeg(p, 65000, 65000); },
       "image too large: 65000 x 65000", 0, 0},
      {"100 MP.jpg",
       [](const fs::path& p) {
         save_flat(p, 12248, 8165, 3, [](VipsImage* i, const char* f) { return vips_jpegsave(i, f, nullptr); });
       },
       "ok", 360, 240},
      {"16-bit 12000 x 8000.tif",
       [](const fs::path& p) {
         save_flat(p, 12000, 8000, 3, [](VipsImage* i, const char* f) {
           VipsImage* deep = nullptr;
           if (vips_cast_ushort(i, &deep, nullptr)) return -1;
           const int r = vips_tiffsave(deep, f, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr);
           g_object_unref(deep);
           return r;
         });
       },
       "ok", 360, 240},
      // 162 MB on disk: read as the loader asks, not whole into memory.
      {"uncompressed 9000 x 6000.tif",
       [](const fs::path& p) {
         save_flat(p, 9000, 6000, 3, [](VipsImage* i, const char* f) { return vips_tiffsave(i, f, nullptr); });
       },
       "ok", 360, 240, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = t.path() / c.name;
    c.make(file);
    const fs::path thumb = t.path() / (std::string(c.name) + ".thumb.jpg");
    const Outcome o = in_child(file, thumb);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(test::read_bytes(thumb.string() + ".txt"), std::string(c.outcome) + "\n" + c.outcome);
    if (c.w) {
      EXPECT_EQ(test::image_size(thumb), std::make_pair(c.w, c.h));
    }
    // Whole, the smallest of these is 576 MB of 16-bit samples, the largest
    // 2.7 GB.
    EXPECT_LT(o.peak_mb, c.peak_mb) << "peak resident memory in MB";
    fs::remove(file);
  }
}
