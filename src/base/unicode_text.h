// Unicode helpers on ICU: full lower-casing, case folding and white-space
// trimming, the one copy of each that every layer calls. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavo::base {

// Lower-cases with the full Unicode mapping; invalid UTF-8 becomes U+FFFD.
std::string lower_full(std::string_view utf8);

// Full Unicode case folding, for matching that ignores letter case: "ÉTÉ",
// "Été" and "été" fold alike, as do "ΟΔΟΣ" and "οδος" (final sigma) and
// "STRASSE" and "Straße". The result is composed (NFC), so composed and
// decomposed forms fold alike. Invalid UTF-8 becomes U+FFFD.
std::string fold_case(std::string_view utf8);

// Trims leading and trailing Unicode white space.
std::string trim_unicode(std::string_view utf8);

}  // namespace kavo::base
