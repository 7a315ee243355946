// The test host short of a resource (address space, a session bus) still
// answers every call, and desktop calls keep no memory.
#include <sqlite3.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host_fixture.h"
#include "host_process.h"
#include "ingest/support/fixtures.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;

// A field of /proc/PID/status in kB ("VmRSS", "VmSize"); -1 when absent.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Children of `pid` that ended and were never waited for.
int zombie_children(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto end = stat.rfind(')');
    if (end == std::string::npos || end + 4 >= stat.size()) continue;
    char state = stat[end + 2];
    long ppid = std::atol(stat.c_str() + end + 4);
    n += ppid == pid && state == 'Z';
  }
  return n;
}

class HostUnderPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KAVO_TEST_HOST")) GTEST_SKIP() << "KAVO_TEST_HOST is not set";
    // No session bus: the desktop calls take their fallbacks, and the
    // settings store is dconf, which needs one to commit.
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(v);
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    host = std::make_unique<test::HostProcess>(home.path());
    ASSERT_GT(host->port(), 0) << "first line: " << host->first_line();
  }

  // One client per call, so that calls from several threads run at once.
  std::pair<int, Json> invoke(const std::string& name, const Json& args) const {
    httplib::Client client("127.0.0.1", host->port());
    client.set_read_timeout(120, 0);
    return test::invoke_on(client, name, args);
  }

  test::TempDir home;
  std::unique_ptr<test::HostProcess> host;
};

// An answer a user can read: a value, or an error with a text that is not
// a bare exception name or a system error of the thread library.
::testing::AssertionResult answered(const std::pair<int, Json>& r) {
  if (r.first == 200) return ::testing::AssertionSuccess();
  if (r.first != 400 || !r.second.is_object() || !r.second.value("error", Json()).is_string())
    return ::testing::AssertionFailure() << "no answer: " << r.first << " " << r.second.dump();
  const std::string text = r.second["error"].get<std::string>();
  for (const char* raw : {"std::", "bad_alloc", "Resource temporarily unavailable", "task failed"})
    if (text.empty() || text.find(raw) != std::string::npos)
      return ::testing::AssertionFailure() << "not a plain error: " << text;
  return ::testing::AssertionSuccess();
}

// The host started, then limited to a little more address space than it
// holds: far too little for 40 more threads' stacks. Load must queue on the
// threads it has, so nothing aborts, every call is answered, and the
// library stays whole.
TEST_F(HostUnderPressure, LittleAddressSpaceLeftStillAnswersEveryCall) {
  const fs::path photos = home.path() / "photos";
  fs::create_directories(photos);
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const fs::path p = photos / ("p" + std::to_string(i) + ".jpg");
    test::write_image(p, 2400, 1800, 3, i + 1);  // slow enough to decode that the calls overlap
    paths.push_back(p.string());
  }
  const fs::path first = photos / "first.jpg";
  test::write_image(first, 640, 480);
  ASSERT_EQ(invoke("add_folder", {{"path", photos.string()}}).first, 200);
  // One thumbnail first: it loads the image libraries' modules, whose
  // failure GLib answers by ending the process, out of the back end's hands.
  ASSERT_EQ(invoke("get_thumbnail", {{"path", first.string()}}).first, 200);

  // The prewarm of the new folder ends first (it made every thumbnail);
  // without them the calls below decode again, beside the scan's prewarm.
  const fs::path thumbs = home.path() / "data" / "app.kavo.photos" / "cache" / "thumbnails";
  auto made = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(thumbs, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      n += it->path().extension() == ".jpg";
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return made() == paths.size() + 1; }, "the prewarm to make every thumbnail"));
  for (const auto& e : fs::directory_iterator(thumbs)) fs::remove(e.path());

  // Room for the decodes, not for 40 more threads' 8 MB stacks.
  const long size_kb = status_kb(host->pid(), "VmSize");
  ASSERT_GT(size_kb, 0);
  const rlim_t limit = static_cast<rlim_t>(size_kb + 160 * 1024) * 1024;
  const struct rlimit rl {limit, limit};
  ASSERT_EQ(::prlimit(host->pid(), RLIMIT_AS, &rl, nullptr), 0);

  std::vector<std::future<std::pair<int, Json>>> calls;
  for (const auto& p : paths)
    calls.push_back(std::async(std::launch::async, [&, p] { return invoke("get_thumbnail", {{"path", p}}); }));
  calls.push_back(std::async(std::launch::async, [&] { return invoke("scan_folders", Json::object()); }));
  for (auto& c : calls) EXPECT_TRUE(answered(c.get()));

  // A host that ended answers nothing more.
  auto folders = invoke("get_folders", Json::object());
  ASSERT_EQ(folders.first, 200) << "the host ended with status " << host->wait_exit();
  ASSERT_EQ(folders.second.size(), 1u);
  EXPECT_EQ(folders.second[0].value("photo_count", 0), 41);

  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  ASSERT_EQ(host->wait_exit(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home.path() / "data" / "app.kavo.photos" / "db.sqlite").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::string check;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) += v[0] ? v[0] : "";
        return 0;
      },
      &check, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(check, "ok");
}

// 1,000 calls of each desktop command: resident memory stays within 20 MB
// of where it was after a few, no child is left unreaped, and each call
// answers as the desktop allows: the folder opens in the (stand-in) file
// manager; the desktop picture cannot be stored without a session bus.
TEST_F(HostUnderPressure, DesktopCallsKeepNoMemory) {
#if defined(KAVO_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
  // A file manager for folders that exits at once: every reveal starts it.
  const fs::path apps = home.path() / "data" / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / "stand-in-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=/bin/true %U\nMimeType=inode/directory;\n";
  std::ofstream(apps / "mimeapps.list") << "[Default Applications]\ninode/directory=stand-in-files.desktop\n";
  const fs::path photo = home.path() / "photos" / "a.jpg";
  fs::create_directories(photo.parent_path());
  test::write_image(photo, 64, 48);
  // Desktop calls take files of the library only.
  ASSERT_EQ(invoke("add_folder", {{"path", photo.parent_path().string()}}).first, 200);

  struct Case {
    const char* command;
    int status;
    const char* error_part;
  } cases[] = {
      {"reveal_in_folder", 200, ""},
      {"set_wallpaper", 400, "no session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Json args = {{"path", photo.string()}};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(invoke(c.command, args).first, c.status);
    const long before = status_kb(host->pid(), "VmRSS");
    std::pair<int, Json> last;
    for (int i = 0; i < 1000; ++i) {
      last = invoke(c.command, args);
      ASSERT_EQ(last.first, c.status) << last.second.dump();
    }
    if (c.status != 200) {
      EXPECT_NE(last.second.value("error", "").find(c.error_part), std::string::npos) << last.second.dump();
    }
    const long after = status_kb(host->pid(), "VmRSS");
    EXPECT_LT(after - before, 20 * 1024) << before << " kB -> " << after << " kB";
    EXPECT_EQ(zombie_children(host->pid()), 0);
  }
}

}  // namespace
}  // namespace kavo
