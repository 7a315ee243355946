#include "app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "store/db.h"
#include "base/log.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/export_leftovers.h"
#include "app/migration.h"
#include "app/startup_upgrades.h"
#include "ai/queue_consumer.h"
#include "ai/search.h"
#include "ai/tag_warmup.h"
#include "ingest/not_photos.h"
#include "ingest/startup_rescan.h"
#include "ingest/watcher.h"
#include "media/thumbnail.h"
#include "runtime/memory.h"
#include "runtime/runtime.h"

namespace kavo::app {
namespace fs = std::filesystem;

std::string browser_args_for(const std::optional<std::string>& hw_decode) {
  if (hw_decode == "1") return "--enable-gpu --ignore-gpu-blocklist --enable-accelerated-video-decode --enable-zero-copy";
  if (hw_decode == "0") return "--disable-gpu";
  return "";
}

namespace {

std::optional<std::string> read_setting(store::Db& db, const char* key) {
  auto v = db.get_setting(key);
  return v.ok() ? *v : std::nullopt;  // a read error counts as no value
}

Unexpected<SetupError> fail(std::string text) { return {SetupError{false, std::move(text), {}}}; }
Unexpected<SetupError> fatal(std::string text, std::string library = {}) {
  return {SetupError{true, std::move(text), std::move(library)}};
}

// KAVO's own directories, the earlier identifier's and the trash of the data
// home (the data directory's parent) are never scanned or watched: a library
// folder above them would otherwise list the thumbnails as photos, and each
// thumbnail written would rescan it.
void set_not_photos_dirs(const fs::path& data_dir, const std::optional<fs::path>& cache_dir) {
  std::vector<std::string> dirs;
  std::error_code ec;
  fs::path data = fs::absolute(data_dir, ec);
  if (!ec) {
    dirs.push_back(data.string());
    if (data.has_parent_path()) {
      dirs.push_back((data.parent_path() / kEarlierAppIdentifier).string());
      dirs.push_back((data.parent_path() / "Trash").string());
    }
  }
  if (cache_dir) dirs.push_back(cache_dir->string());
  ingest::set_private_dirs(std::move(dirs));
}

}  // namespace

Result<std::shared_ptr<AppState>, SetupError> run_setup(AppHandle& app) {
  runtime::start();  // the pools' threads, while the process is young
  // Never the current directory: the library, its cache and the models
  // would land wherever KAVO happened to be started from.
  const auto chosen = app.app_data_dir();
  if (!chosen)
    return fatal("there is no folder for the photo library: neither XDG_DATA_HOME nor HOME names an absolute folder");
  const fs::path data_dir = *chosen;
  auto migrated = migrate_old_data(data_dir);
  // Opening the library now would create an empty one, which would end
  // every later migration: the user's library would never arrive. The
  // user is told why, in the start-up error dialog.
  if (!migrated)
    return fatal("the earlier library could not be moved (" + migrated.error() +
                "); nothing was changed, and it is tried again at the next start");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  fs::create_directories(data_dir / "cache" / "thumbnails", ec);
  media::remove_stray_temp_files(media::thumbnail_dir(data_dir));
  const auto cache_dir = app.app_cache_dir();
  set_not_photos_dirs(data_dir, cache_dir);

  fs::path db_path = data_dir / "db.sqlite";
  base::log_info("kavo", "db path {}", base::log_quoted(db_path.string()));
  auto opened = store::Db::open(db_path);
  if (!opened) {
    if (*migrated) undo_migration(data_dir);
    return fatal("failed to init db: " + opened.error(), db_path.string());
  }
  std::shared_ptr<store::Db> db = std::move(*opened);
  // Once the process goes quiet the page cache goes back with the heap's
  // free pages; held weakly, as the trimmer outlives the library.
  runtime::on_quiet_release([weak = std::weak_ptr<store::Db>(db)] {
    if (auto d = weak.lock()) d->release_memory();
  });

  if (read_setting(*db, "debug") == "1") base::set_log_max_level(base::LogLevel::Info);

  auto upgraded = run_startup_upgrades(*db);
  if (!upgraded) return fail(upgraded.error());

  fs::path model_dir = (cache_dir ? *cache_dir : data_dir) / "models";
  base::log_info("kavo", "model dir: {}", base::log_quoted(model_dir.string()));

  auto queue = runtime::channel<ai::AITask>(ai::kAiQueueCapacity);
  ai::AISender ai_tx = std::move(queue.first);
  auto engine = std::make_shared<ai::EngineSlot>();
  auto model_status = std::make_shared<ai::ModelStatusSlot>();
  auto ai_control = std::make_shared<ai::AIControl>();
  auto tag_cache = std::make_shared<ai::TagCache>();
  auto tags_ready = std::make_shared<std::atomic<bool>>(false);

  // The task bodies are std::functions, which must be copyable: the
  // receiver travels in a shared holder and is moved out once.
  auto rx = std::make_shared<ai::AIReceiver>(std::move(queue.second));
  AppHandle* handle = &app;
  runtime::spawn([=](const runtime::CancelToken&) {
    ai::run_consumer(std::move(*rx), db, engine, tag_cache, tags_ready, ai_control, handle);
  });
  runtime::spawn([=](const runtime::CancelToken&) {
    ai::run_model_init(handle, model_dir, model_status, engine, db);
  });
  runtime::spawn([=](const runtime::CancelToken&) { ai::engine_watchdog(model_dir, engine, model_status, db); });

  std::string browser_args = browser_args_for(read_setting(*db, "hw_decode"));
  base::log_info("kavo", "hw_decode browser args: {}", base::log_quoted(browser_args));
  auto window = app.build_main_window(browser_args);
  if (!window) return fail(window.error());

  auto state = std::make_shared<AppState>();
  state->db = db;
  state->synonym_search = ai::SynonymSearch::create();
  state->data_dir = data_dir;
  state->model_dir = model_dir;
  state->ai_tx = ai_tx;
  state->ai_control = ai_control;
  state->engine = engine;
  state->tag_cache = tag_cache;
  state->model_status = model_status;
  state->watcher = std::make_shared<ingest::WatcherSlot>();
  state->reject_running = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn([=](const runtime::CancelToken&) { ai::warm_tag_cache(engine, *db, tag_cache, tags_ready); });

  std::uint64_t generation = ai_control->generation.load();
  try {
    std::thread([handle, data_dir, db, ai_tx, generation] {
      ingest::startup_rescan(*handle, data_dir, db, db, ai_tx, generation);
    }).detach();
  } catch (const std::system_error&) {
    return fatal("failed to spawn thread");
  }

  // Off the start's way: a destination may be a slow or gone mount.
  runtime::spawn_blocking_job([db] { sweep_interrupted_exports(*db); });

  rebuild_watcher(state, app);
  return state;
}

Result<std::shared_ptr<AppState>> setup_app(AppHandle& app) {
  auto r = [&]() -> Result<std::shared_ptr<AppState>, SetupError> {
    try {
      return run_setup(app);
    } catch (const std::exception& e) {  // a task thread or memory it could not get
      return fatal(fmt::format("failed to set up: {}", e.what()));
    }
  }();
  if (r) return std::move(*r);
  if (r.error().fatal) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
    std::fflush(stderr);
    app.show_fatal_error(r.error().text, r.error().library);
    std::_Exit(101);
  }
  return Err(r.error().text);
}

}  // namespace kavo::app
