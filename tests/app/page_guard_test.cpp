/*
 * Checks which addresses count as the app's own pages and when a finished load of another address
 * is answered with the error page. The caller owns the flag that guard_page_load reads and sets,
 * so one flag per window gives each window its own single answer.
 */
#include "app/page_guard.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(PageGuard, AcceptsOnlyTheAppsOwnOrigin) {
  struct Case {
    const char* url;
    bool ours;
  } cases[] = {
      {"kavo://localhost/index.html", true},
      {"kavo://localhost/error.html", true},
      {"kavo://localhost/", true},
      {"kavo://localhost", true},
      {"kavo://localhost/index.html?x=1#y", true},
      {"kavo://localhost?x", true},
      // foreign pages, whatever their ending
      {"https://example.com/", false},
      {"https://example.com/index.html", false},
      {"https://example.com/?u=kavo://localhost/", false},
      {"kavo://localhost.example.com/", false},
      {"kavo://localhostevil/", false},
      {"kavo-asset://localhost/x.jpg", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::is_app_page(c.url), c.ours) << c.url;
}

TEST(PageGuard, ShowsTheErrorPageOncePerWindowOnFinishedLoads) {
  std::atomic<bool> shown{false};
  EXPECT_EQ(app::guard_page_load(app::PageLoadEvent::Started, "https://example.com/", shown), std::nullopt);
  EXPECT_FALSE(shown.load());
  // A finished load of an own page must leave the flag unset, or the next call would return
  // nullopt.
  EXPECT_EQ(app::guard_page_load(app::PageLoadEvent::Finished, "kavo://localhost/index.html", shown), std::nullopt);
  EXPECT_EQ(app::guard_page_load(app::PageLoadEvent::Finished, "", shown), std::string(app::kErrorPageUrl));
  EXPECT_EQ(app::guard_page_load(app::PageLoadEvent::Finished, "https://example.com/", shown), std::nullopt);
  EXPECT_TRUE(shown.load());

  std::atomic<bool> other_window{false};
  EXPECT_EQ(app::guard_page_load(app::PageLoadEvent::Finished, "about:blank", other_window),
            std::string("kavo://localhost/error.html"));
}

}  // namespace
}  // namespace kavo
