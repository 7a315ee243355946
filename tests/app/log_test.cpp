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

class LogRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logbuf::testing::reset();
    logbuf::init();
    log::install();
  }
  void TearDown() override {
    logbuf::testing::reset();
    logbuf::init();
    log::install();
  }
};

TEST_F(LogRingTest, KeepsTheLast500NewestFirst) {
  for (int i = 1; i <= 501; ++i) logbuf::push("line " + std::to_string(i));
  auto all = logbuf::snapshot(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "line 501");
  EXPECT_EQ(all.back(), "line 2");
}

TEST_F(LogRingTest, SnapshotLimits) {
  logbuf::push("a");
  logbuf::push("b");
  EXPECT_TRUE(logbuf::snapshot(0).empty());
  EXPECT_EQ(logbuf::snapshot(3), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(logbuf::snapshot(1), (std::vector<std::string>{"b"}));
}

TEST_F(LogRingTest, SecondInitKeepsLinesAndUncreatedRingDiscards) {
  logbuf::push("kept");
  logbuf::init();
  EXPECT_EQ(logbuf::snapshot(10).size(), 1u);
  logbuf::testing::reset();
  logbuf::push("lost");
  EXPECT_TRUE(logbuf::snapshot(10).empty());
}

TEST_F(LogRingTest, PoisonedRingTakesNoLinesButLoggingGoesOn) {
  logbuf::push("before");
  logbuf::testing::poison();
  log::error("kavo", "after {}", 1);  // still reaches standard error
  EXPECT_TRUE(logbuf::snapshot(10).empty());
}

TEST_F(LogRingTest, LevelFilter) {
  struct Case {
    log::Level max;
    log::Level record;
    bool written;
  } cases[] = {
      {log::Level::Info, log::Level::Info, true},   {log::Level::Info, log::Level::Warn, true},
      {log::Level::Info, log::Level::Debug, false}, {log::Level::Info, log::Level::Trace, false},
      {log::Level::Error, log::Level::Info, false}, {log::Level::Error, log::Level::Warn, false},
      {log::Level::Error, log::Level::Error, true}, {log::Level::Trace, log::Level::Debug, false},
  };
  for (const auto& c : cases) {
    logbuf::testing::reset();
    logbuf::init();
    log::set_max_level(c.max);
    log::write(c.record, "kavo", "x");
    EXPECT_EQ(logbuf::snapshot(5).size(), c.written ? 1u : 0u)
        << log::level_word(c.max) << " / " << log::level_word(c.record);
  }
}

TEST(LogLine, Format) {
  EXPECT_EQ(log::format_log_line(log::Level::Info, "kavo::scanner", "hi", 3600 * 25 + 61),
            "[01:01:01 INFO] kavo::scanner: hi");
  EXPECT_EQ(log::format_log_line(log::Level::Warn, "kavo", "m", -5), "[00:00:00 WARN] kavo: m");
  EXPECT_EQ(log::format_log_line(log::Level::Error, "kavo::ai::engine", "e", 86399),
            "[23:59:59 ERROR] kavo::ai::engine: e");
}

TEST(LogLine, Quoted) {
  EXPECT_EQ(log::quoted(""), "\"\"");
  EXPECT_EQ(log::quoted("/a \"b\"\\c\n"), "\"/a \\\"b\\\"\\\\c\\n\"");
  // C0, DEL and C1 controls escaped alike; other characters kept.
  EXPECT_EQ(log::quoted("a\x1b\x7f\u0080\u0085\u009f\u00a0é"), "\"a\\u{1b}\\u{7f}\\u{80}\\u{85}\\u{9f}\u00a0é\"");
}

TEST(AppErrorText, DisplayTexts) {
  EXPECT_EQ(AppError::Database("x").to_string(), "database error: x");
  EXPECT_EQ(AppError::Ai("x").to_string(), "AI error: x");
  EXPECT_EQ(AppError::Model("x").to_string(), "model error: x");
  EXPECT_EQ(AppError::Download("x").to_string(), "download error: x");
  EXPECT_EQ(AppError::Search("x").to_string(), "search error: x");
  EXPECT_EQ(AppError::Io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
            "io error: No such file or directory");
}

TEST(OrtLocate, CandidatesInOrder) {
  test::TempDir dir;
  auto exe = dir.path() / "bin" / "kavo";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::create_directories(dir.path() / "lib");
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };

  ::unsetenv("ORT_DYLIB_PATH");
  locate_onnxruntime(exe);
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), nullptr);

  touch(dir.path() / "lib" / kOrtLibraryName);
  locate_onnxruntime(exe);
  ASSERT_NE(std::getenv("ORT_DYLIB_PATH"), nullptr);
  EXPECT_EQ(std::string(std::getenv("ORT_DYLIB_PATH")), (exe.parent_path() / ".." / "lib" / kOrtLibraryName).string());

  ::unsetenv("ORT_DYLIB_PATH");
  touch(exe.parent_path() / kOrtLibraryName);
  locate_onnxruntime(exe);
  EXPECT_EQ(std::string(std::getenv("ORT_DYLIB_PATH")), (exe.parent_path() / kOrtLibraryName).string());

  ::setenv("ORT_DYLIB_PATH", "", 1);
  locate_onnxruntime(exe);
  EXPECT_EQ(std::string(std::getenv("ORT_DYLIB_PATH")), "");
  ::unsetenv("ORT_DYLIB_PATH");
}

}  // namespace
}  // namespace kavo
