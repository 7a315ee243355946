// What a user must be able to rely on whatever the back end is asked: every
// call answers, a library folder is a folder of photos, batch edits never
// hold the store for long, nothing of KAVO's stays in the user's folders,
// one thumbnail per photo, and the host's routes answer only its own page.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host_fixture.h"
#include "host_process.h"
#include "ingest/support/fixtures.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KAVO_TEST_HOST")) GTEST_SKIP() << "KAVO_TEST_HOST is not set";
    start();
  }

  void start(std::vector<std::string> extra = {}) {
    host = std::make_unique<test::HostProcess>(home.path(), std::move(extra));
    ASSERT_GT(host->port(), 0) << "first line: " << host->first_line();
  }

  // One client per call, so that calls from several threads run at once.
  std::pair<int, Json> invoke(const std::string& name, const Json& args, int timeout_s = 120) const {
    httplib::Client client("127.0.0.1", host->port());
    client.set_read_timeout(timeout_s, 0);
    return test::invoke_on(client, name, args);
  }

  std::string error_of(const std::pair<int, Json>& r) const {
    return r.second.is_object() ? r.second.value("error", std::string()) : std::string();
  }

  // The slowest of a few calls of `name` on an idle host: the anchor the
  // waits of a busy host are judged against.
  Clock::duration anchor(const std::string& name, const Json& args) const {
    Clock::duration worst{};
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      EXPECT_EQ(invoke(name, args).first, 200);
      worst = std::max(worst, Clock::now() - t0);
    }
    return worst;
  }

  fs::path data_dir() const { return home.path() / "data" / "app.kavo.photos"; }

  test::TempDir home;
  std::unique_ptr<test::HostProcess> host;
};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// ---- 1. every command answers ----

// With no engine loaded (no model files), every command that needs one,
// called twice per processor at once, answers; and get_folders, which
// needs none, keeps answering meanwhile within its idle anchor's reach.
TEST_F(Reliability, EngineCommandsAnswerWithoutAnEngine) {
  const unsigned procs = std::max(2u, std::thread::hardware_concurrency());
  // Enough photos that the calls' tasks overfill the AI queue (1,000), which
  // nothing empties without an engine.
  const int files = static_cast<int>(1000 / procs + 100);
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  test::write_image(photos / "0.jpg", 8, 8);
  for (int i = 1; i < files; ++i) fs::copy_file(photos / "0.jpg", photos / fmt::format("{}.jpg", i));
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  ASSERT_EQ(invoke("add_custom_tag", {{"name", "cat"}, {"threshold", 0.1}}).first, 200);
  ASSERT_EQ(invoke("get_ai_status", Json::object()).second, Json("unknown"));
  const auto idle = anchor("get_folders", Json::object());
  const auto bound = 1s + 20 * idle;

  struct Case {
    const char* command;
    Json args;
    const char* error_part;  // nullptr: answers with a value
  } cases[] = {
      {"run_ai_tagging", Json::object(), "AI engine not ready"},
      {"run_ai_tagging", {{"tagIds", Json::array({1})}}, "AI engine not ready"},
      {"search", {{"query", "cat"}, {"mode", "semantic"}}, "not ready"},
      {"add_custom_tag", {{"name", "dog"}, {"threshold", 0.1}}, nullptr},
      {"compute_reject_metrics", Json::object(), nullptr},
      {"retry_models", Json::object(), nullptr},
      {"set_ai_provider", {{"provider", "cpu"}}, nullptr},
      {"get_ai_status", Json::object(), nullptr},
  };
  std::vector<std::future<std::pair<int, Json>>> calls;
  std::vector<const Case*> of;
  for (unsigned i = 0; i < 2 * procs; ++i)
    for (const auto& c : cases) {
      of.push_back(&c);
      calls.push_back(std::async(std::launch::async, [&, c = &c] { return invoke(c->command, c->args, 30); }));
    }
  std::atomic<bool> done{false};
  Clock::duration slowest{};
  int probes = 0;
  std::thread prober([&] {
    while (!done.load()) {
      const auto t0 = Clock::now();
      const auto r = invoke("get_folders", Json::object(), 30);
      slowest = std::max(slowest, Clock::now() - t0);
      ++probes;
      if (r.first != 200) slowest = std::max<Clock::duration>(slowest, 30s);
    }
  });
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto r = calls[i].get();
    SCOPED_TRACE(of[i]->command);
    if (!of[i]->error_part) {
      EXPECT_EQ(r.first, 200) << r.second.dump();
    } else {
      EXPECT_EQ(r.first, 400) << r.second.dump();
      EXPECT_NE(error_of(r).find(of[i]->error_part), std::string::npos) << r.second.dump();
    }
  }
  done = true;
  prober.join();
  EXPECT_GT(probes, 0);
  EXPECT_LE(slowest, bound) << "get_folders took " << ms(slowest) << " ms against an idle " << ms(idle) << " ms";

  // The reason is the page's language.
  ASSERT_EQ(invoke("set_setting", {{"key", "language"}, {"value", "zh-CN"}}).first, 200);
  EXPECT_NE(error_of(invoke("run_ai_tagging", Json::object())).find("AI 引擎尚未就绪"), std::string::npos);
}

// ---- 2. a library folder is a folder of photos ----

// add_folder refuses the whole disk, the kernel's file systems (also through
// a link) and KAVO's own directories, each with its reason, and takes home
// and ordinary folders; a refused path leaves no folder behind.
TEST_F(Reliability, AddFolderTakesOnlyFoldersOfPhotos) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  fs::create_directories(home.path() / "cache" / "app.kavo.photos");
  fs::create_directory_symlink("/proc/self", home.path() / "to-proc");
  fs::create_directory_symlink(data_dir(), home.path() / "to-data");
  const char* kDisk = "The whole disk cannot be";
  const char* kSystem = "This is a folder of the system";
  const char* kKavo = "KAVO's own library";
  struct Case {
    std::string path;
    const char* error_part;  // nullptr: taken
  } cases[] = {
      {"/", kDisk},
      {"/proc", kSystem},
      {"/proc/self/root/proc", kSystem},
      {"/sys", kSystem},
      {"/sys/kernel", kSystem},
      {"/sys/fs/cgroup", kSystem},
      {"/dev", kSystem},
      {"/run", kSystem},
      {(home.path() / "to-proc").string(), kSystem},
      {data_dir().string(), kKavo},
      {(data_dir() / "cache" / "thumbnails").string(), kKavo},
      {(home.path() / "to-data" / "cache").string(), kKavo},
      {(home.path() / "cache" / "app.kavo.photos").string(), kKavo},
      {home.path().string(), nullptr},
      {photos.string(), nullptr},
  };
  std::size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!fs::is_directory(c.path)) continue;  // a system without it
    const auto r = invoke("add_folder", {{"path", c.path}});
    if (!c.error_part) {
      EXPECT_EQ(r.first, 200) << r.second.dump();
      taken += r.first == 200;
    } else {
      EXPECT_EQ(r.first, 400) << r.second.dump();
      EXPECT_NE(error_of(r).find(c.error_part), std::string::npos) << r.second.dump();
    }
  }
  EXPECT_EQ(invoke("get_folders", Json::object()).second.size(), taken);

  ASSERT_EQ(invoke("set_setting", {{"key", "language"}, {"value", "zh-CN"}}).first, 200);
  EXPECT_NE(error_of(invoke("add_folder", {{"path", "/"}})).find("不能把整个磁盘"), std::string::npos);
}

// ---- 3. batch tag edits never hold the store for long ----

// Many names on 10,000 photos: a command that waits for the store answers
// within reach of its idle anchor meanwhile; and an edit cut short by a
// kill is undone whole at the next start, never left half applied.
TEST_F(Reliability, BatchTagEditsHoldTheStoreBriefly) {
  constexpr int kFiles = 10000;
  constexpr int kNames = 60;
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  for (int i = 0; i < kFiles; ++i) std::ofstream(photos / fmt::format("p{:05}.jpg", i));
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  const auto listed = invoke("get_photos", Json::object());
  ASSERT_EQ(listed.first, 200);
  Json ids = Json::array();
  for (const auto& p : listed.second) ids.push_back(p["id"]);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  Json names = Json::array();
  for (int i = 0; i < kNames; ++i) names.push_back(fmt::format("name{}", i));
  const Json probe_args = {{"fileId", ids[0]}};

  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"add_tags_to_files", {{"fileIds", ids}, {"tags", names}}},
      {"clear_tags_from_files", {{"fileIds", ids}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto idle = anchor("get_file_tags", probe_args);
    const auto bound = 500ms + 20 * idle;
    auto edit = std::async(std::launch::async, [&] { return invoke(c.command, c.args); });
    Clock::duration slowest{};
    while (edit.wait_for(0ms) != std::future_status::ready) {
      const auto t0 = Clock::now();
      EXPECT_EQ(invoke("get_file_tags", probe_args).first, 200);
      slowest = std::max(slowest, Clock::now() - t0);
    }
    EXPECT_EQ(edit.get().first, 200);
    EXPECT_LE(slowest, bound) << "get_file_tags took " << ms(slowest) << " ms against an idle " << ms(idle) << " ms";
  }

  // Killed part way: after the next start no photo or every photo has them.
  auto edit = std::async(std::launch::async, [&] { return invoke("add_tags_to_files", cases[0].args); });
  ASSERT_TRUE(test::wait_until([&] { return invoke("get_file_tags", probe_args).second.size() > 0; },
                               "the edit to reach the first photo"));
  ::kill(host->pid(), SIGKILL);
  edit.get();
  host->wait_exit();
  start();
  std::set<std::size_t> counts;
  for (const auto& id : {ids[0], ids[kFiles / 2], ids[kFiles - 1]})
    counts.insert(invoke("get_file_tags", {{"fileId", id}}).second.size());
  ASSERT_EQ(counts.size(), 1u) << "an edit cut short stayed in part";
  EXPECT_TRUE(*counts.begin() == 0 || *counts.begin() == kNames) << *counts.begin();
}

// ---- 5. one photo, one cached thumbnail ----

// Every spelling of one photo's path names the same thumbnail; a file of
// the cache is served as it is, never thumbnailed again.
TEST_F(Reliability, EverySpellingOfAPhotoSharesOneThumbnail) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos / "sub");
  test::write_image(photos / "a.jpg", 64, 48);
  fs::create_directory_symlink(photos, home.path() / "link");
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  const fs::path thumbs = data_dir() / "cache" / "thumbnails";
  auto cached = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(thumbs, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      n += it->path().extension() == ".jpg";
    return n;
  };
  // The folder's prewarm makes the first one.
  ASSERT_TRUE(test::wait_until([&] { return cached() == 1; }, "the prewarm's thumbnail"));
  const std::string p = photos.string();
  const std::string spellings[] = {
      p + "/a.jpg",
      "/" + p + "/a.jpg",
      p + "/./a.jpg",
      p + "/sub/../a.jpg",
      "/proc/self/root" + p + "/a.jpg",
      (home.path() / "link" / "a.jpg").string(),
  };
  std::set<std::string> answers;
  for (const auto& path : spellings) {
    const auto r = invoke("get_thumbnail", {{"path", path}});
    ASSERT_EQ(r.first, 200) << path << ": " << r.second.dump();
    answers.insert(r.second.get<std::string>());
  }
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(cached(), 1u);
  const std::string thumb = *answers.begin();
  const auto again = invoke("get_thumbnail", {{"path", thumb}});
  ASSERT_EQ(again.first, 200) << again.second.dump();
  EXPECT_EQ(again.second, Json(thumb));
  EXPECT_EQ(cached(), 1u);
}

// ---- 9. the test host answers its own page only ----

// Every route refuses a page of another origin and a page reached by DNS
// rebinding, as /invoke does; GET routes are held to their Host (a foreign
// page cannot read what they answer anyway). A range past a file's end is
// unsatisfiable.
TEST_F(Reliability, EveryHostRouteAnswersItsOwnPageOnly) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  test::write_bytes(photos / "a.png", std::string(1000, 'x'));
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  std::string asset = "/asset/";
  for (unsigned char ch : (photos / "a.png").string())
    asset += std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' ? std::string(1, static_cast<char>(ch))
                                                                     : fmt::format("%{:02X}", ch);
  const std::string port = std::to_string(host->port());
  const std::string self = "127.0.0.1:" + port;
  struct Sender {
    const char* what;
    std::string host, origin;  // "" origin: none sent
    bool own;
  } senders[] = {
      {"the host's own page", self, "http://" + self, true},
      {"a client that is no page", self, "", true},
      {"a page of another origin", self, "http://evil.example", false},
      {"DNS rebinding", "evil.example:" + port, "", false},
  };
  struct Route {
    const char* method;
    std::string path;
  } routes[] = {
      {"POST", "/debug/emit/folder-watch-failed"},
      {"GET", asset},
      {"GET", "/index.html"},
      {"GET", "/events"},
      {"POST", "/quit"},  // the host's own call is sent last: it stops the host
  };
  for (const auto& r : routes) {
    for (const auto& who : senders) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + " from " + who.what);
      if (std::string(r.path) == "/quit" && who.own) continue;  // sent last, below
      httplib::Client client("127.0.0.1", host->port());
      client.set_read_timeout(20, 0);
      httplib::Request req;
      req.method = r.method;
      req.path = r.path;
      req.headers = {{"Host", who.host}};
      if (!who.origin.empty()) req.headers.emplace("Origin", who.origin);
      if (std::string(r.method) == "POST") {
        req.headers.emplace("Content-Type", "application/json");
        req.body = "\"/outside/path\"";
      }
      int status = 0;
      req.response_handler = [&](const httplib::Response& head) {
        status = head.status;
        return std::string(r.path) != "/events";  // the stream stays open: its status is enough
      };
      client.send(req);
      if (who.own) {
        EXPECT_EQ(status, 200);
      } else {
        EXPECT_EQ(status, 403);
        EXPECT_EQ(invoke("get_folders", Json::object()).first, 200) << "a foreign call stopped the host";
      }
    }
  }
  {
    httplib::Client client("127.0.0.1", host->port());
    auto res = client.Post("/quit", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(host->wait_exit(), 0);
  start();
  struct RangeCase {
    const char* range;
    int status;
    const char* content_range;
  } ranges[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000"},
      {"bytes=990-", 206, "bytes 990-999/1000"},
      {"bytes=-10", 206, "bytes 990-999/1000"},
      {"bytes=1000-", 416, "bytes */1000"},
      {"bytes=5000-6000", 416, "bytes */1000"},
  };
  for (const auto& c : ranges) {
    SCOPED_TRACE(c.range);
    httplib::Client client("127.0.0.1", host->port());
    auto res = client.Get(asset.c_str(), httplib::Headers{{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
  }
}

}  // namespace
}  // namespace kavo
