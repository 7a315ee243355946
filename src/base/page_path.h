// How a file system path travels between the back end and the page.
//
// Linux names are bytes; the page holds text. A path goes to the page in its
// page form and comes back in it; the back end keeps and uses the bytes.
// The page form is the path itself when it is valid UTF-8 and holds no
// U+FFFD, so nearly every path crosses unchanged. Otherwise:
//   - a byte that is not part of a valid UTF-8 sequence (always 0x80-0xFF)
//     becomes U+FFFD followed by its two upper-case hex digits
//     ("Urlaub \xE9t\xE9" -> "Urlaub \uFFFDE9t\uFFFDE9"): the sign that a
//     byte could not be read, and the byte, both visible;
//   - a U+FFFD of the name itself becomes two U+FFFD.
// The mapping is byte by byte, so '/' stays '/' and the page form of a
// folder is a prefix of the page form of every path below it: the page's
// prefix tests on paths hold on either form. `\` and every other character
// pass as they are.
//
// Every place a path leaves for the page (photo records, folders, the folder
// tree, the chooser's answer) uses to_page_path; every place the back end
// receives one (path arguments, asset URLs) uses from_page_path. Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace kavo::base {

// The page form of `bytes`: always valid UTF-8.
std::string to_page_path(std::string_view bytes);

// The bytes a page form stands for: from_page_path(to_page_path(b)) == b for
// every b. A U+FFFD followed by neither U+FFFD nor a hex pair 80-FF (text
// that no to_page_path wrote) stays as it is.
std::string from_page_path(std::string_view text);

}  // namespace kavo::base
