// The log ring: the last 500 formatted log lines, read by get_logs. One
// process-wide ring behind its own lock; any thread. The *_for_testing
// functions are for tests that run no other logging thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavo::base {

constexpr std::size_t kLogRingCapacity = 500;

// Creates the ring unless it exists; a second call keeps the lines it holds.
void log_ring_init();

// Appends a line, dropping the oldest when the ring is full. Discards the
// line when the ring was never created or is poisoned. Never fails.
void log_ring_push(std::string line);

// At most `limit` lines, newest first; empty when the ring was never created
// or is poisoned.
std::vector<std::string> log_snapshot(std::size_t limit);

// A writer that failed while holding the lock leaves the ring poisoned for
// good; this marks it so, as such a failure would.
void log_ring_poison_for_testing();
// Forgets the ring entirely (back to "never created").
void log_ring_reset_for_testing();

}  // namespace kavo::base
