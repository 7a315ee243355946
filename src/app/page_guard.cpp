/*
 * Decides from a finished load's URL whether to send the window to the error page, at most once
 * per caller's flag.
 */
#include "app/page_guard.h"

#include "base/log.h"

namespace kavo::app {

bool is_app_page(std::string_view url) {
  std::string_view origin = kAppOrigin;
  if (url.substr(0, origin.size()) != origin) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> guard_page_load(PageLoadEvent event, std::string_view url,
                                           std::atomic<bool>& error_page_shown) {
  if (event != PageLoadEvent::Finished) return std::nullopt;
  if (is_app_page(url)) return std::nullopt;
  // Reads and sets in one step, so racing calls cannot both pass.
  if (error_page_shown.exchange(true)) return std::nullopt;
  base::log_warn("kavo", "navigation failed or unexpected page ({}), showing in-app error page", url);
  return std::string(kErrorPageUrl);
}

}  // namespace kavo::app
