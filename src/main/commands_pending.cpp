// Commands whose subsystem has not been built yet. Each answers with an error
// naming what is missing; the subsystem deletes its lines when it lands.
#include <cstdlib>

#include <fmt/format.h>

#include "log.h"
#include "main/app_handle.h"
#include "main/commands.h"

namespace kavo::commands {
namespace {
Result<Json> missing(const char* command, const char* what) {
  return Err(fmt::format("{} is not available yet: {} is not built", command, what));
}
constexpr const char* kAi = "the AI engine";
}  // namespace


// ---- AI ----

}  // namespace kavo::commands
