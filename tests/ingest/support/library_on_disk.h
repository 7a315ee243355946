// A fixture for tests that change a library folder on disk and have the
// library meet it again: a fresh library in a data directory of its own
// beside the folder, the watcher's debounce shortened, and the three ways
// the library is brought back in line with the disk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "app/commands/commands.h"
#include "ingest/startup_rescan.h"
#include "ingest/support/fixtures.h"
#include "ingest/watcher.h"
#include "runtime/background.h"
#include "store/db.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo::test {

// How the library meets the disk again after a change.
enum class Reconcile { kRescan, kRestart, kWatcher };
inline const char* name_of(Reconcile r) {
  return r == Reconcile::kRescan ? "rescan" : r == Reconcile::kRestart ? "restart" : "watcher";
}

class LibraryOnDisk : public ::testing::Test {
 protected:
  TempDir data, disk;
  std::optional<TestState> ts{make_state(data.path())};
  FakeApp& app = lasting_fake_app();

  void SetUp() override { ingest::set_watch_debounce(std::chrono::milliseconds(150)); }
  void TearDown() override {
    stop_watcher();
    ingest::set_watch_debounce(ingest::kWatchDebounce);
    EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20)));
  }
  app::State& s() { return ts->state; }
  store::Db& db() { return *s()->db; }
  void stop_watcher() {
    if (!ts) return;
    base::MutexLock g(s()->watcher->lock);
    s()->watcher->watcher.reset();
  }
  // A new process on the same library: the start-up rescan.
  void restart() {
    stop_watcher();
    EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20)));
    ts.reset();
    ts.emplace(make_state(data.path()));
    ingest::startup_rescan(app, data.path(), s()->db, s()->db, s()->ai_tx, 0);
  }
  // Brings the library in line with the disk in the way `how`: a full
  // rescan, a restart, or waiting up to `timeout` for the watcher's rescans
  // to make `settled` true. The caller checks the outcome after it.
  void reconcile(Reconcile how, const std::function<bool()>& settled,
                 std::chrono::milliseconds timeout = kWaitTimeout) {
    switch (how) {
      case Reconcile::kRescan:
        ASSERT_TRUE(app::scan_folders(s(), app).ok());
        break;
      case Reconcile::kRestart:
        restart();
        break;
      case Reconcile::kWatcher:
        EXPECT_TRUE(wait_until(settled, "the watcher's rescans", timeout));
        break;
    }
  }
};

}  // namespace kavo::test
