// Runs a body on the blocking pool and waits for it; a body that throws
// fails like a failed task, with the runtime's text, and one that found no
// memory or no thread fails with kShortOfMemoryText.
#pragma once

#include <exception>
#include <new>
#include <string>

#include <fmt/format.h>

#include "base/result.h"
#include "runtime/runtime.h"

namespace kavo::runtime {

template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<std::decay_t<F>> {
  try {
    return spawn_blocking(std::forward<F>(f)).get();
  } catch (const ShortOfThreads& e) {
    return Err(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return Err(std::string(kShortOfMemoryText));
  } catch (const std::exception& e) {
    return Err(fmt::format("task failed: {}", e.what()));
  } catch (...) {
    return Err(std::string("task failed"));
  }
}

}  // namespace kavo::runtime
