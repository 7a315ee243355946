// The storage key: the form in which folder and file paths are stored and
// compared in the library.
#pragma once

#include <string>
#include <string_view>

namespace kavo::store {

// Absolute, valid UTF-8, '/' separators, no trailing '/'. Letter case is
// kept: Linux file systems tell Photos from photos. Never fails; reads only
// the current directory. Any thread.
std::string normalize_storage_path(std::string_view path);

// Full Unicode default lower-case mapping of UTF-8 text (root locale), for
// the comparisons that ignore letter case. Invalid UTF-8 sequences become
// U+FFFD. Any thread.
std::string to_lower_unicode(std::string_view text);

}  // namespace kavo::store
