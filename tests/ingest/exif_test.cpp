/*
 * Writes raw EXIF bytes into small pictures and checks what read_lens_focal makes of them, from
 * lens text with odd padding to unusable focal lengths. Values that cannot be used, and files that
 * cannot be read, give empty fields instead of an error. The last test runs the same reading
 * through the database, where run_exif_backfill must store what it finds and leave no row due.
 */
#include <gtest/gtest.h>

#include "store/db.h"
#include "ingest/support/fixtures.h"
#include "ingest/exif.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;
using kavo::test::TempDir;

TEST(ReadLensFocal, ValuesAsRecorded) {
  using S = std::string;
  // One EXIF input and the reading expected of it. An empty lens or focal_mm means that the reader
  // must report no value.
  struct Case {
    const char* label;
    // Built with an explicit byte count, since a string made from a plain literal would end at its
    // first NUL.
    std::optional<S> lens_raw;
    std::optional<std::pair<std::int64_t, std::int64_t>> focal;
    // Picks a signed rational for the focal length, without which -50/1 could not be stored.
    bool focal_signed;
    std::optional<S> lens;
    std::optional<double> focal_mm;
  };
  // The lens bytes are split at NULs, with the last NUL only closing the text; each component is
  // trimmed and the results are joined by single spaces. So "Prime" with three NULs is one name
  // and two empty components, giving "Prime" and two spaces. A single blank component or dashes
  // give no lens, yet two blank components give one space. A focal length of zero, below zero or
  // over a zero denominator is dropped, and 50/2 gives 25.
  std::vector<Case> cases = {
      {"four words, 35/1", S("EF 24-70mm f/2.8L USM\0", 22), {{35, 1}}, false, "EF 24-70mm f/2.8L USM", 35.0},
      {"two padded components", S("  Zoom  \0 Lens \0", 16), {{501, 10}}, false, "Zoom Lens", 50.1},
      {"NUL padding keeps empty components", S("Prime\0\0\0", 8), std::nullopt, false, "Prime  ", std::nullopt},
      {"dashes", S("----\0", 5), {{0, 0}}, false, std::nullopt, std::nullopt},
      {"blank", S("   \0", 4), {{0, 1}}, false, std::nullopt, std::nullopt},
      {"two blank components", S(" \0 \0", 4), std::nullopt, false, " ", std::nullopt},
      {"negative signed", std::nullopt, {{-50, 1}}, true, std::nullopt, std::nullopt},
      {"positive signed", std::nullopt, {{50, 2}}, true, std::nullopt, 25.0},
      {"no-break and ideographic spaces", S("\xC2\xA0Macro\xE3\x80\x80\0\xE3\x80\x80 100mm\xC2\xA0\0", 23), std::nullopt,
       false, "Macro 100mm", std::nullopt},
      {"invalid UTF-8", S("Len\xFFs\0", 6), std::nullopt, false, "Len\xEF\xBF\xBDs", std::nullopt},
  };
  TempDir t;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path p = t.path() / ("e" + std::to_string(i++) + ".jpg");
    test::write_image(p, 32, 32);
    test::write_exif(p, {.lens_raw = c.lens_raw, .focal = c.focal, .focal_signed = c.focal_signed});
    auto r = ingest::read_lens_focal(p.string());
    EXPECT_EQ(r.lens, c.lens);
    // Presence is compared on its own, so a value missing on one side is reported here and the
    // dereferences below run only when both exist.
    EXPECT_EQ(r.focal_length.has_value(), c.focal_mm.has_value());
    if (r.focal_length && c.focal_mm) {
      EXPECT_DOUBLE_EQ(*r.focal_length, *c.focal_mm);
    }
  }
}

TEST(ReadLensFocal, OtherContainersAndFailures) {
  TempDir t;
  for (const char* name : {"a.png", "a.webp", "a.tif"}) {
    SCOPED_TRACE(name);
    fs::path p = t.path() / name;
    test::write_image(p, 32, 32);
    test::write_exif(p, {.lens_raw = std::string("L\0", 2), .focal = {{24, 1}}});
    auto r = ingest::read_lens_focal(p.string());
    EXPECT_EQ(r.lens, "L");
    EXPECT_EQ(r.focal_length, 24.0);
  }
  // HEIF is read through the BMFF support.
  fs::path jpg = t.path() / "src.jpg";
  test::write_image(jpg, 64, 64);
  test::write_exif(jpg, {.lens_raw = std::string("Phone Camera\0", 13), .focal = {{26, 10}}});
  // The tags go into the JPEG before the conversion, which has to carry them into the HEIC file;
  // 26/10 must come back as 2.6.
  test::convert(jpg, t.path() / "p.heic");
  auto heic = ingest::read_lens_focal((t.path() / "p.heic").string());
  EXPECT_EQ(heic.lens, "Phone Camera");
  EXPECT_EQ(heic.focal_length, 2.6);

  fs::path plain = t.path() / "plain.png";
  test::write_image(plain, 16, 16);
  fs::path junk = t.path() / "junk.jpg";
  test::write_bytes(junk, "garbage");
  // Three ways to have no EXIF: a valid picture without tags, bytes that are no picture, and a
  // path where nothing exists.
  for (const fs::path& p : {plain, junk, t.path() / "missing.jpg"}) {
    auto r = ingest::read_lens_focal(p.string());
    EXPECT_FALSE(r.lens) << p;
    EXPECT_FALSE(r.focal_length) << p;
  }
}

TEST(ExifBackfill, FillsEveryDueFileInPages) {
  TempDir t;
  auto ts = test::make_state(t.path());
  auto& db = ts.state->db;
  auto folder = db->add_folder(t.path().string());
  ASSERT_TRUE(folder.ok());
  fs::path img = t.path() / "x.jpg";
  test::write_image(img, 16, 16);
  test::write_exif(img, {.lens_raw = std::string("Lens A\0", 7), .focal = {{50, 1}}});
  // 1200 rows, most of them pointing at files that do not exist.
  for (int i = 0; i < 1200; ++i) {
    // The real picture goes in first, which the front() and back() checks at the end count on.
    std::string p = i == 0 ? img.string() : (t.path() / ("f" + std::to_string(i) + ".jpg")).string();
    ASSERT_FALSE(db->upsert_files(*folder, {{p, p, "f", 1, 1}}).error);
  }
  // Only x.jpg gains a lens and a focal length: the count that tells the
  // page to read the library again.
  EXPECT_EQ(ingest::run_exif_backfill(*db), 1);
  EXPECT_EQ(ingest::run_exif_backfill(*db), 0) << "nothing left to read";
  // A second count of 0 could also come from missing files tried again in vain. The empty list
  // shows that rows whose files could not be read are no longer due either.
  auto due = db->get_files_missing_exif(10, 0);
  ASSERT_TRUE(due.ok());
  EXPECT_TRUE(due->empty());
  auto all = db->get_all_files_full();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->front().lens, "Lens A");
  EXPECT_EQ(all->front().focal_length, 50.0);
  EXPECT_FALSE(all->back().lens);
  EXPECT_FALSE(test::log_lines_with("exif backfill complete").empty());
}
