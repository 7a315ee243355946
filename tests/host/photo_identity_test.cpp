// Through kavo-test-host, as the page reaches the library: marks follow a
// photo's content across renumbering, swapped names and a trip through the
// trash, while the host runs (watcher) and across a restart (start-up
// rescan). Each photo shown is judged by the checksum of its file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <map>
#include <set>

#include "base/json.h"
#include "base/sha256.h"
#include "host_fixture.h"
#include "ingest/support/fixtures.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostIdentity : public test::HostTest {
 protected:
  // The host ends before the folder it watches is removed.
  void TearDown() override { host.reset(); }
  static std::string sum(const std::string& p) { return base::sha256_hex(p).value_or(""); }
  // Checksum of each shown photo's file -> (rating, description).
  std::map<std::string, std::pair<std::int64_t, std::string>> shown() {
    std::map<std::string, std::pair<std::int64_t, std::string>> out;
    for (const auto& r : invoke("get_photos", Json::object()).second)
      out[sum(r["path"].get<std::string>())] = {r.value("rating", 0), r.value("description", std::string())};
    return out;
  }

  test::TempDir disk;
};

TEST_F(HostIdentity, MarksFollowThePhoto) {
  struct Case {
    const char* name;
    int files;
    std::function<void(const fs::path&)> change, back;  // back: a second step, or none
  };
  auto name = [](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "p%03d.jpg", i);
    return std::string(n);
  };
  const std::vector<Case> cases = {
      {"a sequence of 10 renumbered with a new first photo", 10,
       [&](const fs::path& d) {
         for (int i = 10; i >= 1; --i) fs::rename(d / name(i), d / name(i + 1));
         test::write_image(d / name(1), 8, 8, 3, 99);
       },
       nullptr},
      {"two names swapped", 2,
       [&](const fs::path& d) {
         fs::rename(d / name(1), d / "t.jpg");
         fs::rename(d / name(2), d / name(1));
         fs::rename(d / "t.jpg", d / name(2));
       },
       nullptr},
      {"moved to the trash and restored", 2,
       [&](const fs::path& d) { fs::rename(d / name(1), d.parent_path() / (d.filename().string() + "-trash.jpg")); },
       [&](const fs::path& d) { fs::rename(d.parent_path() / (d.filename().string() + "-trash.jpg"), d / name(1)); }},
  };
  int round = 0;
  for (const auto& c : cases)
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restart ? ", restart" : ", running"));
      const fs::path d = disk.path() / ("r" + std::to_string(round++));
      fs::create_directories(d);
      for (int i = 1; i <= c.files; ++i) test::write_image(d / name(i), 8, 8, 3, round * 100 + i);
      auto [as, folder] = invoke("add_folder", {{"path", d.string()}});
      ASSERT_EQ(as, 200) << folder.dump();
      std::map<std::string, std::pair<std::int64_t, std::string>> want;
      for (const auto& r : invoke("get_photos", {{"folderId", folder}}).second) {
        const std::int64_t id = r["id"];
        const std::string file = fs::path(r["path"].get<std::string>()).filename().string();
        const std::int64_t rating = 1 + std::stoi(file.substr(1, 3)) % 5;
        ASSERT_EQ(invoke("set_rating", {{"fileId", id}, {"rating", rating}}).first, 200);
        ASSERT_EQ(invoke("update_description", {{"id", id}, {"description", "about " + file}}).first, 200);
        want[sum(r["path"].get<std::string>())] = {rating, "about " + file};
      }
      // The back-fill has fingerprinted every photo.
      ASSERT_TRUE(test::wait_until(
          [&] {
            for (const auto& l : invoke("get_logs", {{"limit", 50}}).second)
              if (l.get<std::string>().find("exif backfill complete") != std::string::npos) return true;
            return false;
          },
          "the EXIF back-fill"));
      // Each photo shown carries the marks of its content (none for a new
      // one), and each marked content on disk is shown.
      auto wrong = [&] {
        std::string out;
        auto now = shown();
        for (const auto& [c2, m] : now) {
          auto w = want.find(c2);
          const auto should = w == want.end() ? std::pair<std::int64_t, std::string>{0, ""} : w->second;
          if (m != should) out += "a photo shows " + m.second + " for " + should.second + "; ";
        }
        for (const auto& e : fs::directory_iterator(d)) {
          auto w = want.find(sum(e.path().string()));
          if (w != want.end() && !now.count(w->first)) out += e.path().string() + " not shown; ";
        }
        return out;
      };
      for (const auto& step : {c.change, c.back}) {
        if (!step) continue;
        if (restart) host.reset();  // closed while the files change
        step(d);
        if (restart) start();
        EXPECT_TRUE(test::wait_until([&] { return wrong().empty(); }, "each photo with its own marks", 10s));
        EXPECT_EQ(wrong(), "");
      }
      ASSERT_EQ(invoke("remove_folder", {{"id", folder}}).first, 200);
    }
}

}  // namespace
}  // namespace kavo
