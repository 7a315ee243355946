// Unicode helpers of the AI code: full lower-casing and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace kavo::base {

// Lower-cases with the full Unicode mapping; invalid UTF-8 becomes U+FFFD.
std::string lower_full(std::string_view utf8);

// Trims leading and trailing Unicode white space.
std::string trim_unicode(std::string_view utf8);

}  // namespace kavo::base
