/*
 * Looks for the library relative to the executable's folder and publishes its path through the
 * environment; a value already set wins, and finding none only logs a warning.
 */
#include "app/ort_locate.h"

#include <cstdlib>
#include <system_error>

#include "base/log.h"

namespace kavo::app {

void locate_onnxruntime(std::optional<std::filesystem::path> exe) {
  namespace fs = std::filesystem;
  if (std::getenv("ORT_DYLIB_PATH") != nullptr) return;
  if (!exe) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    exe = p;
  }
  if (!exe->has_parent_path()) return;
  const fs::path dir = exe->parent_path();
  const fs::path candidates[] = {dir / kOrtLibraryName, dir / ".." / "lib" / "kavo" / kOrtLibraryName};
  for (const auto& c : candidates) {
    // With an error code, exists() returns false instead of throwing, so a candidate that cannot
    // be examined is passed over for the next.
    std::error_code ec;
    if (fs::exists(c, ec)) {
      ::setenv("ORT_DYLIB_PATH", c.c_str(), 1);
      base::log_info("kavo", "pinned ONNX Runtime: {}", c.string());
      return;
    }
  }
  base::log_warn("kavo",
            "{} not found next to the executable nor in ../lib/kavo; falling back to the default library search",
            kOrtLibraryName);
}

}  // namespace kavo::app
