// The storage key: the form in which folder and file paths are stored and
// compared in the library.
#pragma once

#include <string>
#include <string_view>

namespace kavo::store {

// Absolute, no trailing '/', otherwise the exact bytes of the path: a name
// need not be valid UTF-8 (the page sees it in base/page_path.h's form), and
// '\' is an ordinary name character on Linux, so `a\b.jpg` and `a/b.jpg`
// are two keys. Letter case is kept: Linux file systems tell Photos from
// photos. Never fails; reads only the current directory. Any thread.
std::string normalize_storage_path(std::string_view path);

// Whether `path` is `root` or lies below it, by whole components: a sibling
// "photos2" is not below "photos". A compare of the strings alone: give both
// in one form (two keys, or two resolved paths). A root ending in '/' ("/"),
// or the file system root's key "", holds every absolute path. Any thread.
bool path_at_or_below(std::string_view path, std::string_view root);

}  // namespace kavo::store
