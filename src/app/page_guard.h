// The page-load guard of a window: any finished load of a page that is not
// the app's own shows the built-in error page, once per window.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::app {

inline constexpr const char* kAppOrigin = "kavo://localhost";
inline constexpr const char* kErrorPageUrl = "kavo://localhost/error.html";

enum class PageLoadEvent { Started, Finished };

// True for the app's own pages: the origin itself, or the origin followed by
// a path, query or fragment. "kavo://localhost.example/" and any page of
// another origin are not ours, whatever their path ends with.
bool is_app_page(std::string_view url);

// One page-load event of a window whose flag is `error_page_shown`. Returns
// the URL the window should navigate to (the error page), at most once per
// flag; logs the Warn line when it does. Started events are ignored. The
// desktop shell calls it on the GTK main thread with its window's flag.
std::optional<std::string> guard_page_load(PageLoadEvent event, std::string_view url,
                                           std::atomic<bool>& error_page_shown);

}  // namespace kavo::app
