/*
 * Checks typed_location on a table of typed texts, with /cur as the current folder and /home/u as
 * home.
 */
#include "shell/chooser.h"

#include <gtest/gtest.h>

namespace kavo::shell {
namespace {

TEST(Chooser, TypedLocationResolvesAgainstHomeAndCurrentFolder) {
  struct Case {
    const char* typed;
    std::optional<std::string> path;
  } cases[] = {
      {"/srv/photos", "/srv/photos"},
      {"/srv/photos/", "/srv/photos"},
      {"/srv/photos/2024/../2025", "/srv/photos/2025"},
      {"trip", "/cur/trip"},
      {"trip/day 1/", "/cur/trip/day 1"},
      {"./trip", "/cur/trip"},
      {"..", "/"},
      {"~", "/home/u"},
      {"~/Pictures", "/home/u/Pictures"},
      {"~user", "/cur/~user"},  // another user's home is not looked up
      {"/", "/"},
      {"a:b/c", "/cur/a:b/c"},  // a colon is a name character
      {"x:/y", "/cur/x:/y"},
      {"", std::nullopt},
      {"file:///srv/photos", std::nullopt},
      {"smb://host/share", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = typed_location(c.typed, "/cur", "/home/u");
    // Compared as strings, because path equality ignores doubled separators and would let a result
    // like /cur//trip pass for /cur/trip.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path) << c.typed;
  }
}

}  // namespace
}  // namespace kavo::shell
