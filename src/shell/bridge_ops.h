// The pure rules of the host bridge: which operations the page may call,
// which addresses may be opened, and the reply form that the bridge script
// reads. Which pages are the app's own: app/page_guard.h. Pure; any
// thread (the shell and the test host both call them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavo::shell {

constexpr const char* kAppScheme = "kavo";
constexpr const char* kAssetScheme = "kavo-asset";
constexpr const char* kAppHost = "localhost";
constexpr const char* kStartPage = "kavo://localhost/index.html";
constexpr const char* kMessageHandler = "kavo";
constexpr const char* kResizeEvent = "kavo://resize";

// The operations granted to the page: the commands, and the window, dialog
// and shell operations that the page uses. Anything else is refused.
bool operation_granted(std::string_view op);

// Addresses that openUrl may hand to the desktop: http, https, mailto, tel.
bool url_scheme_allowed(std::string_view url);

// The absolute path an asset request carries: its path without the leading
// "/", percent-decoded, as the bytes its page form (base/page_path.h) stands
// for. A bad escape, an escaped NUL or a path that is not
// absolute gives nullopt.
std::optional<std::string> decode_asset_path(std::string_view request_path);

// The reply texts the bridge script decodes. Text already written goes in
// as it is, copied once.
std::string reply_value(const Json& value);
std::string reply_value(const JsonText& value);
std::string reply_error(std::string_view text);

// A reply text longer than this goes to the page in parts of at most this
// size, each handed over in a main-loop turn of its own: the web view turns
// a reply into a script value on the main loop, and one of a whole
// library's photos (tens of MB) held the loop for hundreds of milliseconds.
// The work of a part grows with its size (a copy and a hash of the text in
// the script engine): a 1 MiB part held a turn for about 2 ms at rest and
// over 20 ms on a loaded machine, a 256 KiB one a quarter of that, for a
// round trip more per 256 KiB.
inline constexpr std::size_t kReplyPartBytes = std::size_t(1) << 18;
// How many replies in parts wait for the page at once; a further one drops
// the oldest (a page reloaded half-way never asks for the rest).
inline constexpr std::size_t kRepliesWaiting = 8;

// The bridge script's form of a reply in parts. The reply itself is
// {"ok":true,"parts":N,"id":ID}; the page then asks for parts 0..N-1 in turn
// ("reply.part" with id and index), each answered with "+" and the part, or
// "!" and the reason it cannot be had. Joined, the parts are the whole reply
// text.
std::string reply_parts_head(std::uint64_t id, std::size_t parts);

// `text` as consecutive parts of at most `max` bytes each (max >= 4), each
// led by "+", never cut inside a UTF-8 sequence (the page receives each part
// as a string of its own). Empty text gives no parts.
std::vector<std::string> reply_parts(std::string_view text, std::size_t max = kReplyPartBytes);

// The script that delivers one event to the page; the payload travels as
// JSON text written by the JSON library (ASCII only), never spliced raw.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace kavo::shell
