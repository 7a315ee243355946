/*
 * Checks the log's ring buffer, level filter, line format and quoting, the texts of application
 * errors, and the search for the ONNX Runtime library. Records go through log_write or log_error,
 * which filter by level, or straight in by log_ring_push; log_snapshot reads them back. The ring,
 * the level and the ORT_DYLIB_PATH variable are shared by the whole process, so tests must set
 * them up and restore them around each use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/log.h"
#include "base/logbuf.h"
#include "app/ort_locate.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {

// The reset has to come before the init, because init keeps a ring that already exists, lines
// included. TearDown repeats the setup since tests here leave the ring missing or poisoned, which
// would silence the log for whatever runs next.
class LogRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log_ring_reset_for_testing();
    base::log_ring_init();
    base::log_install();
  }
  void TearDown() override {
    base::log_ring_reset_for_testing();
    base::log_ring_init();
    base::log_install();
  }
};

TEST_F(LogRingTest, KeepsTheLast500NewestFirst) {
  for (int i = 1; i <= 501; ++i) base::log_ring_push("line " + std::to_string(i));
  auto all = base::log_snapshot(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "line 501");
  EXPECT_EQ(all.back(), "line 2");
}

TEST_F(LogRingTest, SnapshotLimits) {
  base::log_ring_push("a");
  base::log_ring_push("b");
  EXPECT_TRUE(base::log_snapshot(0).empty());
  EXPECT_EQ(base::log_snapshot(3), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(base::log_snapshot(1), (std::vector<std::string>{"b"}));
}

// A second init is harmless, and a push before any init is dropped quietly rather than failing.
TEST_F(LogRingTest, SecondInitKeepsLinesAndUncreatedRingDiscards) {
  base::log_ring_push("kept");
  base::log_ring_init();
  EXPECT_EQ(base::log_snapshot(10).size(), 1u);
  base::log_ring_reset_for_testing();
  base::log_ring_push("lost");
  EXPECT_TRUE(base::log_snapshot(10).empty());
}

// Poisoning also hides the line pushed before it: the snapshot comes back empty instead of
// failing.
TEST_F(LogRingTest, PoisonedRingTakesNoLinesButLoggingGoesOn) {
  base::log_ring_push("before");
  base::log_ring_poison_for_testing();
  base::log_error("kavo", "after {}", 1);  // still reaches standard error
  EXPECT_TRUE(base::log_snapshot(10).empty());
}

TEST_F(LogRingTest, LevelFilter) {
  // A record passes when it is at least as severe as the maximum: Info admits Warn, Error refuses
  // it. The last row is the exception to that order: Debug is not written even when the maximum is
  // Trace.
  struct Case {
    base::LogLevel max;
    base::LogLevel record;
    bool written;
  } cases[] = {
      {base::LogLevel::Info, base::LogLevel::Info, true},   {base::LogLevel::Info, base::LogLevel::Warn, true},
      {base::LogLevel::Info, base::LogLevel::Debug, false}, {base::LogLevel::Info, base::LogLevel::Trace, false},
      {base::LogLevel::Error, base::LogLevel::Info, false}, {base::LogLevel::Error, base::LogLevel::Warn, false},
      {base::LogLevel::Error, base::LogLevel::Error, true}, {base::LogLevel::Trace, base::LogLevel::Debug, false},
  };
  for (const auto& c : cases) {
    // A new ring for each case makes the snapshot's size the count for that case alone.
    base::log_ring_reset_for_testing();
    base::log_ring_init();
    base::set_log_max_level(c.max);
    base::log_write(c.record, "kavo", "x");
    EXPECT_EQ(base::log_snapshot(5).size(), c.written ? 1u : 0u)
        << base::log_level_word(c.max) << " / " << base::log_level_word(c.record);
  }
}

TEST(LogLine, Format) {
  // The time is seconds since the epoch, wrapped to one day with no local offset: 90061 - 86400 =
  // 3661 s, or 01:01:01.
  EXPECT_EQ(base::format_log_line(base::LogLevel::Info, "kavo::scanner", "hi", 3600 * 25 + 61),
            "[01:01:01 INFO] kavo::scanner: hi");
  // A time before the epoch is shown as midnight; it does not wrap back to 23:59:55.
  EXPECT_EQ(base::format_log_line(base::LogLevel::Warn, "kavo", "m", -5), "[00:00:00 WARN] kavo: m");
  EXPECT_EQ(base::format_log_line(base::LogLevel::Error, "kavo::ai::engine", "e", 86399),
            "[23:59:59 ERROR] kavo::ai::engine: e");
}

TEST(LogLine, Quoted) {
  EXPECT_EQ(base::log_quoted(""), "\"\"");
  EXPECT_EQ(base::log_quoted("/a \"b\"\\c\n"), "\"/a \\\"b\\\"\\\\c\\n\"");
  // C0, DEL and C1 controls escaped alike; other characters kept.
  EXPECT_EQ(base::log_quoted("a\x1b\x7f\u0080\u0085\u009f\u00a0é"), "\"a\\u{1b}\\u{7f}\\u{80}\\u{85}\\u{9f}\u00a0é\"");
}

TEST(AppErrorText, DisplayTexts) {
  EXPECT_EQ(AppError::Database("x").to_string(), "database error: x");
  EXPECT_EQ(AppError::Ai("x").to_string(), "AI error: x");
  EXPECT_EQ(AppError::Model("x").to_string(), "model error: x");
  EXPECT_EQ(AppError::Download("x").to_string(), "download error: x");
  EXPECT_EQ(AppError::Search("x").to_string(), "search error: x");
  // The part after the prefix is the error code's own message, so its wording comes from the
  // platform's C library.
  EXPECT_EQ(AppError::Io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
            "io error: No such file or directory");
}

TEST(OrtLocate, CandidatesInOrder) {
  test::TempDir dir;
  // Only the directories are made, never the executable: the search needs its path, not the file.
  auto exe = dir.path() / "bin" / "kavo";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::create_directories(dir.path() / "lib" / "kavo");
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };

  ::unsetenv("ORT_DYLIB_PATH");
  app::locate_onnxruntime(exe);
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), nullptr);

  // The public library directory is not a place of ours.
  touch(dir.path() / "lib" / app::kOrtLibraryName);
  app::locate_onnxruntime(exe);
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), nullptr);

  touch(dir.path() / "lib" / "kavo" / app::kOrtLibraryName);
  app::locate_onnxruntime(exe);
  // ASSERT rather than EXPECT, as building a std::string from a null pointer is undefined.
  ASSERT_NE(std::getenv("ORT_DYLIB_PATH"), nullptr);
  // The strings are compared as they are, so the path must keep its ".." and not be normalised.
  EXPECT_EQ(std::string(std::getenv("ORT_DYLIB_PATH")),
            (exe.parent_path() / ".." / "lib" / "kavo" / app::kOrtLibraryName).string());

  ::unsetenv("ORT_DYLIB_PATH");
  // Both candidates exist now, so this shows that the directory of the executable wins over
  // lib/kavo. The variable was cleared first because a value already set ends the search.
  touch(exe.parent_path() / app::kOrtLibraryName);
  app::locate_onnxruntime(exe);
  EXPECT_EQ(std::string(std::getenv("ORT_DYLIB_PATH")), (exe.parent_path() / app::kOrtLibraryName).string());

  ::setenv("ORT_DYLIB_PATH", "", 1);
  // Both libraries are still in place, yet a variable that is already set is left as it was.
  app::locate_onnxruntime(exe);
  EXPECT_EQ(std::string(std::getenv("ORT_DYLIB_PATH")), "");
  ::unsetenv("ORT_DYLIB_PATH");
}

}  // namespace
}  // namespace kavo
