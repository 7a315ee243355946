// The pure rules of the host bridge: which operations the page may call,
// which addresses may be opened, and the reply form that the bridge script
// reads. Which pages are the app's own: app/page_guard.h. Pure; any
// thread (the shell and the test host both call them).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The script that delivers one event to the page; the payload travels as
// JSON text written by the JSON library (ASCII only), never spliced raw.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace kavo::shell
