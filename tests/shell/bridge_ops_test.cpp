#include "shell/bridge_ops.h"

#include <gtest/gtest.h>

#include "shell/shell.h"

namespace kavo::shell {
namespace {

TEST(BridgeOps, OnlyThePagesOperationsAreGranted) {
  for (const char* op : {"invoke", "reply.part", "window.show", "window.minimize", "window.toggle_maximize", "window.close",
                         "window.is_maximized", "window.start_dragging",
                         "window.internal_toggle_maximize", "dialog.open", "dialog.message",
                         "shell.open"})
    EXPECT_TRUE(operation_granted(op)) << op;
  for (const char* op : {"", "window.set_title", "dialog.save", "event.emit", "fs.read",
                         "INVOKE", "invoke ", "shell.execute", "window.start_resize_dragging"})
    EXPECT_FALSE(operation_granted(op)) << op;
}

// Each part reaches the page as a string of its own, so a cut inside a UTF-8
// sequence would turn both halves into U+FFFD.
TEST(BridgeOps, ReplyPartsKeepEverySequenceWhole) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> parts;  // without the leading "+"
  } cases[] = {
      {"", 4, {}},
      {"abcd", 4, {"abcd"}},
      {"abcdefghi", 4, {"abcd", "efgh", "i"}},
      {"ab\xc3\xa9", 4, {"ab\xc3\xa9"}},                   // e-acute ends the part
      {"abc\xc3\xa9", 4, {"abc", "\xc3\xa9"}},              // e-acute would straddle
      {"a\xe5\x9b\xbe\xe5\x9b\xbe", 4, {"a\xe5\x9b\xbe", "\xe5\x9b\xbe"}},  // 3-byte sequences
      {"ab\xf0\x9f\x98\x80" "c", 4, {"ab", "\xf0\x9f\x98\x80", "c"}},  // 4-byte sequence
      {"\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80"}},         // no sequence start: cut anyway
  };
  for (const auto& c : cases) {
    auto parts = reply_parts(c.text, c.max);
    std::vector<std::string> bare;
    for (const auto& p : parts) {
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(p[0], '+');
      EXPECT_LE(p.size() - 1, c.max);
      bare.push_back(p.substr(1));
    }
    EXPECT_EQ(bare, c.parts) << c.text;
  }
}

TEST(BridgeOps, OpenUrlSchemes) {
  for (const char* u : {"http://example.com", "https://example.com/a?b", "HTTPS://EXAMPLE.COM",
                        "mailto:a@example.com", "tel:+123"})
    EXPECT_TRUE(url_scheme_allowed(u)) << u;
  for (const char* u : {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://x", "relative/path",
                        "kavo://localhost/", "sh -c ls", "data:text/html,x"})
    EXPECT_FALSE(url_scheme_allowed(u)) << u;
}

TEST(BridgeOps, AssetPathDecoding) {
  struct Case {
    const char* request;
    std::optional<std::string> path;
  } cases[] = {
      {"/%2Fhome%2Fu%2Fa%20b%23%25%3F.jpg", "/home/u/a b#%?.jpg"},
      {"/%2Fhome%2Fu%2F%E5%9B%BE.jpg", "/home/u/\xe5\x9b\xbe.jpg"},
      {"//etc/passwd", "/etc/passwd"},
      {"/home/u/a.jpg", std::nullopt},          // not encoded: relative once the "/" is gone
      {"/a%2Fb", std::nullopt},                 // relative
      {"/%2Fa%00b", std::nullopt},              // escaped NUL
      {"/%2Fa%zz", std::nullopt},               // bad escape
      {"", std::nullopt},
      {"%2Fa", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_asset_path(c.request), c.path) << c.request;
}

TEST(BridgeOps, RepliesAndEventsAreJson) {
  EXPECT_EQ(reply_value(Json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_value(nullptr), R"({"ok":true,"value":null})");
  // Text a command wrote goes in as the value itself, not as a string.
  EXPECT_EQ(reply_value(JsonText{R"([{"id":1,"tags":[]}])"}), R"({"ok":true,"value":[{"id":1,"tags":[]}]})");
  EXPECT_EQ(reply_error("no files selected"), R"({"ok":false,"error":"no files selected"})");
  // Raw text never reaches the script unescaped.
  std::string s = event_script("scan-complete", Json{{"p", "</script>\"'\n\u2028"}});
  EXPECT_EQ(s, "window.__kavoDispatch&&window.__kavoDispatch(\"scan-complete\","
               "{\"p\":\"</script>\\\"'\\n\\u2028\"});");
  // Invalid UTF-8 in a payload is replaced, not thrown.
  EXPECT_NO_THROW(event_script("e", Json("\xff")));
}

TEST(BridgeOps, HardwareAccelerationFromBrowserArgs) {
  EXPECT_EQ(hw_accel_for("--enable-gpu --ignore-gpu-blocklist --enable-accelerated-video-decode "
                         "--enable-zero-copy"),
            HwAccel::Always);
  EXPECT_EQ(hw_accel_for("--disable-gpu"), HwAccel::Never);
  EXPECT_EQ(hw_accel_for(""), HwAccel::Default);
}

TEST(ShellContext, MainWindowConfiguration) {
  AppContext ctx = build_context();
  EXPECT_EQ(ctx.main.label, "main");
  EXPECT_EQ(ctx.main.url, "kavo://localhost/index.html");
  EXPECT_EQ(ctx.main.title, "KAVO - AI Local Photo Manager");
  EXPECT_EQ(ctx.main.width, 1270);
  EXPECT_EQ(ctx.main.height, 800);
  EXPECT_FALSE(ctx.main.decorated);
  EXPECT_EQ(ctx.asset_count, 9u);
}

}  // namespace
}  // namespace kavo::shell
