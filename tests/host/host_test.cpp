// Starts kavo-test-host as a child process and drives it over HTTP.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <iterator>
#include <random>
#include <thread>

#include "host.h"
#include "host_fixture.h"
#include "host_process.h"
#include "base/json.h"
#include "base/utf8.h"
#include "ingest/support/fixtures.h"
#include "media/formats.h"
#include "store/db.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::HostProcess;

class TestHost : public test::HostTest {
 protected:
  // Lines of the log holding `needle`, newest first.
  std::vector<std::string> log_lines(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : invoke("get_logs", {{"limit", 500}}).second)
      if (l.get<std::string>().find(needle) != std::string::npos) out.push_back(l.get<std::string>());
    return out;
  }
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
  ASSERT_TRUE(test::wait_until([&] { return open.load(); }, "the event stream to open"));
  auto res = client->Post("/debug/emit/scan-complete", "[[1,2,0]]", "application/json");
  ASSERT_TRUE(res);
  reader.join();
  EXPECT_NE(received.find("event: scan-complete\ndata: [[1,2,0]]\n\n"), std::string::npos) << received;
}

// Every byte but the unreserved ones percent-encoded, "/" included.
std::string asset_route(const fs::path& p) {
  std::string out = "/asset/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST_F(TestHost, ServesOnlyFilesInsideTheThumbnailCache) {
  fs::path thumbs = home.path() / "data" / "app.kavo.photos" / "cache" / "thumbnails";
  std::ofstream(thumbs / "t.jpg", std::ios::binary) << "JPEGDATA";
  std::ofstream(home.path() / "secret.txt") << "secret";
  fs::create_symlink(home.path() / "secret.txt", thumbs / "link.jpg");

  auto ok = client->Get(asset_route(thumbs / "t.jpg").c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "JPEGDATA");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/jpeg");
  for (const fs::path& p : {home.path() / "secret.txt", thumbs / "link.jpg", thumbs / ".." / ".." / "db.sqlite",
                            thumbs / "missing.jpg", thumbs}) {
    auto res = client->Get(asset_route(p).c_str());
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
    int n = 0;
    return test::wait_until([&] { return (n = log_count(needle)) < 0 || n > seen; }, "the log line " + needle, 120s)
           && n > seen;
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

  start();
  EXPECT_TRUE(wait_for_log("thumb prewarm: finished queueing 44 files"));
  every_command_answers();
  EXPECT_EQ(host->wait_exit(0ms), -1);
}

// ---- what a hostile page or caller may do ----

// A file of a library folder is served with the format table's type, or as
// bytes to download, and never as a document that runs script.
TEST_F(TestHost, ServesLibraryFilesAsImagesThatRunNoScript) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  test::write_image(photos / "a.jpg", 16, 16);
  test::write_bytes(photos / "b.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)");
  test::write_bytes(photos / "c.html", "<script>alert(1)</script>");
  test::write_bytes(photos / "d.png", "<html><script>alert(1)</script></html>");  // a page under an image name
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.jpg", "image/jpeg"},
      {"b.svg", "image/svg+xml"},
      {"c.html", "application/octet-stream"},
      {"d.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto res = client->Get(asset_route(photos / c.name).c_str());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox") << c.name;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

// Commands run only for the host's own page (or a client that is no page):
// a page of another origin, a page reached by DNS rebinding and a body not
// declared JSON (what a no-cors POST sends) are refused before anything runs.
TEST_F(TestHost, RunsCommandsOnlyForItsOwnOrigin) {
  const std::string port = std::to_string(host->port());
  const std::string self = "127.0.0.1:" + port;
  struct Case {
    const char* what;
    std::string host, origin, type;  // "" origin: none sent
    bool runs;
  } cases[] = {
      {"the host's own page", self, "http://" + self, "application/json", true},
      {"its page under the name localhost", "localhost:" + port, "http://localhost:" + port, "application/json", true},
      {"a client that is no page", self, "", "application/json", true},
      {"JSON with a charset", self, "http://" + self, "application/json; charset=utf-8", true},
      {"a page of another origin", self, "http://evil.example", "application/json", false},
      {"a page on another port", self, "http://127.0.0.1:1", "application/json", false},
      {"an opaque origin", self, "null", "application/json", false},
      {"DNS rebinding", "evil.example:" + port, "http://evil.example:" + port, "application/json", false},
      {"rebinding without an origin", "evil.example:" + port, "", "application/json", false},
      {"a no-cors POST", self, "http://evil.example", "text/plain;charset=UTF-8", false},
      {"a body of text", self, "", "text/plain", false},
      {"no content type", self, "", "", false},
      {"a look-alike type", self, "", "application/jsonp", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string value = "v" + std::to_string(++n);
    httplib::Headers headers{{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    const Json args{{"key", "probe"}, {"value", value}};
    // Sent as built: the client adds no type of its own.
    auto post = [&](const char* route, const std::string& body) {
      httplib::Request req;
      req.method = "POST";
      req.path = route;
      req.headers = headers;
      if (!c.type.empty()) req.headers.emplace("Content-Type", c.type);
      req.body = body;
      return client->send(req);
    };
    auto res = post("/invoke/set_setting", args.dump());
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.runs ? 200 : 403) << c.what << ": " << res->body;
    EXPECT_EQ(invoke("get_setting", {{"key", "probe"}}).second == Json(value), c.runs) << c.what;

    const Json op{{"op", "window.is_maximized"}};
    auto bridge = post("/bridge", op.dump());
    ASSERT_TRUE(bridge) << c.what;
    EXPECT_EQ(bridge->status, c.runs ? 200 : 403) << c.what << ": " << bridge->body;
    EXPECT_EQ(Json::parse(bridge->body, nullptr, false).value("ok", false), c.runs) << c.what;
  }
}

// A request past the bounds is answered with an error at once, and the host
// answers the next call.
TEST_F(TestHost, RefusesRequestsPastTheirBounds) {
  auto keys = [](std::size_t n) {
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    return out + "}";
  };
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // nullptr: the command runs
  } cases[] = {
      {"an object of 1,024 keys", keys(1024), nullptr},
      {"an object of 1,025 keys", keys(1025), "more than 1024 object keys"},
      {"an object of 100,000 keys", keys(100'000), "more than 1024 object keys"},
      {"keys spread over nested objects", "{\"a\":[" + keys(600) + "," + keys(600) + "]}", "more than 1024 object keys"},
      {"a body of 32 MiB", "{\"a\":\"" + std::string((32u << 20) - 8, 'x') + "\"}", nullptr},
      {"a body over 32 MiB", "{\"a\":\"" + std::string((32u << 20) - 7, 'x') + "\"}", "request larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    auto res = client->Post("/invoke/get_folders", c.body, "application/json");
    ASSERT_TRUE(res) << c.what;
    if (!c.error) {
      EXPECT_EQ(res->status, 200) << c.what << ": " << res->body.substr(0, 200);
    } else {
      EXPECT_EQ(res->status, 400) << c.what;
      EXPECT_NE(res->body.find(c.error), std::string::npos) << c.what << ": " << res->body.substr(0, 200);
    }
    EXPECT_EQ(invoke("get_folders", Json::object()), std::make_pair(200, Json::array())) << c.what;
  }
}

// A folder under a second spelling is refused; a library of an earlier build
// may still hold both spellings, which name each photo twice: that is one
// file, one photo under the first spelling, never its own duplicate.
TEST_F(TestHost, OneFileUnderTwoSpellingsIsNeverItsOwnDuplicate) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos / "sub");
  fs::create_directory_symlink(photos, home.path() / "link");
  test::write_image(photos / "a.jpg", 32, 32, 3, 7);
  fs::copy_file(photos / "a.jpg", photos / "sub" / "copy.jpg");  // a real copy: one group of two
  const fs::path library = home.path() / "data" / "app.kavo.photos" / "db.sqlite";
  struct Case {
    const char* what;
    std::string second;  // the same folder, spelled otherwise
  } cases[] = {
      {"a link to the folder", (home.path() / "link").string()},
      {"a detour through ..", (photos / "sub" / "..").string()},
      {"a doubled slash", home.path().string() + "//photos/sub/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [s1, first] = invoke("add_folder", {{"path", photos.string()}});
    ASSERT_EQ(s1, 200);
    auto [s2, refused] = invoke("add_folder", {{"path", c.second}});
    EXPECT_EQ(s2, 400) << refused.dump();

    // The earlier build took the second spelling as a folder of its own.
    host.reset();
    {
      auto db = store::Db::open(library);
      ASSERT_TRUE(db.ok()) << db.error();
      ASSERT_TRUE((*db)->add_folder(c.second).ok());
    }
    start();
    ASSERT_EQ(invoke("scan_folders", Json::object()).first, 200);
    auto [fs0, folders] = invoke("get_folders", Json::object());
    ASSERT_EQ(folders.size(), 2u) << folders.dump();
    std::int64_t second = 0;
    for (const auto& f : folders)
      if (f["id"].get<std::int64_t>() != first.get<std::int64_t>()) second = f["id"];

    auto [status, groups] = invoke("find_duplicates", Json::object());
    ASSERT_EQ(status, 200);
    // One group: a.jpg and its copy, each once.
    ASSERT_EQ(groups.size(), 1u) << groups.dump();
    std::set<std::string> names;
    for (const auto& rec : groups[0]) names.insert(rec["filename"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"a.jpg", "copy.jpg"})) << groups.dump();
    EXPECT_EQ(groups[0].size(), 2u) << groups.dump();

    // The second spelling names no photo of its own: one file is one
    // photo, under the spelling that had it first.
    auto [ps, page] = invoke("get_photos", {{"folderId", second}});
    ASSERT_EQ(ps, 200);
    for (const auto& rec : page) EXPECT_NE(rec["filename"], "a.jpg") << page.dump();
    // The first spelling's row of it stays.
    auto [fs1, kept] = invoke("get_photos", {{"folderId", first}});
    bool row_kept = false;
    for (const auto& rec : kept) row_kept = row_kept || rec["path"] == (photos / "a.jpg").string();
    EXPECT_TRUE(row_kept) << kept.dump();

    ASSERT_EQ(invoke("remove_folder", {{"id", second}}).first, 200);
    ASSERT_EQ(invoke("remove_folder", {{"id", first}}).first, 200);
  }
  // Deleting the only entry of a file still deletes it.
  auto [s, id] = invoke("add_folder", {{"path", photos.string()}});
  ASSERT_EQ(s, 200);
  auto [ps, page] = invoke("get_photos", {{"folderId", id}});
  Json ids = Json::array();
  for (const auto& rec : page)
    if (rec["filename"] == "copy.jpg") ids.push_back(rec["id"]);
  auto [ds, deleted] = invoke("delete_files", {{"fileIds", ids}});
  EXPECT_EQ(ds, 200);
  EXPECT_EQ(deleted.value("deleted", -1), 1) << deleted.dump();
  EXPECT_FALSE(fs::exists(photos / "sub" / "copy.jpg"));
}

// Repeats of a tag name are one name before the store is touched.
TEST_F(TestHost, MergesRepeatedTagNames) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  test::write_image(photos / "a.jpg", 16, 16);
  auto [s, folder] = invoke("add_folder", {{"path", photos.string()}});
  ASSERT_EQ(s, 200);
  const std::int64_t id = invoke("get_photos", {{"folderId", folder}}).second.at(0)["id"];
  auto call = [&](const Json& tags) { return invoke("add_tags_to_files", {{"fileIds", {id}}, {"tags", tags}}); };
  struct Case {
    Json tags;
    const char* logged;  // the names the store is given
  } cases[] = {
      {{"sky", "sky", "sky"}, "tags [\"sky\"]"},
      {{"Sea", " sea ", "SEA", "sky"}, "tags [\"Sea\", \"sky\"]"},
      {Json(std::vector<std::string>(1000, "cloud")), "tags [\"cloud\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tags), std::make_pair(200, Json(1)));
    auto lines = log_lines("add_tags_to_files: 1 files");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(c.logged), std::string::npos) << lines.front();
  }
  std::set<std::string> names;
  for (const auto& t : invoke("get_file_tags", {{"fileId", id}}).second) names.insert(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"sky", "Sea", "cloud"}));
}

// Calls of find_duplicates that overlap share one pass over the thumbnails.
TEST_F(TestHost, OverlappingDuplicateSearchesShareOnePass) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  for (int i = 0; i < 120; ++i) test::write_image(photos / fmt::format("{}.jpg", i), 640, 480, 3, i % 60);
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  ASSERT_EQ(invoke("clear_cache", Json::object()).first, 200);  // the first pass makes every thumbnail
  std::vector<std::thread> calls;
  std::vector<std::pair<int, Json>> answers(8);
  for (int i = 0; i < 8; ++i)
    calls.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", host->port());
      c.set_read_timeout(120, 0);
      auto res = c.Post("/invoke/find_duplicates", "{}", "application/json");
      if (res) answers[i] = {res->status, Json::parse(res->body, nullptr, false)};
    });
  for (auto& t : calls) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.first, 200);
    EXPECT_EQ(a.second.size(), 60u);
  }
  auto passes = log_lines("find_duplicates: ");
  EXPECT_LT(passes.size(), 8u) << "every call made a pass of its own";
}

// add_folder answers a failed scan as a failure; the folder and the rows
// written stay for a later scan.
TEST(TestHostFullDisk, AddFolderReportsAFailedScan) {
  if (!std::getenv("KAVO_TEST_HOST")) GTEST_SKIP() << "KAVO_TEST_HOST is not set";
  struct Case {
    const char* what;
    int files;
    rlim_t limit;
    bool ok;
  } cases[] = {
      {"room for the library", 20'000, 0, true},
      {"a full disk", 20'000, 2 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const fs::path photos = home.path() / "photos";
    fs::create_directories(photos);
    for (int i = 0; i < c.files; ++i) std::ofstream(photos / fmt::format("photo-with-a-long-name-{:05}.jpg", i));
    HostProcess host(home.path(), {}, c.limit);
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client("127.0.0.1", host.port());
    client.set_read_timeout(120, 0);
    auto res = client.Post("/invoke/add_folder", Json{{"path", photos.string()}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.ok ? 200 : 400) << res->body;
    if (!c.ok) {
      EXPECT_NE(res->body.find("initial scan failed"), std::string::npos) << res->body;
    }
  }
}

// An export killed at any moment leaves under a final name only whole
// copies: each kill comes once the destination holds a random number of
// bytes, which falls inside a copy in nearly every round. Its temporary goes
// at the next start, and an export finds none of an earlier one left.
TEST_F(TestHost, AnExportKilledAtRandomLeavesNoPartialFileUnderAFinalName) {
  constexpr int kFiles = 4;
  constexpr std::size_t kSize = 16u << 20;
  fs::path photos = home.path() / "big";
  fs::create_directories(photos);
  std::mt19937_64 rng(std::random_device{}());
  std::vector<std::string> content(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    content[i].resize(kSize);
    for (auto& c : content[i]) c = static_cast<char>(rng());
    std::ofstream(photos / fmt::format("p{}.jpg", i), std::ios::binary) << content[i];
  }
  auto added = invoke("add_folder", {{"path", photos.string()}});
  ASSERT_EQ(added.first, 200) << added.second.dump();
  auto listed = invoke("get_photos", Json::object());
  ASSERT_EQ(listed.first, 200);
  Json ids = Json::array();
  for (const auto& p : listed.second) ids.push_back(p["id"]);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kFiles));

  auto bytes_in = [](const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const auto n = e.file_size(ec);
      if (!ec) total += n;
    }
    return total;
  };
  auto temps_in = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".kavo-export-", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  };
  auto restart = [&] {
    host = std::make_unique<HostProcess>(home.path());  // the same library
    ASSERT_GT(host->port(), 0) << "first line: " << host->first_line();
    client = std::make_unique<httplib::Client>("127.0.0.1", host->port());
    client->set_read_timeout(60, 0);
  };
  for (int round = 0; round < 6; ++round) {
    if (round > 0) restart();
    const fs::path dest = home.path() / fmt::format("dest{}", round);
    fs::create_directories(dest);
    const std::uintmax_t at = 1 + rng() % (kFiles * kSize - 1);
    SCOPED_TRACE(fmt::format("round {}: killed at {} bytes", round, at));
    std::thread exporter([&, port = host->port()] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(120, 0);
      c.Post("/invoke/export_files", Json{{"fileIds", ids}, {"destDir", dest.string()}}.dump(), "application/json");
    });
    const bool reached = test::wait_until([&] { return bytes_in(dest) >= at; }, "the export to reach the kill point");
    ::kill(host->pid(), SIGKILL);
    exporter.join();
    ASSERT_TRUE(reached);
    host->wait_exit();
    for (const auto& e : fs::directory_iterator(dest)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".kavo-export-", 0) == 0) continue;  // a temporary: never a photo's name
      std::ifstream in(e.path(), std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const int i = name.size() > 1 ? name[1] - '0' : -1;
      ASSERT_TRUE(i >= 0 && i < kFiles && name == fmt::format("p{}.jpg", i)) << name;
      EXPECT_EQ(got.size(), kSize) << name << " is partial";
      EXPECT_TRUE(got == content[i]) << name << " differs from its source";
    }
  }
  // Started again, the host removes the last round's temporary.
  restart();
  const fs::path last = home.path() / "dest5";
  EXPECT_TRUE(test::wait_until([&] { return temps_in(last).empty(); }, "the start to remove the temporary"));
  // One left where the start does not look (an earlier build's): the next
  // export into that folder removes it, and leaves none of its own.
  const fs::path other = home.path() / "dest0";
  test::write_bytes(other / ".kavo-export-Ab12Cd", "partial");
  test::write_bytes(other / ".kavo-export-notmine", "kept: not a name of ours");
  auto second = invoke("export_files", {{"fileIds", Json::array({ids[0]})}, {"destDir", other.string()}});
  ASSERT_EQ(second.first, 200) << second.second.dump();
  EXPECT_EQ(temps_in(other), std::vector<std::string>{".kavo-export-notmine"});
}

// A log line quoting a huge argument is kept cut, so the ring stays small.
TEST_F(TestHost, KeepsLogLinesCut) {
  struct Case {
    std::size_t size;
    bool whole;
  } cases[] = {{100, true}, {8000, true}, {9000, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    // A multi-byte character at every place: a cut never splits one.
    std::string value;
    while (value.size() < c.size) value += "\xE6\x98\x9F";
    ASSERT_EQ(invoke("set_setting", {{"key", "k"}, {"value", value}}).first, 200);
    auto lines = log_lines("set_setting k=");
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.front();
    EXPECT_LE(line.size(), 8192u + 32) << c.size;
    EXPECT_EQ(line.find(value) != std::string::npos, c.whole) << c.size;
    EXPECT_EQ(line.find("bytes cut)") != std::string::npos, !c.whole) << c.size;
    EXPECT_TRUE(base::is_valid_utf8(line)) << c.size;
  }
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
