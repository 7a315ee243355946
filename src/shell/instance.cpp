/*
 * Keeps a library to one window by means of a bus name derived from its directory and a file lock
 * inside it. claim_instance registers the name first: if another process owns it, that one is
 * activated and no lock is tried. Otherwise take_lock decides whether this start may go on. The
 * application object and the lock's descriptor stay in two globals until release_instance gives up
 * the name and the lock.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log.h"

namespace kavo::shell {

namespace {

// Never destroyed: the bus name lives as long as the process.
GApplication* g_app = nullptr;
// The library's lock, held open for the process (closed on exec too); -1 when not held.
int g_lock_fd = -1;

// Only Taken stops a start. Unavailable means that the lock could not be tried or failed for
// another reason, and claim_instance then goes on as if it were held.
enum class Lock { Held, Taken, Unavailable };

// flock, not fcntl locks: it belongs to the open file, so no other code of
// the process that opens and closes the file can drop it, and it goes with
// the process however it ends.
Lock take_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // An error here is not examined, because a directory that is still missing makes the open below
  // fail, and that is logged.
  std::filesystem::create_directories(data_dir, ec);
  const std::string path = instance_lock_path(data_dir).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::log_warn("kavo", "no library lock ({}: {})", path, std::strerror(errno));
    return Lock::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // With LOCK_NB this error means that another open of the file holds the lock; any other error
    // says nothing about an owner.
    if (err == EWOULDBLOCK) return Lock::Taken;
    base::log_warn("kavo", "no library lock ({}: {})", path, std::strerror(err));
    return Lock::Unavailable;
  }
  // The descriptor must stay open, as closing it would drop the lock.
  g_lock_fd = fd;
  return Lock::Held;
}

}  // namespace

std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "instance.lock";
}

std::string instance_id(const std::filesystem::path& data_dir) {
  // Normalising is purely textual: "/data/./kavo" and "/data/kavo" give the same id, but symbolic
  // links are not followed.
  const std::string path = data_dir.lexically_normal().string();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, path.c_str(), static_cast<gssize>(path.size()));
  // The "L" keeps the last part of the name from beginning with a digit, which a bus name does not
  // allow.
  std::string id = "app.kavo.photos.L" + std::string(digest, 16);
  g_free(digest);
  return id;
}

Instance claim_instance(const std::filesystem::path& data_dir, std::function<void()> on_activate) {
  const std::string id = instance_id(data_dir);
  GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    base::log_warn("kavo", "no session bus ({}): the library's lock alone keeps a second window out",
                   error ? error->message : "unknown");
    if (error) g_error_free(error);
    g_object_unref(app);
    if (take_lock(data_dir) == Lock::Taken) {
      base::log_warn("kavo", "library already open in another process: not starting a second window");
      return Instance::Taken;
    }
    return Instance::Alone;
  }
  if (g_application_get_is_remote(app)) {
    base::log_info("kavo", "library already open in another window: bringing it forward");
    g_application_activate(app);
    // Activation only queues a message. The caller exits right after Forwarded, so the queue is
    // written out here first.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    return Instance::Forwarded;
  }
  // The bus name is ours, yet a process on no bus or another one may hold the library.
  if (take_lock(data_dir) == Lock::Taken) {
    base::log_warn("kavo", "library already open in a process off this session bus: not starting a second window");
    g_object_unref(app);
    return Instance::Taken;
  }
  // The signal carries a bare pointer, so the callback moves to the heap; the closure's destroy
  // notifier deletes it when the handler is disconnected.
  auto* handler = new std::function<void()>(std::move(on_activate));
  g_signal_connect_data(
      app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      handler, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
  g_app = app;
  return Instance::Primary;
}

void release_instance() {
  if (g_lock_fd >= 0) {
    ::close(g_lock_fd);
    // Resetting to -1 keeps a second call from closing a descriptor number that may have been
    // reused.
    g_lock_fd = -1;
  }
  if (!g_app) return;
  GDBusConnection* bus = g_application_get_dbus_connection(g_app);
  const char* id = g_application_get_application_id(g_app);
  if (!bus || !id) return;
  // The name is released by an explicit call because g_app itself stays alive. The call waits for
  // the reply for at most 2000 ms, and a failure is ignored.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

void tell_library_taken(const std::filesystem::path& data_dir) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                          "KAVO is already open");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(box),
      "The library in %s is open in another KAVO window, which this start could not bring forward "
      "(it found no session bus, or another one). Switch to that window, or close it and start KAVO again.",
      data_dir.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "KAVO");
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  // Runs a main loop of its own until answered, so the box works before the shell's loop has
  // started.
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace kavo::shell
