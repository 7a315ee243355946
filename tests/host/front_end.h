// The embedded front end on the test host: GET /<path> serves the nine files,
// and the pages get the desktop's bridge script with the web view's message
// endpoint emulated over the host's routes (/invoke, /bridge, /events).
#pragma once

#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
}

namespace kavo::host {

// Why `req` may not run a command on the host listening on loopback `port`,
// or nothing when it may. A browser page of another origin could otherwise
// post to the host: its Host header must name the loopback address (a
// page reached by DNS rebinding sends its own name), an Origin it sends must
// be the host's own, and the body must be declared JSON, which a page of
// another origin cannot send without a preflight that the host never grants.
// Clients that are no page (tests, benchmarks) send no Origin. Any thread.
std::optional<std::string> foreign_request(const httplib::Request& req, int port);

// The part of foreign_request that a GET can be held to: the Host header
// names the loopback address (a page reached by DNS rebinding could read
// the library's photos otherwise), and an Origin sent is the host's own.
std::optional<std::string> foreign_host(const httplib::Request& req, int port);

// Adds GET /<path> for the embedded files (foreign_host refused) and POST
// /bridge for the bridge's operations other than commands, the latter for
// requests of the host's own page only (foreign_request). Register after every other route. With
// `ui_dir`, the files are read from that directory at each request (same
// paths as the embedded table).
void add_front_end_routes(httplib::Server& server, int port, const std::optional<std::string>& ui_dir);

}  // namespace kavo::host
