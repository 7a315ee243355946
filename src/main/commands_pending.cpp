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
Result<Json> get_ai_status(const State&) { return missing("get_ai_status", kAi); }
Result<Json> set_ai_provider(const State&, const std::string&) { return missing("set_ai_provider", kAi); }
Result<Json> add_custom_tag(const State&, const std::string&, double) { return missing("add_custom_tag", kAi); }
Result<Json> delete_custom_tag(const State&, std::int64_t) { return missing("delete_custom_tag", kAi); }
Result<Json> clear_all_tags(const State&) { return missing("clear_all_tags", kAi); }
Result<Json> run_ai_tagging(const State&, const std::optional<Ids>&) { return missing("run_ai_tagging", kAi); }
Result<Json> search(const State&, const std::string&, const std::string&) { return missing("search", kAi); }
Result<Json> search_files(const State&, const std::string&) { return missing("search_files", kAi); }

}  // namespace kavo::commands
