/*
 * Decides what the page may ask for and writes the texts it gets back. Operation names and address
 * schemes are matched against fixed lists, and asset paths are decoded to file paths. Replies are
 * built as JSON text, and reply_parts cuts a long one into pieces that join up to the same text.
 * No state is kept between calls.
 */
#include "shell/bridge_ops.h"

#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/json_writer.h"
#include "base/page_path.h"

namespace kavo::shell {

bool operation_granted(std::string_view op) {
  static constexpr std::array<std::string_view, 12> kGranted = {
      "invoke",
      "reply.part",
      "window.show",
      "window.minimize",
      "window.toggle_maximize",
      "window.close",
      "window.is_maximized",
      "window.start_dragging",
      "window.internal_toggle_maximize",
      "dialog.open",
      "dialog.message",
      "shell.open",
  };
  for (auto g : kGranted)
    if (g == op) return true;
  return false;
}

bool url_scheme_allowed(std::string_view url) {
  std::string text(url);
  std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(text.c_str()), &g_free);
  if (!scheme) return false;
  std::string s(scheme.get());
  for (auto& c : s) c = g_ascii_tolower(c);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

std::optional<std::string> decode_asset_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string encoded(request_path.substr(1));
  // NULL for a bad escape or an escaped NUL.
  std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(encoded.c_str(), nullptr),
                                                   &g_free);
  // The decoded text must itself be absolute: "/%2Fhome%2Fa.jpg" gives "/home/a.jpg", while
  // "/home/a.jpg" loses its only leading slash and is refused.
  if (!decoded || decoded.get()[0] != '/') return std::nullopt;
  return base::from_page_path(decoded.get());
}

namespace {
constexpr std::string_view kValueHead = R"({"ok":true,"value":)";
}

std::string reply_value(const Json& value) {
  std::string out(kValueHead);
  base::JsonWriter(out).value(value);
  out.push_back('}');
  return out;
}

std::string reply_value(const JsonText& value) {
  std::string out;
  // Head, text and closing brace: the exact length, so a large reply is allocated once.
  out.reserve(kValueHead.size() + value.text.size() + 1);
  out.append(kValueHead).append(value.text).push_back('}');
  return out;
}

std::string reply_parts_head(std::uint64_t id, std::size_t parts) {
  return fmt::format(R"({{"ok":true,"parts":{},"id":{}}})", parts, id);
}

std::vector<std::string> reply_parts(std::string_view text, std::size_t max) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // With max 4, "abcé" is 5 bytes and byte 4 is the second half of "é", so the cut backs off to
    // 3 and the parts are "+abc" and "+é".
    std::size_t cut = std::min(max, text.size());
    // Back off to the start of a sequence: continuation bytes are 10xxxxxx.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // A cut of 0 would remove nothing and loop for ever.
    if (cut == 0) cut = std::min(max, text.size());  // no sequence start within reach: not UTF-8 anyway
    std::string part;
    part.reserve(cut + 1);
    part.push_back('+');
    part.append(text.substr(0, cut));
    out.push_back(std::move(part));
    text.remove_prefix(cut);
  }
  return out;
}

std::string reply_error(std::string_view text) {
  Json r;
  r["ok"] = false;
  r["error"] = std::string(text);
  return base::json_text(r);
}

std::string event_script(std::string_view event, const Json& payload) {
  // The name is written as JSON too, so quotes in it cannot end the script's string early.
  Json name = std::string(event);
  // The "&&" makes the script do nothing while the page has no __kavoDispatch.
  return "window.__kavoDispatch&&window.__kavoDispatch(" +
         base::json_text(name) + "," + base::json_text(payload) + ");";
}

}  // namespace kavo::shell
