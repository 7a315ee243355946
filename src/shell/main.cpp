// Process entry: the log ring and the logger, the ONNX Runtime location, the
// web view's raster choice, the GTK shell with its application context, and the setup hook once the main
// loop runs.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/logbuf.h"
#include "app/app_state.h"
#include "app/asset_scope.h"
#include "app/dispatcher.h"
#include "app/ort_locate.h"
#include "app/setup.h"
#include "runtime/memory.h"
#include "shell/gl_probe.h"
#include "shell/instance.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  kavo::runtime::configure_allocator();
  kavo::base::log_ring_init();
  kavo::base::log_install();
  // While the process still has a single thread.
  kavo::app::locate_onnxruntime();
  const auto raster = kavo::shell::choose_raster();
  kavo::base::log_info("kavo", "web view raster: {} (renderer: {})",
                       raster == kavo::shell::Raster::Cpu ? "cpu" : "gpu",
                       kavo::shell::gl_renderer().value_or("none found"));

  // The desktop entry's id: the X11 window class (both parts) and the
  // Wayland app id, so that launcher, dock and switcher pair the window
  // with the entry's name and icon (data/app.kavo.photos.desktop).
  g_set_prgname("app.kavo.photos");
  g_set_application_name("KAVO");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "failed to run the application: cannot open the display\n");
    return 1;
  }
  // After gtk_init, which sets it to the capitalised program name.
  gdk_set_program_class("app.kavo.photos");

  auto context = kavo::shell::build_context_on_large_stack();
  // WebDriver may drive the window only when asked for explicitly.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) context.automation = true;
  }
  kavo::shell::DesktopShell shell(std::move(context));
  // One window per library: a second start brings the first one forward.
  if (auto dir = shell.app_data_dir()) {
    auto claimed = kavo::shell::claim_instance(*dir, [&shell] { shell.present_main_window(); });
    if (claimed == kavo::shell::Instance::Forwarded) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
    if (claimed == kavo::shell::Instance::Taken) {
      kavo::shell::tell_library_taken(*dir);
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  // Set once by the setup hook, before the loop delivers any page request.
  std::shared_ptr<kavo::app::AppState> state;
  shell.set_dispatch([&](std::string_view name, std::string args, kavo::shell::Reply reply) {
    if (!state) return false;
    return kavo::app::dispatch_command_text(state, shell, name, std::move(args), std::move(reply));
  });
  shell.set_asset_resolver([&](std::string_view requested) -> std::optional<std::filesystem::path> {
    if (!state) return std::nullopt;
    return kavo::app::resolve_asset(*state, requested);
  });

  int rc = shell.run([&]() -> kavo::Status {
    KAVO_TRY_ASSIGN(state, kavo::app::setup_app(shell));
    return {};
  });
  // The window has closed. Background tasks live for the process: leave
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(rc);
}
