// The storage key: the form in which folder and file paths are stored and
// compared in the library.
#pragma once

#include <string>
#include <string_view>

namespace kavo::utils {

// Absolute, '/' separators, full Unicode lower case, no trailing '/'.
// Never fails; reads only the current directory.
std::string normalize_storage_path(std::string_view path);

// Full Unicode default lower-case mapping of UTF-8 text (root locale).
// Invalid UTF-8 sequences become U+FFFD.
std::string to_lower_unicode(std::string_view text);

}  // namespace kavo::utils
