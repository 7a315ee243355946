/*
 * Runs the model downloader against a loopback HTTPS server and judges it by the files left on
 * disk, the order of requests the server saw, and the events the fake app received. The fixture
 * describes three files on three bases, /m1 to /m3, and a test registers handlers for the paths
 * that should answer before it calls run(). Later tests drive the same download through
 * init_models_async and retry_models, which take their source from set_model_source, so they put
 * product_source() back at the end. The last two tests need no fixture: one checks certificate
 * refusal, the other the product's own file list.
 */
#include <gtest/gtest.h>

#include "update/update.h"
#include <httplib.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "ai/downloader.h"
#include "ai/engine_slot.h"
#include "app/app_state.h"
#include "app/commands/commands.h"
#include "support/comma_locale.h"
#include "support/fake_app.h"
#include "ai/support/https_server.h"
#include "ai/support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo::ai {
namespace {
namespace fs = std::filesystem;
using test::HttpsServer;

// A fixed seed gives the same bytes on every run, and different seeds keep the bodies apart, so a
// file stored under the wrong name would show.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string sha_of(const std::string& body, const fs::path& scratch) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed. Reusing one scratch path is fine because opening truncates it.
  std::ofstream(scratch, std::ios::binary) << body;
  return *update::sha256_hex(scratch);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three small files served under /m1, /m2 and /m3 of one loopback server.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bodies_ = {random_bytes(300000, 1), random_bytes(120000, 2), random_bytes(5000, 3)};
    const char* names[] = {"vision_model_fp16.onnx", "text_model_fp16.onnx", "tokenizer.json"};
    src_.bases = {server_.origin() + "/m1", server_.origin() + "/m2", server_.origin() + "/m3"};
    for (int i = 0; i < 3; ++i) {
      // The URL is spelled with the first base only. Requests to /m2 and /m3 in the tests below
      // come from the downloader putting another base in its place.
      src_.files.push_back({names[i], src_.bases[0] + "/repo/" + names[i],
                            sha_of(bodies_[i], tmp_.path() / "scratch"), bodies_[i].size()});
    }
    src_.extra_ca_file = server_.ca_file();
    // Short waits keep the failure tests quick. The speed limit, 20000 bytes per second over one
    // second, is what StalledBaseIsLeftAndTheNextResumes relies on to have a silent server given
    // up.
    src_.retry_wait = std::chrono::milliseconds(10);
    src_.low_speed_limit = 20000;
    src_.low_speed_time = std::chrono::seconds(1);
    dir_ = tmp_.path() / "models";
  }
  // Serves every file from base b (1..3) intact.
  void serve_all(int b) {
    for (int i = 0; i < 3; ++i) server_.on(path(b, i), HttpsServer::file(bodies_[i]));
  }
  // Bases count from 1, as in their URLs, but files count from 0, as in bodies_: path(2, 0) is
  // "/m2/repo/vision_model_fp16.onnx".
  std::string path(int b, int i) const { return "/m" + std::to_string(b) + "/repo/" + src_.files[i].name; }
  Result<std::string, AppError> run() { return ensure_models(&app_, dir_, src_); }
  std::vector<Json> events() const { return app_.payloads("model-download"); }
  // Besides the contents, this checks that no ".part" file is left behind once a download has been
  // accepted.
  void expect_all_stored() {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(read_all(dir_ / src_.files[i].name), bodies_[i]) << i;
      EXPECT_FALSE(fs::exists(dir_ / (src_.files[i].name + ".part")));
    }
  }

  test::TempDir tmp_;
  HttpsServer server_;
  test::FakeApp app_;
  ModelSource src_;
  std::vector<std::string> bodies_;
  fs::path dir_;
};

TEST_F(DownloaderTest, DownloadsVerifiesThenServesFromCache) {
  serve_all(1);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "cpu");
  expect_all_stored();
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().dump(),
            R"({"status":"downloading","file_name":"vision_model_fp16.onnx","progress":0.0,"message":"downloading from )" +
                src_.bases[0] + R"(","sha256_mismatch":null,"mirror":")" + src_.bases[0] + R"("})");
  EXPECT_EQ(ev.back().dump(),
            R"({"status":"locked","file_name":"-","progress":1.0,"message":"all models verified","sha256_mismatch":null,"mirror":"-"})");
  int verified = 0;
  double last = 0;
  for (const auto& e : ev) {
    EXPECT_GE(e["progress"].get<double>(), last);  // progress never goes back
    last = e["progress"].get<double>();
    // Adds 1 for an exact match only, so a "verified (cached)" event would not be counted as a
    // fresh download.
    verified += e["message"] == "verified";
  }
  EXPECT_EQ(verified, 3);

  // Second run: nothing is fetched; 1/3, 2/3 and 1 in shortest float form.
  server_.clear_requests();
  // Events and requests pile up in the fixture, so both are cleared to leave only what the second
  // run adds.
  app_.clear();
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(server_.requests().empty());
  ev = events();
  // One event for each cached file and a closing one.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["message"], "verified (cached)");
  // The digits show that progress is written as a float: 1/3 as a double would print
  // 0.3333333333333333.
  EXPECT_EQ(ev[0]["progress"].dump(), "0.33333334");
  EXPECT_EQ(ev[1]["progress"].dump(), "0.6666667");
  EXPECT_EQ(ev[2]["progress"].dump(), "1.0");
  EXPECT_EQ(ev[3]["message"], "all models verified");
}

// GTK sets LC_NUMERIC from the environment: under a decimal comma the
// progress keeps its fraction (not 0.0 or 1.0 cut at the '.').
TEST_F(DownloaderTest, ProgressIgnoresTheProcessLocale) {
  serve_all(1);
  ASSERT_TRUE(run().ok());
  // The first run only fills the cache. Dropping its events lets the indexes below start at the
  // cached run.
  app_.clear();
  {
    test::CommaLocale comma;
    ASSERT_TRUE(comma.active()) << "no decimal-comma locale: scripts/setup generates de_DE.UTF-8";
    ASSERT_TRUE(run().ok());
    // Sent directly to test a fraction the cached run does not produce. 0.4375 is 7/16, which a
    // float holds exactly, so the expected text has no rounding in it.
    emit_download_event(&app_, "downloading", "x", "m", std::nullopt, "-", 0.4375f);
  }
  auto ev = events();
  // Four events from the cached run and the one sent by hand, which is therefore ev[4].
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0]["progress"].dump(), "0.33333334");
  EXPECT_EQ(ev[1]["progress"].dump(), "0.6666667");
  EXPECT_EQ(ev[2]["progress"].dump(), "1.0");
  EXPECT_EQ(ev[4]["progress"].dump(), "0.4375");
}

TEST_F(DownloaderTest, MirrorFailuresMoveToTheNextBase) {
  // 404 on mirror 1, a redirect on mirror 2 for the text encoder, a working
  // mirror 3 for the rest.
  serve_all(3);
  server_.on(path(2, 1), [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(path(3, 1));
  });
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  expect_all_stored();
  const auto req = server_.requests();
  EXPECT_EQ(req[0], path(1, 0));
  EXPECT_EQ(req[1], path(2, 0));
  EXPECT_EQ(req[2], path(3, 0));
  // Each file starts over at the first base: /m3 delivered the first file, yet the second is asked
  // of /m1 again.
  EXPECT_EQ(req[3], path(1, 1));
  EXPECT_EQ(req[4], path(2, 1));
  EXPECT_EQ(req[5], path(3, 1));  // the redirect, followed
}

TEST_F(DownloaderTest, RefusedPortIsTriedThreeTimes) {
  src_.bases[0] = HttpsServer::refused_origin();
  // SetUp built the URLs from the old first base, so they must be rebuilt to agree with the
  // changed list.
  for (auto& f : src_.files) f.url = src_.bases[0] + "/repo/" + f.name;
  serve_all(2);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  expect_all_stored();
  // A refused connection never reaches this server, so the count is one request per file on the
  // second base.
  EXPECT_EQ(server_.requests().size(), 3u);  // only mirror 2 got requests
}

TEST_F(DownloaderTest, ShortBodyIsResumedByRangeOnTheNextBase) {
  serve_all(2);
  const std::string& v = bodies_[0];
  // The answer is complete as HTTP, with a length of 100000, but short of the 300000 bytes the
  // source lists. That differs from a connection that breaks midway, which
  // CutBodyEndsTheRunAndKeepsThePart covers.
  server_.on(path(1, 0), HttpsServer::file(v.substr(0, 100000)));
  ASSERT_TRUE(run().ok());
  expect_all_stored();
  const auto req = server_.requests();
  EXPECT_EQ(req[0], path(1, 0));
  // The server's record appends the Range value to the path. Bytes 0 to 99999 are already in the
  // part file, so the request starts at 100000.
  EXPECT_EQ(req[1], path(2, 0) + " bytes=100000-");
}

TEST_F(DownloaderTest, WholeFileAnsweringARangeRestartsThePartFile) {
  serve_all(2);
  server_.on(path(1, 0), HttpsServer::file(bodies_[0].substr(0, 100000)));
  server_.on(path(2, 0), [&](const httplib::Request&, httplib::Response& res) {
    // Ignores the Range header: 200 and the whole file.
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       // Appending these 300000 bytes to the 100000 already kept
                                       // would give a file of 400000 bytes. The stored file can
                                       // match only if the part is emptied first.
                                       sink.write(bodies_[0].data(), bodies_[0].size());
                                       sink.done();
                                       return true;
                                     });
  });
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string() << " " << ::testing::PrintToString(server_.requests());
  expect_all_stored();
  // The full answer must be used where it arrives, not treated as a failure that sends the
  // download on to the third base.
  for (const auto& q : server_.requests()) EXPECT_EQ(q.rfind("/m3", 0), std::string::npos) << q;
}

// Covers both meanings of a 416. With a part on disk, the part is dropped and the same base is
// asked again without a range; with no part, the base itself has failed.
TEST_F(DownloaderTest, RangeRefusedDeletesThePartOrFailsTheBase) {
  serve_all(3);
  server_.on(path(1, 0), HttpsServer::file(bodies_[0].substr(0, 100000)));
  // Mirror 2 refuses ranges but serves the whole file; mirror 1 always 416.
  server_.on(path(2, 0), [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      res.status = 416;
    } else {
      res.set_content(bodies_[0], "application/octet-stream");
    }
  });
  server_.on(path(1, 1), [](const httplib::Request&, httplib::Response& res) { res.status = 416; });
  ASSERT_TRUE(run().ok());
  expect_all_stored();
  const auto req = server_.requests();
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_GE(req.size(), 5u);
  EXPECT_EQ(req[1], path(2, 0) + " bytes=100000-");
  EXPECT_EQ(req[2], path(2, 0));  // again from byte 0, on the same base
  EXPECT_EQ(req[3], path(1, 1));  // 416 with nothing to resume: next base
  EXPECT_EQ(req[4], path(2, 1));
}

TEST_F(DownloaderTest, EndlessRangeRefusalFailsEveryBase) {
  for (int b = 1; b <= 3; ++b)
    server_.on(path(b, 0), [](const httplib::Request&, httplib::Response& res) { res.status = 416; });
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "download error: all mirrors failed for vision_model_fp16.onnx: HTTP 416 Requested Range Not Satisfiable");
  // One request per base: with no part to delete there is no second try on the same base, and the
  // first file's failure ends the run before the other files are asked for.
  EXPECT_EQ(server_.requests().size(), 3u);
}

// Every failing status is named with its reason phrase, not only the
// common ones; a code without one is given alone.
TEST_F(DownloaderTest, FailedStatusIsNamedWithItsReasonPhrase) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {409, "HTTP 409 Conflict"},
      {423, "HTTP 423 Locked"},
      {507, "HTTP 507 Insufficient Storage"},
      {599, "HTTP 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Registering a path again replaces its handler, so each case answers with its own status. The
    // captured c refers to an element of cases, which outlives the run.
    for (int b = 1; b <= 3; ++b)
      server_.on(path(b, 0), [&c](const httplib::Request&, httplib::Response& res) { res.status = c.status; });
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              std::string("download error: all mirrors failed for vision_model_fp16.onnx: ") + c.text);
  }
}

TEST_F(DownloaderTest, DigestMismatchOnEveryBase) {
  std::string bad = bodies_[1];
  // Flipping one bit keeps the length at 120000, so the size cannot give the damage away and only
  // the digest can.
  bad[7] ^= 1;
  for (int b = 1; b <= 3; ++b) {
    serve_all(b);
    // Must come after serve_all, which registers the intact body for the same path.
    server_.on(path(b, 1), HttpsServer::file(bad));
  }
  auto r = run();
  ASSERT_FALSE(r.ok());
  const std::string got = sha_of(bad, tmp_.path() / "bad");
  EXPECT_EQ(r.error().to_string(), "download error: all mirrors failed for text_model_fp16.onnx: expected " +
                                       src_.files[1].sha256 + ", got " + got);
  int verifying = 0;
  for (const auto& e : events()) {
    if (e["status"] != "verifying") continue;
    ++verifying;
    EXPECT_EQ(e["message"], "hash mismatch, switching mirror");
    EXPECT_EQ(e["sha256_mismatch"], "Expected " + src_.files[1].sha256 + ", Got " + got);
  }
  // One mismatch event per base, the last included, although no mirror is left to switch to after
  // it.
  EXPECT_EQ(verifying, 3);
  // A part with a wrong digest is deleted; kept, it would be taken for the start of a good file.
  EXPECT_FALSE(fs::exists(dir_ / "text_model_fp16.onnx.part"));
  EXPECT_FALSE(fs::exists(dir_ / "tokenizer.json"));  // later rows untouched
}

TEST_F(DownloaderTest, CutBodyEndsTheRunAndKeepsThePart) {
  serve_all(2);
  server_.on(path(1, 0), [&](const httplib::Request&, httplib::Response& res) {
    // Announces 300000 bytes but breaks off after 50000. The provider is called again with offset
    // 50000 after the first write, and returning false then ends the connection before the
    // promised length.
    res.set_content_provider(bodies_[0].size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 50000) return false;  // drop the connection
                               sink.write(bodies_[0].data(), 50000);
                               return true;
                             });
  });
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("download error: ", 0), 0u) << r.error().to_string();
  EXPECT_TRUE(fs::exists(dir_ / "vision_model_fp16.onnx.part"));
  // The second base has every file, yet it is never asked: a transfer that breaks midway ends the
  // run instead of moving on.
  for (const auto& q : server_.requests()) EXPECT_EQ(q.rfind("/m2", 0), std::string::npos);

  // The next start deletes the part and begins again from byte 0.
  server_.on(path(1, 0), HttpsServer::file(bodies_[0]));
  server_.clear_requests();
  ASSERT_TRUE(run().ok());
  // The recorded path has no " bytes=" after it, so no range was asked for although a part of the
  // file was on disk.
  EXPECT_EQ(server_.requests()[0], path(1, 0));
  expect_all_stored();
}

TEST_F(DownloaderTest, StalledBaseIsLeftAndTheNextResumes) {
  serve_all(2);
  // Shared with the server's thread, which may still be in the handler when
  // the test body has returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  server_.on(path(1, 0), [this, stop](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bodies_[0].size(), "application/octet-stream",
                             [this, stop](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 // These 8000 bytes are all that arrives. The speed then stays
                                 // below the fixture's limit, and the downloader gives up well
                                 // before the handler's 5 seconds are over.
                                 sink.write(bodies_[0].data(), 8000);
                                 return true;
                               }
                               // Holds the rest back until the download is over, 5 s at most.
                               (void)test::wait_until([&] { return stop->load(); }, "the download to end",
                                                      std::chrono::seconds(5));
                               return false;
                             });
  });
  auto r = run();
  *stop = true;
  // Checked only after stop is set: a failing ASSERT leaves the test at once, and the handler
  // would otherwise hold its connection until its own time limit.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  expect_all_stored();
  const auto req = server_.requests();
  ASSERT_GE(req.size(), 2u);
  // Only the start is compared, so the test does not fix the offset at which the download resumes.
  EXPECT_EQ(req[1].rfind(path(2, 0) + " bytes=", 0), 0u) << req[1];
}

TEST_F(DownloaderTest, DamagedFileIsReplacedAndUpperCaseDigestsMatch) {
  serve_all(1);
  for (auto& f : src_.files)
    for (auto& c : f.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directories(dir_);
  std::string changed = bodies_[2];
  // Same length, one bit changed: the stored file must be hashed to be found bad. The other two
  // files are absent, which gives the "missing" message checked below.
  changed[0] ^= 1;
  std::ofstream(dir_ / "tokenizer.json", std::ios::binary) << changed;
  test::LogCapture logs;
  ASSERT_TRUE(run().ok());
  expect_all_stored();
  // The message repeats the digest as the source gives it, here in upper case.
  EXPECT_TRUE(logs.contains("model tokenizer.json invalid (expected " + src_.files[2].sha256 + ", got "));
  EXPECT_TRUE(logs.contains("model vision_model_fp16.onnx invalid (missing), redownloading"));
}

TEST_F(DownloaderTest, NotEnoughSpaceFailsBeforeAnyRequest) {
  serve_all(1);
  // 2^60 bytes is more than a test disk has free, and still leaves room in 64 bits for the reserve
  // added to it.
  src_.files[0].size = std::uint64_t(1) << 60;
  auto r = run();
  ASSERT_FALSE(r.ok());
  struct statvfs st{};
  // The test never creates dir_, so this call succeeding shows that run() made the directory
  // before it gave up.
  ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
  const std::int64_t have = static_cast<std::int64_t>(st.f_bavail * st.f_frsize >> 20);
  // Other processes write meanwhile: the free space is compared in round terms.
  EXPECT_NEAR(static_cast<double>(free_space(dir_) >> 20), static_cast<double>(have), 64);
  // The need is the listed size plus 524288000 bytes, which is 500 MB in units of 2^20. For 2^60
  // that gives 1099511627776 + 500 = 1099511628276.
  const std::string prefix = fmt::format("download error: not enough disk space: need ~{}MB, have ",
                                         ((std::uint64_t(1) << 60) + 524288000) >> 20);
  const std::string text = r.error().to_string();
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // std::stod stops at the first character that is not part of the number, so a unit after it does
  // no harm.
  EXPECT_NEAR(std::stod(text.substr(prefix.size())), static_cast<double>(have), 64);
  EXPECT_TRUE(server_.requests().empty());
  // A directory that cannot be examined counts as having no space, not as an error.
  EXPECT_EQ(free_space(tmp_.path() / "does-not-exist"), 0u);
}

TEST_F(DownloaderTest, SecondInitialisationWaitsAndOnlyVerifies) {
  set_model_source(src_);
  // A flag already set stands for a download in progress elsewhere. The call answers "models not
  // ready" and must leave the flag alone, since it did not set it.
  std::atomic<bool> downloading{true};
  auto r = init_models_async(&app_, dir_, downloading);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "models not ready");
  EXPECT_TRUE(downloading.load());
  // Plays the part of the other download ending; the next call can then take the flag, and must
  // have cleared it by the time it returns.
  downloading = false;
  serve_all(1);
  test::LogCapture logs;
  ASSERT_TRUE(init_models_async(&app_, dir_, downloading).ok());
  EXPECT_FALSE(downloading.load());
  expect_all_stored();
  // The source is shared by the whole process, so later tests would otherwise be sent to this
  // test's server.
  set_model_source(product_source());
}

// Retry clicked again before the first Retry's initialisation has started
// starts no second one (which would report "models not ready" while the
// first downloads, or after its outcome); once that one has ended, Retry
// starts the next.
TEST_F(DownloaderTest, SecondRetryWhileTheFirstStartsStartsNone) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Holds the first initialisation in its first request, so the second click is sure to come while
  // it is still running. release stays true afterwards, so the later retry passes straight through
  // to the 404.
  server_.on(path(1, 0), [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock g(m);
    cv.wait(g, [&] { return release; });
    res.status = 404;
  });
  set_model_source(src_);
  auto state = std::make_shared<app::AppState>();
  state->model_dir = dir_;
  state->model_status = std::make_shared<ModelStatusSlot>();
  state->engine = std::make_shared<EngineSlot>();
  auto degraded = [&] {
    std::size_t n = 0;
    // Counts over all events since the test began, which is why the second failure is awaited as 2
    // and not as another 1.
    for (const auto& e : events()) n += e["message"].get<std::string>().starts_with("AI degraded: ");
    return n;
  };
  EXPECT_EQ(app::retry_models(state, app_).value(), Json(true));
  EXPECT_EQ(app::retry_models(state, app_).value(), Json(false));
  {
    // Changing release under the mutex keeps the handler from missing the wake-up between testing
    // the condition and going to sleep.
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::wait_until([&] { return degraded() == 1; }, "the first initialisation to fail"));
  EXPECT_EQ(status_text(*state->model_status).rfind("degraded: download error: ", 0), 0u)
      << status_text(*state->model_status);
  // Called as soon as the failure event has been seen, so the first initialisation must have given
  // up its claim by then or this click would be refused.
  EXPECT_EQ(app::retry_models(state, app_).value(), Json(true));
  // Also keeps the test from returning while the handler could still use the local mutex and
  // condition variable.
  ASSERT_TRUE(test::wait_until([&] { return degraded() == 2; }, "the next initialisation to fail"));
  EXPECT_FALSE(state->model_status->downloading.load());
  set_model_source(product_source());
}

TEST(DownloaderUnverified, PeerWithoutTrustedCertificateIsRefused) {
  HttpsServer server;
  test::TempDir tmp;
  server.on("/f", HttpsServer::file("abc"));
  ModelSource src;
  src.bases = {server.origin()};
  // extra_ca_file is left unset, unlike in the fixture, so nothing vouches for the server's
  // certificate.
  src.files = {{"f", server.origin() + "/f", std::string(64, '0'), 3}};
  src.retry_wait = std::chrono::milliseconds(1);
  // Passing no app is allowed: the download runs without a receiver for its events.
  auto r = ensure_models(nullptr, tmp.path(), src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("download error: all mirrors failed for f: ", 0), 0u);
  // The TLS handshake fails before any HTTP request is sent, so the server has nothing to record.
  EXPECT_TRUE(server.requests().empty());
}

// The published files of the pinned repository revision, on two bases.
TEST(ProductSource, PinsThePublishedFilesOfOneRevision) {
  // The revision is part of the path, which ties the digests and sizes below to one state of the
  // repository. Moving to another revision means changing all of them together.
  const std::string repo =
      "/onnx-community/siglip2-base-patch16-224-ONNX/resolve/ba1f3b0843f24bc5417d38e19c37b287d719b2f4";
  static const struct {
    const char* name;
    const char* path;
    const char* sha256;
    std::uint64_t size;
  } want[] = {
      {"vision_model_fp16.onnx", "/onnx/vision_model_fp16.onnx",
       "a1959f7bd3993a607e48839f6d01e25b876fe76afda301b028b78eef68aabd95", 186039516},
      {"text_model_fp16.onnx", "/onnx/text_model_fp16.onnx",
       "711da56ada0a4aa11c7dd3320df741081a3cae4f0ae1b5e5c6d5b294738d0eb0", 564862230},
      {"tokenizer.json", "/tokenizer.json",
       "cb9140fae3ac5122c972d37adf83e1248471a38147ad76f8215c8872c6fd8322", 34363039},
  };
  const ModelSource& src = product_source();
  ASSERT_EQ(src.bases, (std::vector<std::string>{"https://hf-mirror.com", "https://huggingface.co"}));
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(src.files.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const ModelSpec& f = src.files[i];
    EXPECT_EQ(f.name, want[i].name);
    // The URLs must begin with the first base exactly, as in the fixture, where the other bases
    // are put in its place.
    EXPECT_EQ(f.url, src.bases[0] + repo + want[i].path) << f.name;
    EXPECT_EQ(f.sha256, want[i].sha256) << f.name;
    EXPECT_EQ(f.size, want[i].size) << f.name;
  }
  // The fixture sets this field for its loopback server's certificate; the product's source must
  // name no extra authority.
  EXPECT_TRUE(src.extra_ca_file.empty());
}

}  // namespace
}  // namespace kavo::ai
