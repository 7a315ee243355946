// Helpers of the file commands (the commands themselves are in commands.h).
#pragma once

#include <cstdint>
#include <string>

namespace kavo::app {

// The n-th alternative export name of `filename`: "{stem} ({n}){.ext}", where
// the extension is the text from the last dot on, and a name whose only dot
// is its first character has none ("README (1)", "archive.tar (1).gz",
// ".hidden (1)").
std::string export_name(const std::string& filename, std::uint64_t n);

}  // namespace kavo::app
