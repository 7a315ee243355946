// How the process's heap gives memory back to the system.
//
// glibc raises its mmap threshold to the size of the largest block freed so
// far (up to 32 MiB), so after the first decoded photo every later image
// buffer comes from a malloc arena, and each thread that decodes may get an
// arena of its own (up to eight per core). Freed buffers then stay in those
// arenas as free memory the system never gets back: after an import of
// 3,000 photos the test host held 2 GiB, 99 % of it free chunks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace kavo::runtime {

// Blocks of at least this size are mapped on their own and unmapped when freed.
inline constexpr std::size_t kMmapThresholdBytes = std::size_t(1) << 20;
// A heap's free top above this size goes back to the system at once.
inline constexpr std::size_t kTrimThresholdBytes = std::size_t(1) << 20;

// Malloc arenas the process may have. Each arena other than the main one
// keeps the free top of its heap resident up to kTrimThresholdBytes, and
// malloc_trim never shrinks those tops: with an arena per busy thread (16 on
// 8 cores), 16-20 MiB stayed resident in them after a burst of calls. Two
// arenas hold at most two such tops; the small blocks of many threads still
// come from their per-thread caches first.
inline constexpr int kArenaMax = 2;

// Fixes the thresholds above (which stops glibc raising them) and caps the
// malloc arenas at kArenaMax. Call once at process entry, before other
// threads start.
void configure_allocator();

// Hands the free pages of every arena's free chunks, and the main heap's free
// top, back to the system (malloc_trim: it walks the chunks under the
// arenas' locks). For the end of a batch of decodes; any thread, any time.
void release_free_memory();

// release_free_memory() once no call of this came for kQuietForTrim: for
// the end of a burst of work whose last job cannot tell it is the last. Any
// thread; never blocks (the trim runs on a thread of the process's own).
inline constexpr auto kQuietForTrim = std::chrono::milliseconds(500);
void release_free_memory_soon();

// Adds `release` to what each such quiet trim runs first, on the trimmer's
// thread: a cache that lives outside malloc's free lists (a page cache, say)
// gives its memory back there. `release` must not block for long and must
// stay callable for the rest of the process (hold what it needs weakly);
// each call adds one for good, so it is for holders made once per process.
// Any thread.
void on_quiet_release(std::function<void()> release);

}  // namespace kavo::runtime
