// Commands that act on the image files and on the desktop: export, delete,
// reveal in the file manager, desktop picture, restart.
#include <fcntl.h>
#include <stdio.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "store/db.h"
#include "base/log.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/commands/commands.h"
#include "app/commands/desktop_thread.h"
#include "app/commands/files.h"
#include "app/export_leftovers.h"
#include "media/formats.h"

namespace kavo::app {
namespace fs = std::filesystem;

namespace {

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObj = std::unique_ptr<T, GObjectUnref>;

std::string take_error(GError* e, const char* fallback) {
  std::string text = e ? e->message : fallback;
  if (e) g_error_free(e);
  return text;
}

// Anything at the path, a dangling link included. A name that cannot be
// looked at is left for the exclusive create to refuse.
bool taken(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// Closes `fd` at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies `src` into a new temporary file of `dir` (a hidden name of ours,
// short whatever the photo's name), flushed to the disk, and names it in
// `tmp`. On failure nothing is left behind.
int copy_to_temp(const fs::path& src, const fs::path& dir, fs::path& tmp, std::string& error) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    error = errno_text(errno);
    return errno;
  }
  struct stat st;
  mode_t mode = 0644;
  if (::fstat(in.fd, &st) == 0) mode = st.st_mode & 0777;
  std::string name = (dir / (std::string(kExportTempPrefix) + "XXXXXX")).string();
  Fd out{::mkostemp(name.data(), O_CLOEXEC)};
  if (out.fd < 0) {
    error = errno_text(errno);
    return errno;
  }
  int failure = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      off += w;
    }
    if (failure) break;
  }
  // Whole on the disk before it takes a final name: a crash or a power cut
  // after the rename finds the photo complete.
  if (!failure && ::fchmod(out.fd, mode) != 0) failure = errno;
  if (!failure && ::fdatasync(out.fd) != 0) failure = errno;
  if (::close(out.fd) != 0 && !failure) failure = errno;
  out.fd = -1;
  if (failure) {
    error = errno_text(failure);
    ::unlink(name.c_str());
    return failure;
  }
  tmp = name;
  return 0;
}

// Gives the complete temporary `tmp` the name `dst` unless something is
// there already (EEXIST), never replacing nor following what is there.
int place(const fs::path& tmp, const fs::path& dst) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link refuses an
  // existing name the same way.
  if (::link(tmp.c_str(), dst.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// The highest number export_files puts into a name before it gives up on a file.
constexpr std::uint64_t kMaxExportNumber = 10000;

}  // namespace

std::string export_name(const std::string& filename, std::uint64_t n) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", filename, n);
  return fmt::format("{} ({}){}", filename.substr(0, dot), n, filename.substr(dot));
}

// What a batch did, for the page: how many ids it served and the first
// failure's text (null when none failed).
struct BatchOutcome {
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::optional<std::string> first_error;
  void fail(std::string text) {
    ++failed;
    if (!first_error) first_error = std::move(text);
  }
  Json error_json() const { return first_error ? Json(*first_error) : Json(nullptr); }
};

Result<Json> export_files(const State& s, const Ids& file_ids, const std::string& dest_dir) {
  if (file_ids.empty()) return Err("no files selected");
  std::error_code ec;
  if (!fs::is_directory(dest_dir, ec)) return Err(fmt::format("destination is not a folder: {}", dest_dir));
  fs::path dest(dest_dir);
  const ExportInProgress at_work(*s->db, dest);
  BatchOutcome out;
  for (auto id : file_ids) {
    KAVO_TRY_ASSIGN(const auto rec, s->db->get_file_by_id(id));
    if (!rec) return Err("file not found");
    const auto& file = *rec;
    if (!fs::is_regular_file(file.path, ec)) {
      base::log_warn("kavo", "export: source missing: {}", file.path);
      out.fail(fmt::format("{}: the file is no longer on the disk", file.path));
      continue;
    }
    // Every copy is whole or absent under its final name: written under a
    // temporary name, then renamed into place.
    fs::path tmp;
    std::string error;
    if (copy_to_temp(file.path, dest, tmp, error) != 0) {
      base::log_warn("kavo", "export: copy failed for {}: {}", file.path, error);
      out.fail(fmt::format("cannot copy {} into {}: {}", file.filename, dest_dir, error));
      continue;
    }
    fs::path target = dest / file.filename;
    std::uint64_t n = 0;
    int rc = EEXIST;
    // Bounded: a destination where every name reads as taken must not hold
    // the export for ever.
    while (n <= kMaxExportNumber) {
      while (taken(target) && n <= kMaxExportNumber) target = dest / export_name(file.filename, ++n);
      if (n > kMaxExportNumber) break;
      rc = place(tmp, target);
      if (rc != EEXIST) break;  // a file appeared at that name meanwhile: try the next
    }
    if (rc != 0) ::unlink(tmp.c_str());
    if (rc == EEXIST) {
      base::log_warn("kavo", "export: no free name for {} in {}", file.filename, dest_dir);
      out.fail(fmt::format("no free name for {} in {}", file.filename, dest_dir));
      continue;
    }
    if (rc != 0) {
      error = errno_text(rc);
      base::log_warn("kavo", "export: copy failed for {}: {}", file.path, error);
      out.fail(fmt::format("cannot copy {} into {}: {}", file.filename, dest_dir, error));
      continue;
    }
    ++out.done;
  }
  base::log_info("kavo", "export_files: copied {} files to {}", out.done, dest_dir);
  return Json{{"copied", out.done}, {"failed", out.failed}, {"error", out.error_json()}};
}

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  std::size_t operator()(const FileId& f) const { return std::hash<ino_t>()(f.ino) ^ (std::size_t(f.dev) << 1); }
};

std::optional<FileId> file_id_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The files on disk that rows staying in the library name under one of the
// file names of `leaving`. A folder added under two spellings (a link, "..")
// names each photo twice; unlinking one spelling would delete the file that
// the other row keeps. Only rows of the same file name are looked at: every
// other spelling of a path keeps its last component. Each is asked of the
// disk, not of the device and inode on the rows: those date from each
// folder's last scan, so a file replaced since would match under one
// spelling only, and the delete would take the file the other row keeps.
Result<std::unordered_set<FileId, FileIdHash>> files_kept_by_others(store::Db& db,
                                                                     const std::vector<store::FileRecord>& leaving) {
  std::unordered_set<std::string> names, paths;
  for (const auto& rec : leaving) {
    names.insert(fs::path(rec.path).filename().string());
    paths.insert(rec.path);
  }
  std::unordered_set<FileId, FileIdHash> kept;
  KAVO_TRY_ASSIGN(const auto folders, db.get_folders());
  for (const auto& folder : folders) {
    KAVO_TRY_ASSIGN(const auto staying, db.get_folder_display_paths(folder.id));
    for (const auto& path : staying) {
      if (paths.count(path) || !names.count(fs::path(path).filename().string())) continue;
      if (auto id = file_id_of(path)) kept.insert(*id);
    }
  }
  return kept;
}

}  // namespace

Result<Json> delete_files(const State& s, const Ids& file_ids) {
  if (file_ids.empty()) return Err("no files selected");
  // The files go from the disk first; then the rows of every id whose file
  // is not still there, in one store transaction (none go on an error). A
  // failed lookup removes nothing from the disk and the rows still go. A
  // file that a staying row also names is checked to exist there and is
  // left on disk: only its other row goes.
  BatchOutcome out;
  std::unordered_set<std::int64_t> kept;  // the file is still on disk: keep its record
  if (auto recs = s->db->get_files_by_ids(file_ids); recs.ok()) {
    auto others = files_kept_by_others(*s->db, *recs);
    if (!others.ok()) return Err(std::move(others.error()));
    for (const auto& rec : *recs) {
      if (auto id = file_id_of(rec.path); id && others->count(*id)) {
        base::log_info("kavo", "delete: {} is another path of a photo kept in the library; file left", rec.path);
        continue;
      }
      if (::unlink(rec.path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        const std::string error = errno_text(errno);
        base::log_warn("kavo", "delete: remove failed for {}: {}", rec.path, error);
        if (kept.insert(rec.id).second) out.fail(fmt::format("cannot remove {}: {}", rec.path, error));
      }
    }
  }
  Ids gone;
  gone.reserve(file_ids.size());
  Json kept_ids = Json::array();
  for (auto id : file_ids) {
    if (!kept.count(id))
      gone.push_back(id);
    else
      kept_ids.push_back(id);
  }
  KAVO_TRY(s->db->delete_files(gone));
  const std::int64_t removed = static_cast<std::int64_t>(gone.size());
  base::log_info("kavo", "delete_files: removed {} files", removed);
  // The page drops the cards of the deleted ids only: "kept" are the ids
  // whose file is still on the disk, with their rows.
  return Json{{"deleted", removed}, {"kept", std::move(kept_ids)}, {"error", out.error_json()}};
}

namespace {

// The file manager's ShowItems has this long to answer; then the folder is
// opened in the default handler. The caller waits for both, and a little.
constexpr int kShowItemsTimeoutMs = 3000;
constexpr std::chrono::milliseconds kRevealLimit{8000};

// One reveal under way on the desktop thread. Every step is asynchronous: a
// file manager (or a session bus) that never answers holds no thread, so
// the desktop calls after it are served meanwhile.
struct Reveal {
  std::string file, folder;  // URIs
  DesktopDone done;
};

// Otherwise the parent folder in the default handler, never the file. Its
// child is started detached (GLib reaps the intermediate process).
void open_folder(std::unique_ptr<Reveal> r, GError* why) {
  base::log_info("kavo", "reveal_in_folder: no file manager service ({}), opening the folder",
                 take_error(why, "no session bus"));
  const std::string folder = r->folder;
  g_app_info_launch_default_for_uri_async(
      folder.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(res, &error))
          return r->done(Err(take_error(error, "cannot open the folder")));
        r->done(Json(nullptr));
      },
      r.release());
}

// The file manager's own interface shows the file selected.
void start_reveal(std::unique_ptr<Reveal> r) {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
        GError* error = nullptr;
        GObj<GDBusConnection> bus(g_bus_get_finish(res, &error));
        if (!bus) return open_folder(std::move(r), error);
        const char* uris[] = {r->file.c_str(), nullptr};
        g_dbus_connection_call(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
              GError* error = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
              if (!reply) return open_folder(std::move(r), error);
              g_variant_unref(reply);
              r->done(Json(nullptr));
            },
            r.release());
      },
      r.release());
}

}  // namespace

Result<Json> reveal_in_folder(const std::string& path) {
  base::log_info("kavo", "reveal_in_folder {}", path);
  fs::path target = fs::path(path).lexically_normal();
  if (!target.is_absolute()) return Err(fmt::format("not an absolute path: {}", path));
  // The folder that holds the item: "a.jpg/x" has no real parent, and the
  // default handler of "a.jpg" would open the file itself.
  if (target.has_relative_path() && !target.has_filename()) target = target.parent_path();
  fs::path parent_dir = target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent_dir, ec)) return Err(fmt::format("not in a folder: {}", path));
  GString_ uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
  if (!uri) return Err(fmt::format("not a local path: {}", path));
  GString_ parent(g_filename_to_uri(parent_dir.c_str(), nullptr, nullptr));
  if (!parent) return Err(fmt::format("not a local path: {}", path));

  return on_desktop_thread_async(
      [file = std::string(uri.get()), folder = std::string(parent.get())](DesktopDone done) {
        start_reveal(std::make_unique<Reveal>(Reveal{file, folder, std::move(done)}));
      },
      kRevealLimit);
}

namespace {

// Why the desktop's settings store may not keep a write, when it can be
// told: GLib's memory and null backends (no dconf, GSETTINGS_BACKEND=memory)
// keep it in this process only, where no desktop reads it; dconf commits
// through the session bus, and without one every write is dropped after
// the fact (only a warning on standard error says so).
std::optional<std::string> settings_store_unreachable(GSettings* settings) {
  GSettingsBackend* backend = nullptr;
  g_object_get(settings, "backend", &backend, nullptr);
  GObj<GSettingsBackend> held(backend);
  if (!backend) return std::nullopt;
  const std::string_view type = G_OBJECT_TYPE_NAME(backend);
  if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend")
    return std::string("the settings store is not a desktop's (GLib's memory backend): no desktop would see it");
  if (type != "DConfSettingsBackend") return std::nullopt;
  GError* error = nullptr;
  GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) return std::nullopt;
  return fmt::format("no session bus for the settings store ({})", take_error(error, "unknown error"));
}

// How long a write may take to show in the store before it counts as refused.
constexpr gint64 kWallpaperReadBack = 2 * G_TIME_SPAN_SECOND;

bool holds(GSettings* settings, const char* key, const char* value) {
  GString_ now(g_settings_get_string(settings, key));
  return now && std::string_view(now.get()) == value;
}

}  // namespace

Result<Json> set_wallpaper(const std::string& path) {
  base::log_info("kavo", "set_wallpaper {}", path);
  constexpr const char* kSchema = "org.gnome.desktop.background";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema)
    return Err(fmt::format("cannot set the desktop picture: the settings schema {} is not installed",
                           kSchema));
  bool has_dark = g_settings_schema_has_key(schema, "picture-uri-dark");
  g_settings_schema_unref(schema);

  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return Err(fmt::format("cannot set the desktop picture: not a file: {}", path));
  const media::ImageFormat* format = media::format_of_path(path);
  if (!format || format->loader == media::Loader::None)
    return Err(fmt::format("cannot set the desktop picture: not an image file: {}", path));
  GString_ uri(g_filename_to_uri(fs::absolute(path).c_str(), nullptr, nullptr));
  if (!uri) return Err(fmt::format("cannot set the desktop picture: not a local path: {}", path));

  return on_desktop_thread([uri = std::string(uri.get()), has_dark, kSchema]() -> Result<Json> {
    GObj<GSettings> settings(g_settings_new(kSchema));
    if (auto why = settings_store_unreachable(settings.get()))
      return Err(fmt::format("cannot set the desktop picture: {}", *why));
    if (!g_settings_set_string(settings.get(), "picture-uri", uri.c_str()) ||
        (has_dark && !g_settings_set_string(settings.get(), "picture-uri-dark", uri.c_str())))
      return Err("cannot set the desktop picture: the setting is not writable");
    // Waits until the store has the writes or has refused them (a refused
    // write reads back as the value before it). dconf may answer the commit
    // a moment before its readers see the new value: read back for a while.
    g_settings_sync();
    auto kept = [&] {
      return holds(settings.get(), "picture-uri", uri.c_str()) &&
             (!has_dark || holds(settings.get(), "picture-uri-dark", uri.c_str()));
    };
    const gint64 until = g_get_monotonic_time() + kWallpaperReadBack;
    while (!kept()) {
      if (g_get_monotonic_time() >= until)
        return Err("cannot set the desktop picture: the settings store did not keep the new picture");
      g_usleep(20 * 1000);
    }
    return Json(nullptr);
  });
}

}  // namespace kavo::app
