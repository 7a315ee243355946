#include "shell/instance.h"

#include <gio/gio.h>

#include "base/log.h"

namespace kavo::shell {

namespace {

// Never destroyed: the bus name lives as long as the process.
GApplication* g_app = nullptr;

}  // namespace

std::string instance_id(const std::filesystem::path& data_dir) {
  const std::string path = data_dir.lexically_normal().string();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, path.c_str(), static_cast<gssize>(path.size()));
  std::string id = "app.kavo.photos.L" + std::string(digest, 16);
  g_free(digest);
  return id;
}

Instance claim_instance(const std::filesystem::path& data_dir, std::function<void()> on_activate) {
  const std::string id = instance_id(data_dir);
  GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    base::log_warn("kavo", "no single-instance check (session bus: {})", error ? error->message : "unknown");
    if (error) g_error_free(error);
    g_object_unref(app);
    return Instance::Alone;
  }
  if (g_application_get_is_remote(app)) {
    base::log_info("kavo", "library already open in another window: bringing it forward");
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    return Instance::Forwarded;
  }
  auto* handler = new std::function<void()>(std::move(on_activate));
  g_signal_connect_data(
      app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      handler, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
  g_app = app;
  return Instance::Primary;
}

void release_instance() {
  if (!g_app) return;
  GDBusConnection* bus = g_application_get_dbus_connection(g_app);
  const char* id = g_application_get_application_id(g_app);
  if (!bus || !id) return;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

}  // namespace kavo::shell
