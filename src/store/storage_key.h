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

}  // namespace kavo::store
