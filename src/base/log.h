// The process-wide logger: lines "[HH:MM:SS LEVEL] target: message" (UTC)
// go first into the log ring, then to standard error. One global maximum
// level; Debug and Trace records are never formatted.
//
//   log::info("kavo::scanner", "scanned {} files", n);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavo::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Sets the maximum level to Info. Call after logbuf::init().
void install();
void set_max_level(Level level);
Level max_level();

// True when a record of this level would be written (the filter admits only
// Error, Warn and Info, and only up to the maximum level).
bool enabled(Level level);

const char* level_word(Level level);

// The line for one record at `unix_seconds` (negative reads as 0), without a
// line end.
std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            std::int64_t unix_seconds);

// Formats one record at the current time, pushes it into the ring and writes
// it to standard error. Does nothing for a level that is not enabled.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
// Debug records never pass the filter; kept so call sites read naturally.
template <class... A>
void debug(std::string_view, fmt::format_string<A...>, A&&...) {}

// A text in quoted, escaped form ("a\"b\n"), as log lines show paths and
// chosen values.
std::string quoted(std::string_view text);

}  // namespace kavo::log
