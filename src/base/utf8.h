// UTF-8 checks for names read from disk, which need not be valid text.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavo::base {

bool is_valid_utf8(std::string_view bytes);

// Lossy UTF-8: each maximal invalid subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kavo::base
