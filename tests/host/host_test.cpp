// Starts kavo-test-host as a child process and drives it over HTTP.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host.h"
#include "host_process.h"
#include "base/json.h"
#include "ingest/support/fixtures.h"
#include "media/formats.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::HostProcess;

class TestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KAVO_TEST_HOST")) GTEST_SKIP() << "KAVO_TEST_HOST is not set";
    host = std::make_unique<HostProcess>(home.path());
    ASSERT_GT(host->port(), 0) << "first line: " << host->first_line();
    client = std::make_unique<httplib::Client>("127.0.0.1", host->port());
    client->set_read_timeout(20, 0);
  }

  std::pair<int, Json> invoke(const std::string& name, const Json& args) {
    auto res = client->Post(("/invoke/" + name).c_str(), args.dump(), "application/json");
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  test::TempDir home;
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(TestHost, InvokesCommandsAndReportsRejections) {
  EXPECT_EQ(host->first_line(), "listening on http://127.0.0.1:" + std::to_string(host->port()) + "\n");

  EXPECT_EQ(invoke("set_setting", {{"key", "language"}, {"value", "zh"}}), std::make_pair(200, Json(nullptr)));
  EXPECT_EQ(invoke("get_setting", {{"key", "language"}}), std::make_pair(200, Json("zh")));
  EXPECT_EQ(invoke("get_setting", {{"key", "absent"}}), std::make_pair(200, Json(nullptr)));
  // setup_app ran: the start-up upgrades stored their versions.
  EXPECT_EQ(invoke("get_setting", {{"key", "embed_version"}}), std::make_pair(200, Json("pooler-v1")));
  EXPECT_EQ(invoke("get_folders", Json::object()), std::make_pair(200, Json::array()));

  auto [status, body] = invoke("set_rating", {{"fileId", "seven"}, {"rating", 3}});
  EXPECT_EQ(status, 400);
  std::string error = body.value("error", "");
  EXPECT_NE(error.find("set_rating"), std::string::npos) << error;
  EXPECT_NE(error.find("\"fileId\""), std::string::npos) << error;

  EXPECT_EQ(invoke("set_rating", {{"fileId", 1}, {"rating", 9}}),
            std::make_pair(400, Json{{"error", "rating must be between 0 and 5"}}));
  EXPECT_EQ(invoke("no_such_command", Json::object()).first, 400);

  auto logs = invoke("get_logs", {{"limit", 50}});
  ASSERT_EQ(logs.first, 200);
  bool found = false;
  for (const auto& line : logs.second) found |= line.get<std::string>().find("kavo: set_setting language=zh") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(TestHost, StreamsEventsAsServerSentEvents) {
  std::atomic<bool> open{false};
  std::string received;
  std::mutex m;
  std::thread reader([&] {
    httplib::Client sse("127.0.0.1", host->port());
    sse.set_read_timeout(20, 0);
    sse.Get(
        "/events", httplib::Headers{},
        [&](const httplib::Response&) {
          open = true;
          return true;
        },
        [&](const char* data, std::size_t n) {
          std::lock_guard<std::mutex> g(m);
          received.append(data, n);
          return received.find("data: [[1,2,0]]\n\n") == std::string::npos;
        });
  });
  for (int i = 0; i < 500 && !open; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(open.load());
  auto res = client->Post("/debug/emit/scan-complete", "[[1,2,0]]", "application/json");
  ASSERT_TRUE(res);
  reader.join();
  EXPECT_NE(received.find("event: scan-complete\ndata: [[1,2,0]]\n\n"), std::string::npos) << received;
}

TEST_F(TestHost, ServesOnlyFilesInsideTheThumbnailCache) {
  fs::path thumbs = home.path() / "data" / "app.kavo.photos" / "cache" / "thumbnails";
  std::ofstream(thumbs / "t.jpg", std::ios::binary) << "JPEGDATA";
  std::ofstream(home.path() / "secret.txt") << "secret";
  fs::create_symlink(home.path() / "secret.txt", thumbs / "link.jpg");

  // Every byte but the unreserved ones percent-encoded, "/" included.
  auto encoded = [](const fs::path& p) {
    std::string out = "/asset/";
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  auto ok = client->Get(encoded(thumbs / "t.jpg").c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "JPEGDATA");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/jpeg");
  for (const fs::path& p : {home.path() / "secret.txt", thumbs / "link.jpg", thumbs / ".." / ".." / "db.sqlite",
                            thumbs / "missing.jpg", thumbs}) {
    auto res = client->Get(encoded(p).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << p;
  }
}

// Every body the host parses is refused past 128 levels of nesting, and the
// host answers the next call.
TEST_F(TestHost, RefusesDeeplyNestedBodies) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  for (const char* route : {"/invoke/get_folders", "/debug/emit/scan-complete", "/bridge"}) {
    auto res = client->Post(route, deep, "application/json");
    ASSERT_TRUE(res) << route;
    Json body = Json::parse(res->body, nullptr, false);
    std::string error = body.is_object() ? body.value("error", "") : "";
    EXPECT_NE(error.find("nested deeper than 128 levels"), std::string::npos) << route << ": " << res->body;
    EXPECT_EQ(invoke("get_folders", Json::object()), std::make_pair(200, Json::array())) << route;
  }
  // 128 levels still parse.
  auto res = client->Post("/debug/emit/x", std::string(128, '[') + std::string(128, ']'), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(TestHost, QuitStopsTheHostCleanly) {
  auto res = client->Post("/quit", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(host->wait_exit(), 0);
}

TEST_F(TestHost, SigtermStopsTheHostCleanly) {
  ASSERT_EQ(invoke("get_folders", Json::object()).first, 200);
  ::kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0);
}

// Empty, one-byte and cut files of every admitted extension in a library:
// each command that decodes answers, the EXIF back-fill ends, and a restart
// (whose thumbnail prewarm reaches every file again) lives too.
TEST_F(TestHost, DamagedFilesNeverEndTheProcess) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  std::vector<std::string> paths;
  for (const auto& f : media::image_formats()) {
    if (!f.scanned) continue;
    const std::string ext(f.extension);
    const fs::path whole = home.path() / ("whole." + ext);
    test::write_admitted(whole, ext);
    const std::string bytes = test::read_bytes(whole);
    for (std::size_t keep : {std::size_t(0), std::size_t(1), std::size_t(40), bytes.size() / 2}) {
      const fs::path p = photos / (std::to_string(keep) + "." + ext);
      test::write_bytes(p, bytes.substr(0, keep));
      paths.push_back(p.string());
    }
  }
  ASSERT_EQ(paths.size(), 44u);

  auto log_count = [&](const std::string& needle) {
    auto [status, lines] = invoke("get_logs", {{"limit", 5000}});
    if (status != 200) return -1;
    int n = 0;
    for (const auto& l : lines) n += l.get<std::string>().find(needle) != std::string::npos;
    return n;
  };
  // Waits for more than `seen` log lines holding `needle`: the back end's
  // background work has no reply of its own.
  auto wait_for_log = [&](const std::string& needle, int seen = 0) {
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      int n = log_count(needle);
      if (n < 0) return false;
      if (n > seen) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto every_command_answers = [&] {
    for (const auto& p : paths) {
      const int status = invoke("get_thumbnail", {{"path", p}}).first;
      ASSERT_EQ(status, 200) << p;
    }
    EXPECT_EQ(invoke("compute_reject_metrics", Json::object()).first, 200);
    EXPECT_EQ(invoke("find_duplicates", Json::object()).first, 200);
  };

  const int backfills = log_count("exif backfill complete");
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  EXPECT_TRUE(wait_for_log("exif backfill complete", backfills));
  every_command_answers();
  EXPECT_EQ(host->wait_exit(0ms), -1);

  host.reset();
  host = std::make_unique<HostProcess>(home.path());
  ASSERT_GT(host->port(), 0) << "first line: " << host->first_line();
  client = std::make_unique<httplib::Client>("127.0.0.1", host->port());
  client->set_read_timeout(20, 0);
  EXPECT_TRUE(wait_for_log("thumb prewarm: finished queueing 44 files"));
  every_command_answers();
  EXPECT_EQ(host->wait_exit(0ms), -1);
}

TEST(TestHostUpdate, CheckUpdateAsksTheGivenLoopbackBase) {
  if (!std::getenv("KAVO_TEST_HOST")) GTEST_SKIP() << "KAVO_TEST_HOST is not set";
  httplib::Server manifest;
  manifest.Get("/version.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"9.9","platforms":{"linux":{"sha256":"00","url":"https://x/kavo"}}})",
                    "application/json");
  });
  int port = manifest.bind_to_any_port("127.0.0.1");
  std::thread t([&] { manifest.listen_after_bind(); });
  test::TempDir home;
  HostProcess host(home.path(), {"--update-base", "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(host.port(), 0) << host.first_line();
  httplib::Client client("127.0.0.1", host.port());
  client.set_read_timeout(20, 0);
  auto res = client.Post("/invoke/check_update", "{}", "application/json");
  manifest.stop();
  t.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json info = Json::parse(res->body);
  EXPECT_EQ(info["available"], true);
  EXPECT_EQ(info["version"], "9.9");
  EXPECT_EQ(info["url"], "https://x/kavo");
  EXPECT_EQ(info["local_sha"].get<std::string>().size(), 64u);
  EXPECT_EQ(info["remote_sha"], "00");
}

TEST(TestHostOptions, ModelTableNestedTooDeepIsRefused) {
  test::TempDir dir;
  std::ofstream(dir.path() / "models.json") << std::string(1'000'000, '[') << std::string(1'000'000, ']');
  std::string file = (dir.path() / "models.json").string();
  std::vector<std::string> all{"kavo-test-host", "--models", file};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  auto r = host::parse_options(static_cast<int>(argv.size()), argv.data());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nested deeper than 128 levels"), std::string::npos) << r.error();
}

TEST(TestHostOptions, UpdateBaseMustBeLoopback) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--port", "0"}, true},
      {{"--update-base", "http://127.0.0.1:8080"}, true},
      {{"--update-base", "http://localhost"}, true},
      {{"--update-base", "http://127.0.0.1.example.com"}, false},
      {{"--update-base", "https://updates.example.com"}, false},
      {{"--port", "70000"}, false},
      {{"--port"}, false},
      {{"--bogus"}, false},
  };
  for (auto& c : cases) {
    std::vector<std::string> all{"kavo-test-host"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    EXPECT_EQ(host::parse_options(static_cast<int>(argv.size()), argv.data()).ok(), c.ok) << c.args[0];
  }
}

}  // namespace
}  // namespace kavo
