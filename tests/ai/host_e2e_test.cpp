// The test host with generated models served from a loopback HTTPS server:
// download, engine load, embedding of an added folder, custom tags, search.
#include <gtest/gtest.h>

#include "update/update.h"
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ai/downloader.h"
#include "ai/support/ai_env.h"
#include "ai/support/https_server.h"
#include "base/json.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary so that hashes, sizes and comparisons see the exact bytes; a file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostWithGeneratedModels, DownloadsEmbedsTagsAndSearches) {
  // The host is looked for beside the running test binary, whatever the working directory; without
  // it the test is skipped rather than failed.
  const fs::path host_exe = fs::read_symlink("/proc/self/exe").parent_path() / "kavo-test-host";
  if (!fs::exists(host_exe)) GTEST_SKIP() << "no test host at " << host_exe;
  test::TempDir home;
  test::HttpsServer server;
  const fs::path& gen = test::generated_models();
  Json files = Json::array();
  // The name the host asks for, then the generated file served under it.
  const std::pair<const char*, const char*> served[] = {{"vision_model_fp16.onnx", "vision_f32.onnx"},
                                                        {"text_model_fp16.onnx", "text_6d.onnx"},
                                                        {"tokenizer.json", "tokenizer.json"}};
  // Three bases, as the product's list once had: only the third serves, so the
  // host's downloads go through both fall-backs.
  const std::string base = server.origin() + "/m1";
  // The url names the first base while the content is registered under /m3 only. Hash and size
  // come from the same source file as the body, so they match what is downloaded.
  for (const auto& [name, src] : served) {
    const std::string body = slurp(gen / src);
    server.on("/m3/repo/" + std::string(name), test::HttpsServer::file(body));
    files.push_back({{"name", name}, {"url", base + "/repo/" + name},
                     {"sha256", *update::sha256_hex(gen / src)}, {"size", body.size()}});
  }
  const fs::path models_json = home.path() / "models.json";
  // The temporary stream closes at the end of the statement, so the list is complete on disk
  // before the host starts.
  std::ofstream(models_json) << Json{{"files", files}, {"bases", {base, server.origin() + "/m2", server.origin() + "/m3"}}, {"ca_file", server.ca_file()}}.dump();

  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  test::write_solid_png(photos / "red.png", 40, 30, 255, 0, 0);
  test::write_solid_png(photos / "green.png", 40, 30, 0, 255, 0);
  test::write_solid_png(photos / "blue.png", 40, 30, 0, 0, 255);

  // Carries the host's standard output back to the test, which learns the port from it.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  // The child points its home, data and cache at the temporary directory, keeping the user's own
  // out of the run. If exec fails, _exit leaves without running the parent's destructors or exit
  // handlers in the copy.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::unsetenv("ORT_DYLIB_PATH");
    ::execl(host_exe.c_str(), host_exe.c_str(), "--port", "0", "--models", models_json.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, a host that dies before printing gives end of file here
  // instead of blocking the read.
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {0};
  ASSERT_TRUE(std::fgets(line, sizeof line, f));
  const std::string first = line;
  // Port 0 lets the system choose, so the number is read after the last colon of the first line.
  // Without a colon, npos + 1 wraps to 0 and the whole line is parsed.
  const int port = std::atoi(first.c_str() + first.rfind(':') + 1);
  // Stops and reaps the host on every later return, failed assertions included. Being declared
  // after the server and the temporary directory, it is destroyed before them, so the host is gone
  // when they go.
  struct Kill {
    pid_t pid;
    FILE* f;
    ~Kill() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::fclose(f);
    }
  } kill{pid, f};
  ASSERT_GT(port, 0) << first;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  // No answer becomes status 0 with null, and unparsable JSON a discarded value instead of an
  // exception, so polling can simply try again.
  auto invoke = [&](const std::string& name, const Json& args) -> std::pair<int, Json> {
    auto res = client.Post(("/invoke/" + name).c_str(), args.dump(), "application/json");
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  };
  auto wait_for = [&](auto pred) { return test::wait_until(pred, "the host's answer to change", 60s); };

  ASSERT_TRUE(wait_for([&] { return invoke("get_ai_status", Json::object()).second == "locked:cpu"; }));
  EXPECT_EQ(slurp(home.path() / "cache/app.kavo.photos/models/tokenizer.json"), slurp(gen / "tokenizer.json"));
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  // A failed request or a list without exactly three photos counts as not yet, since the scan may
  // still be adding files.
  auto all_done = [&](std::int64_t want) {
    auto [st, photos_json] = invoke("get_photos", Json::object());
    if (st != 200 || photos_json.size() != 3) return false;
    for (const auto& p : photos_json)
      if (p["ai_processed"] != want) return false;
    return true;
  };
  ASSERT_TRUE(wait_for([&] { return all_done(3); }));

  // Tag "a": <bos> a -> (2, 12, 2, 1); only the green photo's embedding
  // points that way.
  auto [st, id] = invoke("add_custom_tag", {{"name", "a"}, {"threshold", 0.01}});
  ASSERT_EQ(st, 200) << id;
  auto [st2, queued] = invoke("run_ai_tagging", Json::object());
  ASSERT_EQ(st2, 200) << queued;
  EXPECT_EQ(queued, 3);
  auto tags_of = [&](const std::string& name) {
    auto [s, r] = invoke("search", {{"query", name}, {"mode", "tag"}});
    std::vector<std::string> out;
    for (const auto& p : r) out.push_back(p["filename"]);
    return out;
  };
  // Tagging goes on after run_ai_tagging has returned, so the result is polled. Red and blue stay
  // under the threshold and end up as "unknown".
  ASSERT_TRUE(wait_for([&] { return tags_of("unknown").size() == 2; }));
  EXPECT_EQ(tags_of("a"), std::vector<std::string>{"green.png"});

  auto [st3, sem] = invoke("search", {{"query", "a"}, {"mode", "semantic"}});
  ASSERT_EQ(st3, 200) << sem;
  // Semantic search ranks all three photos, with no tag threshold cutting any off, and green must
  // lead by a real margin, not a tie.
  ASSERT_EQ(sem.size(), 3u);
  EXPECT_EQ(sem[0]["filename"], "green.png");
  EXPECT_GT(sem[0]["score"].get<double>(), sem[1]["score"].get<double>());
  // The spaces and capitals must not matter: the query still finds red.png alone.
  auto [st4, byname] = invoke("search_files", {{"query", " RED "}});
  ASSERT_EQ(byname.size(), 1u);
  EXPECT_EQ(byname[0]["filename"], "red.png");
}

}  // namespace
}  // namespace kavo
