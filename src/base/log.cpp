/*
 * Filters log records against one process-wide level, turns those that pass into text and hands
 * each to two outputs. log_write ties the steps together: level check, formatting, cutting, ring,
 * standard error. log_quoted stands apart, as a helper for callers that build messages.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/logbuf.h"

namespace kavo::base {
namespace {
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Info)};
}

void log_install() { set_log_max_level(LogLevel::Info); }

void set_log_max_level(LogLevel level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel log_max_level() { return static_cast<LogLevel>(g_max_level.load(std::memory_order_relaxed)); }

bool log_enabled(LogLevel level) {
  // Off is 0 and would pass the comparison below, so it is refused by name. Debug and Trace stay
  // out even when the maximum is set to Trace.
  if (level == LogLevel::Off || level > LogLevel::Info) return false;
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

const char* log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  return "OFF";
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::int64_t unix_seconds) {
  // A negative count would give negative remainders. 90061 seconds print as 01:01:01, since whole
  // days drop out.
  const std::int64_t s = unix_seconds < 0 ? 0 : unix_seconds;
  return fmt::format("[{:02}:{:02}:{:02} {}] {}: {}", (s / 3600) % 24, (s / 60) % 60, s % 60,
                     log_level_word(level), target, message);
}

std::string cut_log_line(std::string line) {
  if (line.size() <= kLogLineMaxBytes) return line;
  // line[end] is the first byte dropped; while it continues a character, the cut moves back to
  // that character's first byte. With é at bytes 8191 and 8192, end becomes 8191 and both bytes
  // go. The note comes on top of the limit: 10,000 ASCII bytes become 8,192 plus "... (1808 bytes
  // cut)".
  std::size_t end = kLogLineMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;  // a continuation byte
  const std::size_t cut = line.size() - end;
  line.resize(end);
  line += fmt::format("... ({} bytes cut)", cut);
  line.shrink_to_fit();
  return line;
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = cut_log_line(
      format_log_line(level, target, message, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  // The ring gets its copy before the line end is added.
  log_ring_push(line);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);  // a failed write is ignored
}

std::string log_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls, U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kavo::base
