// Parsing JSON that comes from outside the process: a nesting limit, time
// linear in the text, and for requests from the page a bound on size and keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kavo::base {

// How deep a document from outside the process may nest its arrays and
// objects. The library frees a tree recursively, so a document a million
// levels deep would overflow the stack of the thread freeing it.
inline constexpr int kJsonMaxDepth = 128;

// What one request from the page may hold. The largest real one lists the
// ids of a whole library (100,000 photos: under 1 MiB) or a tag list; 32 MiB
// leaves room for many times that while a parse stays well under a second.
// Every command takes at most three named arguments and the bridge message
// three more: 1,024 object keys in all is far beyond any real request.
inline constexpr std::size_t kRequestMaxBytes = std::size_t(32) << 20;
inline constexpr std::size_t kRequestMaxKeys = 1024;

// Parses a document that came from outside the process (a downloaded
// manifest, a file named on the command line). Text nested deeper than
// kJsonMaxDepth is refused. A key repeated in one object keeps its first
// place and its last value, as the library's own parser does. Time is linear
// in the text. Pure; any thread.
Result<Json> parse_json(std::string_view text);

// parse_json for one request from the page (a bridge message, a command's
// arguments): text over kRequestMaxBytes is refused before it is read, and
// a document with more than kRequestMaxKeys object keys in all as soon as
// the parser meets the key past the bound. Pure; any thread.
Result<Json> parse_request(std::string_view text);

}  // namespace kavo::base
