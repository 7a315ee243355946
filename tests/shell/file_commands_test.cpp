// The file commands in temporary folders; the desktop layer against a private
// session bus (the binary runs under dbus-run-session), the GSettings keyfile
// backend and a fake default folder handler.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/support/test_state.h"
#include "store/db.h"
#include "app/commands/commands.h"
#include "app/commands/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs `body` in a forked child (GIO caches its settings backend, schema
// list and handlers per process) and returns what it printed.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = body();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::string text_of(const Result<Json>& r) { return r.ok() ? r.value().dump() : "error: " + r.error(); }

// The answer of an export that failed on no file.
std::string all_copied(int n) { return Json{{"copied", n}, {"failed", 0}, {"error", nullptr}}.dump(); }

// The names in `dir`.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExportName, CounterGoesBeforeTheLastExtension) {
  struct Case {
    const char* name;
    std::uint64_t n;
    const char* expected;
  } cases[] = {
      {"a.jpg", 1, "a (1).jpg"},   {"a.jpg", 12, "a (12).jpg"},
      {"README", 1, "README (1)"}, {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {".hidden", 1, ".hidden (1)"}, {"..x", 2, ". (2).x"},
      {"a.", 1, "a (1)."},
  };
  for (const auto& c : cases) EXPECT_EQ(app::export_name(c.name, c.n), c.expected) << c.name;
}

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ts.state->db);
    lib = tmp.path() / "lib";
    dest = tmp.path() / "dest";
    fs::create_directories(lib);
    fs::create_directories(dest);
    auto f = ts.state->db->add_folder(lib.string());
    ASSERT_TRUE(f.ok());
    folder = *f;
  }
  std::int64_t add(const std::string& name, const std::optional<std::string>& content) {
    fs::path p = lib / name;
    if (content) write_file(p, *content);
    auto r = ts.state->db->upsert_files(folder, {{p.string(), p.string(), p.filename().string(), 1, 1}});
    EXPECT_FALSE(r.error);
    return r.error ? -1 : r.ids.at(0);
  }
  bool has_record(std::int64_t id) {
    auto r = ts.state->db->get_file_by_id(id);
    return r.ok() && r.value().has_value();
  }

  test::TestState ts;
  test::TempDir tmp;
  fs::path lib, dest;
  std::int64_t folder = 0;
};

TEST_F(FileCommands, ExportPicksFreeNamesAndCountsCopies) {
  auto a = add("a.jpg", "AAA");
  auto b = add("sub/a.jpg", "BBB");
  write_file(dest / "a.jpg", "old");
  write_file(dest / "a (1).jpg", "old1");
  auto r = app::export_files(ts.state, {a, b, a}, dest.string());
  EXPECT_EQ(text_of(r), all_copied(3));
  EXPECT_EQ(read_all(dest / "a.jpg"), "old");
  EXPECT_EQ(read_all(dest / "a (2).jpg"), "AAA");
  EXPECT_EQ(read_all(dest / "a (3).jpg"), "BBB");
  EXPECT_EQ(read_all(dest / "a (4).jpg"), "AAA");
}

TEST_F(FileCommands, ExportTreatsADanglingLinkAsTakenAndNeverWritesThroughIt) {
  auto a = add("a.jpg", "AAA");
  fs::path outside = tmp.path() / "outside.jpg";
  fs::create_symlink(outside, dest / "a.jpg");
  EXPECT_EQ(text_of(app::export_files(ts.state, {a}, dest.string())), all_copied(1));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(dest / "a.jpg"));
  EXPECT_EQ(read_all(dest / "a (1).jpg"), "AAA");
}

TEST_F(FileCommands, ExportErrors) {
  auto a = add("a.jpg", "AAA");
  auto gone = add("gone.jpg", std::nullopt);
  EXPECT_EQ(text_of(app::export_files(ts.state, {}, "/nonexistent")), "error: no files selected");
  write_file(tmp.path() / "file", "x");
  for (std::string d : {(tmp.path() / "missing").string(), (tmp.path() / "file").string()})
    EXPECT_EQ(text_of(app::export_files(ts.state, {a}, d)),
              "error: destination is not a folder: " + d);
  // A missing source is skipped and named; an unknown id stops the export,
  // copies stay.
  EXPECT_EQ(text_of(app::export_files(ts.state, {gone, a}, dest.string())),
            (Json{{"copied", 1}, {"failed", 1},
                  {"error", (lib / "gone.jpg").string() + ": the file is no longer on the disk"}})
                .dump());
  EXPECT_EQ(text_of(app::export_files(ts.state, {a, 999999, a}, dest.string())),
            "error: file not found");
  EXPECT_EQ(read_all(dest / "a (1).jpg"), "AAA");
  EXPECT_FALSE(fs::exists(dest / "a (2).jpg"));
  // A link to a folder is a folder.
  fs::create_directory_symlink(dest, tmp.path() / "dest-link");
  EXPECT_EQ(text_of(app::export_files(ts.state, {a}, (tmp.path() / "dest-link").string())),
            all_copied(1));
}

// A destination where every name reads as taken (here: the path the system
// sees ends at a NUL byte, at a folder that exists) ends the name search
// instead of holding the main thread for ever.
TEST_F(FileCommands, ExportNameSearchEnds) {
  auto a = add("a.jpg", "AAA");
  std::string dest_nul = dest.string() + std::string("\0/x", 3);
  auto r = app::export_files(ts.state, {a}, dest_nul);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["copied"], 0);
}

// Makes `dir` refuse new files: immutable where the test may set that
// (root writes through mode bits), else without write permission. Undone
// when the object goes.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(const fs::path& dir) : dir_(dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!immutable_) fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~ReadOnlyDir() {
    if (immutable_) {
      int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else {
      fs::permissions(dir_, fs::perms::owner_all);
    }
  }

 private:
  fs::path dir_;
  bool immutable_ = false;
};

// A copy that cannot be made is counted and its reason answered, and no
// temporary of it stays in the destination; the other files are copied.
TEST_F(FileCommands, ExportSaysWhyACopyFailedAndLeavesNoTemporary) {
  // One below the longest name: the name is free in the library's folder,
  // and " (1)" makes it too long once the destination holds it.
  const std::string long_name = std::string(251, 'n') + ".jpg";
  auto a = add("a.jpg", "AAA");
  auto l = add(long_name, "LLL");
  struct Case {
    const char* what;
    bool read_only;  // else the destination holds the long name already
    std::vector<std::int64_t> ids;
    int copied;
    std::string error_start;  // the first error, up to the system's words
    std::vector<std::string> names;
  } cases[] = {
      {"a name too long once numbered", false, {l, a}, 1, "cannot copy " + long_name + " into ", {"a.jpg", long_name}},
      {"a read-only destination", true, {a}, 0, "cannot copy a.jpg into ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path to = tmp.path() / c.what;
    fs::create_directories(to);
    std::optional<ReadOnlyDir> locked;
    if (c.read_only)
      locked.emplace(to);
    else
      write_file(to / long_name, "taken");
    auto r = app::export_files(ts.state, c.ids, to.string());
    locked.reset();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["copied"], c.copied);
    EXPECT_EQ(r.value()["failed"], 1);
    const std::string error = r.value()["error"].is_string() ? r.value()["error"].get<std::string>() : "";
    EXPECT_EQ(error.rfind(c.error_start + to.string() + ": ", 0), 0u) << error;
    EXPECT_EQ(names_in(to), c.names);
  }
  EXPECT_EQ(read_all(tmp.path() / "a name too long once numbered" / long_name), "taken");
}

TEST_F(FileCommands, DeleteRemovesFilesAndRecords) {
  auto a = add("a.jpg", "AAA");
  auto gone = add("gone.jpg", std::nullopt);
  EXPECT_EQ(text_of(app::delete_files(ts.state, {})), "error: no files selected");
  // Unknown ids and already-missing files count; their records go.
  EXPECT_EQ(text_of(app::delete_files(ts.state, {a, gone, 424242})),
            (Json{{"deleted", 3}, {"kept", Json::array()}, {"error", nullptr}}.dump()));
  EXPECT_FALSE(fs::exists(lib / "a.jpg"));
  EXPECT_FALSE(has_record(a));
  EXPECT_FALSE(has_record(gone));
}

TEST_F(FileCommands, DeleteKeepsTheRecordWhenTheFileCannotBeRemoved) {
  auto a = add("a.jpg", "AAA");
  // A directory where the file was: unlink fails with something other than
  // "not found", whoever runs the test.
  auto stuck = add("stuck.jpg", std::nullopt);
  write_file(lib / "stuck.jpg" / "inner", "x");
  ASSERT_TRUE(ts.state->db->replace_manual_tags(stuck, {"keep"}).ok());
  // The answer names the id kept and why, for the page to keep its card.
  EXPECT_EQ(text_of(app::delete_files(ts.state, {stuck, a})),
            (Json{{"deleted", 1},
                  {"kept", {stuck}},
                  {"error", "cannot remove " + (lib / "stuck.jpg").string() + ": Is a directory"}}
                 .dump()));
  EXPECT_TRUE(has_record(stuck));
  EXPECT_TRUE(fs::exists(lib / "stuck.jpg" / "inner"));
  auto rec = ts.state->db->get_file_by_id(stuck);
  ASSERT_TRUE(rec.ok() && rec.value());
  EXPECT_EQ(rec.value()->tags, std::vector<std::string>{"keep"});
  EXPECT_FALSE(has_record(a));
}

// ---- desktop picture ----

class DesktopLayer : public ::testing::Test {
 protected:
  test::TempDir tmp;
};

TEST_F(DesktopLayer, WallpaperSetsBothPictureKeys) {
  fs::path pic = tmp.path() / "my \"pic\" \\1.jpg";
  write_file(pic, "x");
  std::string out = in_child([&] {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    auto r = app::set_wallpaper(pic.string());
    if (!r.ok()) return "error: " + r.error();
    GSettings* s = g_settings_new("org.gnome.desktop.background");
    char* light = g_settings_get_string(s, "picture-uri");
    char* dark = g_settings_get_string(s, "picture-uri-dark");
    std::string got = std::string(light) + "|" + dark;
    g_free(light);
    g_free(dark);
    g_object_unref(s);
    return got;
  });
  char* uri = g_filename_to_uri(pic.c_str(), nullptr, nullptr);
  EXPECT_EQ(out, std::string(uri) + "|" + uri);
  g_free(uri);
}

TEST_F(DesktopLayer, WallpaperErrors) {
  fs::path pic = tmp.path() / "p.jpg";
  write_file(pic, "x");
  std::string no_schema = in_child([&] {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_DATA_DIRS", (tmp.path() / "empty").c_str(), 1);
    unsetenv("GSETTINGS_SCHEMA_DIR");
    return text_of(app::set_wallpaper(pic.string()));
  });
  EXPECT_EQ(no_schema,
            "error: cannot set the desktop picture: the settings schema "
            "org.gnome.desktop.background is not installed");
  std::string no_file = in_child([&] {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    return text_of(app::set_wallpaper((tmp.path() / "missing.jpg").string()));
  });
  EXPECT_EQ(no_file.rfind("error: cannot set the desktop picture: not a file", 0), 0u) << no_file;
  // Only a file of an image format the program decodes, whatever it holds.
  fs::path notes = tmp.path() / "notes.txt";
  write_file(notes, "x");
  std::string not_image = in_child([&] {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    return text_of(app::set_wallpaper(notes.string()));
  });
  EXPECT_EQ(not_image, "error: cannot set the desktop picture: not an image file: " + notes.string());
  // GLib's memory store keeps the picture in this process only.
  std::string in_memory = in_child([&] {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    return text_of(app::set_wallpaper(pic.string()));
  });
  EXPECT_EQ(in_memory.rfind("error: cannot set the desktop picture: the settings store is not a desktop's", 0), 0u)
      << in_memory;
}

// ---- reveal ----

bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// A file manager of the test's own: on a second connection to the session
// bus, the object that takes ShowItems through `vtable` (with `data`), under
// the well-known name. Called on the thread whose default main context
// serves it.
struct FakeFileManager {
  GDBusConnection* conn;
  GDBusNodeInfo* info;
};
FakeFileManager serve_file_manager(const GDBusInterfaceVTable* vtable, gpointer data) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/>"
      "<arg type='s' direction='in'/></method></interface></node>",
      nullptr);
  g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", info->interfaces[0], vtable, data, nullptr,
                                    nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (r) g_variant_unref(r);
  return {c, info};
}

TEST_F(DesktopLayer, RevealAsksTheFileManagerService) {
  if (!have_session_bus()) GTEST_SKIP() << "needs dbus-run-session";
  fs::path file = tmp.path() / "a b.jpg";
  write_file(file, "x");
  std::string out = in_child([&] {
    // A file manager of our own on a second connection, served by a thread.
    std::atomic<bool> ready{false};
    std::string received;
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::thread server([&] {
      g_main_context_push_thread_default(ctx);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
            const gchar** uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(^a&s&s)", &uris, &startup);
            auto* got = static_cast<std::string*>(data);
            for (int i = 0; uris && uris[i]; ++i) *got += std::string(uris[i]) + ";";
            g_free(uris);
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr, nullptr, {nullptr}};
      const FakeFileManager fm = serve_file_manager(&vtable, &received);
      ready = true;
      g_main_loop_run(loop);
      g_dbus_node_info_unref(fm.info);
      g_object_unref(fm.conn);
      g_main_context_pop_thread_default(ctx);
    });
    if (!kavo::test::wait_until([&] { return ready.load(); }, "the fake file manager on the bus")) {
      g_main_loop_quit(loop);
      server.join();
      return std::string("no fake file manager");
    }
    std::string result = text_of(app::reveal_in_folder(file.string()));
    g_main_loop_quit(loop);
    server.join();
    return result + " " + received;
  });
  char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(out, "null " + std::string(uri) + ";");
  g_free(uri);
}

// Reveals `target` where no file manager answers on the bus. The default
// handler of folders and of text files is a fake program that writes its
// arguments to the returned record file.
struct RevealWithoutFileManager {
  fs::path root, record;

  explicit RevealWithoutFileManager(const fs::path& dir) : root(dir), record(dir / "args.txt") {
    fs::path bin = root / "bin" / "fake-files";
    // Written aside and renamed, so the test never reads a half-written record.
    write_file(bin, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" +
                        record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(bin, fs::perms::owner_all);
    write_file(root / "data" / "applications" / "fake-files.desktop",
               "[Desktop Entry]\nType=Application\nName=Fake Files\nExec=" + bin.string() +
                   " %u\nMimeType=inode/directory;text/plain;\n");
    write_file(root / "config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=fake-files.desktop\ntext/plain=fake-files.desktop\n");
  }

  // Points this process's desktop look-ups at the fake handler.
  void use() const {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "", 1);
  }

  std::string reveal(const std::string& target) const {
    return in_child([&] {
      use();
      return text_of(app::reveal_in_folder(target));
    });
  }
};

TEST_F(DesktopLayer, RevealWithoutAFileManagerOpensTheParentFolder) {
  RevealWithoutFileManager desktop(tmp.path());
  fs::path photo = tmp.path() / "photos" / "a.jpg";
  write_file(photo, "x");
  EXPECT_EQ(desktop.reveal(photo.string()), "null");
  ASSERT_TRUE(kavo::test::wait_until([&] { return fs::exists(desktop.record); }, "the handler's record of its arguments"));
  // GIO hands a local folder over as its path or its URI.
  char* parent = g_filename_to_uri(photo.parent_path().c_str(), nullptr, nullptr);
  std::string got = read_all(desktop.record);
  EXPECT_TRUE(got == std::string(parent) + "\n" || got == photo.parent_path().string() + "\n")
      << got;
  g_free(parent);
}

// A path under a file, or one relative to the working directory, has no
// folder to show: refused before anything is opened (the handler of the
// text file would otherwise open the file itself).
TEST_F(DesktopLayer, RevealRefusesPathsWithoutARealParentFolder) {
  RevealWithoutFileManager desktop(tmp.path());
  fs::path notes = tmp.path() / "notes.txt";
  write_file(notes, "text");
  struct Case {
    std::string path, error;
  } cases[] = {
      {(notes / "x").string(), "error: not in a folder: " + (notes / "x").string()},
      {"notes.txt/x", "error: not an absolute path: notes.txt/x"},
      {"../../../../etc/x", "error: not an absolute path: ../../../../etc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop.reveal(c.path), c.error) << c.path;
  EXPECT_FALSE(fs::exists(desktop.record));
}

// A file manager that takes ShowItems and never answers: each reveal ends
// at its time limit with the folder opened instead, reveals at once end
// together rather than one after another, and a desktop picture asked for
// meanwhile answers as soon as it does alone.
TEST_F(DesktopLayer, ADeadFileManagerHoldsNoLaterDesktopCall) {
  if (!have_session_bus()) GTEST_SKIP() << "needs dbus-run-session";
  RevealWithoutFileManager desktop(tmp.path());
  fs::path photo = tmp.path() / "photos" / "a.jpg";
  write_file(photo, "x");
  std::string out = in_child([&] {
    desktop.use();
    setenv("GSETTINGS_BACKEND", "memory", 1);
    std::atomic<bool> ready{false};
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::vector<GDBusMethodInvocation*> held;  // never answered
    std::thread server([&] {
      g_main_context_push_thread_default(ctx);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* inv, gpointer data) {
            static_cast<std::vector<GDBusMethodInvocation*>*>(data)->push_back(inv);
          },
          nullptr, nullptr, {nullptr}};
      // Held calls keep the connection: it stays until the child ends.
      (void)serve_file_manager(&vtable, &held);
      ready = true;
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
    if (!kavo::test::wait_until([&] { return ready.load(); }, "the dead file manager on the bus")) {
      g_main_loop_quit(loop);
      server.join();
      return std::string("no dead file manager");
    }
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto&& f) {
      const auto t0 = Clock::now();
      std::string r = f();
      return std::make_pair(r, Clock::now() - t0);
    };
    (void)app::set_wallpaper(photo.string());  // the first call loads the schemas
    const auto wall_alone = timed([&] { return text_of(app::set_wallpaper(photo.string())); });
    const auto reveal_alone = timed([&] { return text_of(app::reveal_in_folder(photo.string())); });
    std::vector<std::pair<std::string, Clock::duration>> reveals(8);
    std::vector<std::thread> threads;
    for (auto& r : reveals)
      threads.emplace_back([&] { r = timed([&] { return text_of(app::reveal_in_folder(photo.string())); }); });
    // The lone reveal's call and at least two of theirs held by the file manager.
    (void)kavo::test::wait_until([&] { return held.size() >= 3; }, "the reveals to reach the file manager");
    const auto wall_meanwhile = timed([&] { return text_of(app::set_wallpaper(photo.string())); });
    for (auto& t : threads) t.join();
    g_main_loop_quit(loop);
    server.join();

    std::ostringstream report;
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    if (reveal_alone.first != "null") report << "a reveal alone answered " << reveal_alone.first << "; ";
    Clock::duration slowest{};
    for (const auto& r : reveals) {
      if (r.first != "null") report << "a reveal answered " << r.first << "; ";
      slowest = std::max(slowest, r.second);
    }
    if (slowest > 2 * reveal_alone.second + std::chrono::seconds(1))
      report << "reveals at once took " << ms(slowest) << " ms against " << ms(reveal_alone.second) << " ms alone; ";
    if (wall_meanwhile.first != wall_alone.first) report << "the picture answered " << wall_meanwhile.first << "; ";
    if (wall_meanwhile.second > std::chrono::seconds(1) + 20 * wall_alone.second)
      report << "the picture took " << ms(wall_meanwhile.second) << " ms behind the reveals against "
             << ms(wall_alone.second) << " ms alone; ";
    return report.str();
  });
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kavo
