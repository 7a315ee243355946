// The process-wide logger: lines "[HH:MM:SS LEVEL] target: message" (UTC)
// go first into the log ring, then to standard error. One global maximum
// level; Debug and Trace records are never formatted. Every function may be
// called from any thread; log_install runs once at start, before the first
// thread is spawned.
//
//   base::log_info("kavo::scanner", "scanned {} files", n);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavo::base {

enum class LogLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Sets the maximum level to Info. Call after base::log_ring_init().
void log_install();
void set_log_max_level(LogLevel level);
LogLevel log_max_level();

// True when a record of this level would be written (the filter admits only
// Error, Warn and Info, and only up to the maximum level).
bool log_enabled(LogLevel level);

const char* log_level_word(LogLevel level);

// The line for one record at `unix_seconds` (negative reads as 0), without a
// line end.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::int64_t unix_seconds);

// The longest line the log keeps, in bytes. A line quoting a page's argument
// can be megabytes; the ring's 500 lines stay within 4 MiB, while a line
// naming a few paths of the longest length (4,096 bytes) still fits whole.
inline constexpr std::size_t kLogLineMaxBytes = 8192;

// `line` cut to kLogLineMaxBytes at the start of a UTF-8 character, with
// "... (N bytes cut)" after it; shorter lines unchanged. Pure.
std::string cut_log_line(std::string line);

// Formats one record at the current time, cuts it (cut_log_line), pushes it
// into the ring and writes it to standard error. Does nothing for a level
// that is not enabled.
void log_write(LogLevel level, std::string_view target, std::string_view message);

template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (log_enabled(LogLevel::Error)) log_write(LogLevel::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (log_enabled(LogLevel::Warn)) log_write(LogLevel::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (log_enabled(LogLevel::Info)) log_write(LogLevel::Info, target, fmt::format(f, std::forward<A>(a)...));
}
// Debug records never pass the filter; kept so call sites read naturally.
template <class... A>
void log_debug(std::string_view, fmt::format_string<A...>, A&&...) {}

// A text in quoted, escaped form ("a\"b\n"), as log lines show paths and
// chosen values.
std::string log_quoted(std::string_view text);

}  // namespace kavo::base
