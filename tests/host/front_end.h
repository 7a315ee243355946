// The embedded front end on the test host: GET /<path> serves the nine files,
// and the pages get the desktop's bridge script with the web view's message
// endpoint emulated over the host's routes (/invoke, /bridge, /events).
#pragma once

#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace kavo::host {

// Adds GET /<path> for the embedded files and POST /bridge for the bridge's
// operations other than commands. Register after every other route. With
// `ui_dir`, the files are read from that directory at each request (same
// paths as the embedded table).
void add_front_end_routes(httplib::Server& server, const std::optional<std::string>& ui_dir);

}  // namespace kavo::host
