// Files as a copy in progress or a broken download leaves them: every decode
// and every EXIF read answers on its own, and the process lives.
#include <gtest/gtest.h>

#include <functional>

#include "ingest/exif.h"
#include "ingest/reject_metrics.h"
#include "ingest/support/fixtures.h"
#include "media/formats.h"
#include "media/image_decode.h"
#include "media/image_input.h"
#include "media/thumbnail.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;
using kavo::test::TempDir;


// Eleven admitted extensions x four cuts; every reader of files is called on
// each, so a loader that aborts (an empty WebP did, inside the image
// library) ends this test binary.
TEST(DamagedFiles, EveryReaderAnswersForEveryAdmittedFormat) {
  TempDir t;
  struct Cut {
    const char* name;
    std::function<std::size_t(std::size_t)> keep;
  };
  const Cut cuts[] = {
      {"empty", [](std::size_t) { return std::size_t(0); }},
      {"one-byte", [](std::size_t) { return std::size_t(1); }},
      {"cut40", [](std::size_t) { return std::size_t(40); }},
      {"half", [](std::size_t n) { return n / 2; }},
  };
  int formats = 0;
  for (const auto& f : media::image_formats()) {
    if (!f.scanned) continue;
    ++formats;
    const std::string ext(f.extension);
    const fs::path whole = t.path() / ("whole." + ext);
    test::write_admitted(whole, ext);
    const std::string bytes = test::read_bytes(whole);
    ASSERT_GT(bytes.size(), 80u) << ext;
    for (const auto& c : cuts) {
      SCOPED_TRACE(ext + " " + c.name);
      const fs::path p = t.path() / (std::string(c.name) + "." + ext);
      test::write_bytes(p, bytes.substr(0, c.keep(bytes.size())));

      auto thumb = media::generate_thumbnail(p.string(), t.path() / "thumbs" / (p.filename().string() + ".jpg"));
      auto input = media::image_tensor(p);
      if (std::string(c.name) != "half") {
        // Nothing of a picture is left: each reader fails, with words.
        ASSERT_FALSE(thumb.ok());
        EXPECT_FALSE(thumb.error().empty());
        ASSERT_FALSE(input.ok());
        EXPECT_FALSE(input.error().empty());
      }
      if (std::string(c.name) == "empty" && f.thumbnailed) {
        EXPECT_NE(thumb.error().find("is an empty file"), std::string::npos) << thumb.error();
      }
      ingest::analyze_exposure(p.string());
      auto lf = ingest::read_lens_focal(p.string());
      if (std::string(c.name) != "half") {
        EXPECT_FALSE(lf.lens || lf.focal_length);
      }
      // The file left as it was still reads (no state left behind).
      EXPECT_EQ(ingest::read_lens_focal(whole.string()).lens.has_value(), test::takes_exif(ext));
    }
  }
  EXPECT_EQ(formats, 11);
}
