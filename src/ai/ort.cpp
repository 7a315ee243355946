/*
 * Opens the ONNX Runtime library on first use and keeps one environment for the process. Under a
 * single lock, ort_env first binds the C++ API to the function table the library hands out and
 * then creates the environment, which needs that table. A step that throws leaves its flag or
 * pointer unset, so the next call tries it again.
 */
#include "ai/ort.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/thread_annotations.h"

namespace kavo::ai {
namespace {

using GetApiBaseFn = const OrtApiBase* (*)();

base::Mutex g_ort_lock;
std::unique_ptr<Ort::Env> g_ort_env GUARDED_BY(g_ort_lock);
bool g_ort_api_ready GUARDED_BY(g_ort_lock) = false;

void init_api_locked() REQUIRES(g_ort_lock) {
  if (g_ort_api_ready) return;
  const char* path = std::getenv("ORT_DYLIB_PATH");
  // Unset: let the loader search, as it would for a linked library.
  const std::string lib = (path && *path) ? path : "libonnxruntime.so.1";
  // Never closed: sessions and the environment live until the process ends.
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Reading the message also clears it, so it is fetched once and kept.
    const char* why = ::dlerror();
    throw std::runtime_error(
        fmt::format("failed to load ONNX Runtime from {}: {}", lib, why ? why : "unknown error"));
  }
  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    throw std::runtime_error(fmt::format("{} has no OrtGetApiBase", lib));
  }
  const OrtApiBase* base = get_base();
  // Null when the library is older than the headers this was compiled with, as each release offers
  // API versions only up to its own.
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    throw std::runtime_error(fmt::format("{} (version {}) does not offer API version {}", lib,
                                         base ? base->GetVersionString() : "?", ORT_API_VERSION));
  }
  Ort::InitApi(api);
  g_ort_api_ready = true;
}

}  // namespace

Ort::Env& ort_env() {
  base::MutexLock g(g_ort_lock);
  init_api_locked();
  if (!g_ort_env) {
    try {
      g_ort_env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "kavo");
    } catch (const Ort::Exception& e) {
      throw std::runtime_error(fmt::format("ONNX Runtime environment: {}", e.what()));
    }
  }
  return *g_ort_env;
}

}  // namespace kavo::ai
