// Thumbnails: naming, generation, the size-limited cache and its prewarm.
#pragma once

#include "base/utf8.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace kavo::media {

inline constexpr int kThumbSize = 360;
inline constexpr int kThumbQuality = 75;
inline constexpr std::uint64_t kCacheLimitBytes = 500ull * 1024 * 1024;
// The grey transparent pictures are flattened over: black and white art both
// stay visible on it.
inline constexpr std::uint8_t kThumbBackground = 128;

// `data_dir`/cache/thumbnails.
std::filesystem::path thumbnail_dir(const std::filesystem::path& data_dir);

// What changes when a file's picture changes: its size and its modification
// time to the nanosecond (seconds may be negative: before 1970).
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

// The stamp of `path` (links followed); an error for unreadable metadata,
// with `metadata_failed` set.
Result<FileStamp> file_stamp(const std::string& path, bool* metadata_failed = nullptr);

// dir / first 16 hex digits of SHA-256(path bytes + big-endian size, mtime
// seconds and nanoseconds + the pixels' rule) + ".jpg", the path taken in its
// resolved form (links, "." and ".." resolved) when it resolves. A file
// replaced with the same time in seconds (`cp -p`, `touch -r`) gets a new
// name. Reads the file system (the path's links).
std::filesystem::path thumbnail_path(const std::filesystem::path& dir, const std::string& source,
                                     const FileStamp& stamp);

// Decodes `source` (decode_image), flattens any alpha over
// kThumbBackground, fits it into 360 x 360 (area averaging), and writes a
// quality-75 JPEG under a temporary name renamed into place; a failed write
// or rename removes the temporary file. Callers for one source take turns,
// and one that finds `thumb` made meanwhile returns at once.
Status generate_thumbnail(const std::string& source, const std::filesystem::path& thumb);

// Removes the temporary files ("<name>.tmp<pid>_<seq>") that earlier
// processes left in `dir`: those whose process is gone, and any an hour old.
// Live writes of this process and of a second running instance stay. Called
// at start-up; returns how many went.
std::size_t remove_stray_temp_files(const std::filesystem::path& dir);

// Evicts the oldest regular files of `dir` while it is above `limit`; at most
// one pass per 60 s per process.
void enforce_cache_limit(const std::filesystem::path& dir, std::uint64_t limit);
// The Unix second of the process's last pass (0: none yet; tests reset it).
extern std::atomic<std::uint64_t> g_last_cache_check;

// Total bytes of regular files below `dir` (links not followed); 0 on errors.
std::uint64_t dir_size(const std::filesystem::path& dir);

// Body of get_thumbnail: the thumbnail's path (its bytes), or "" when none
// can be had.
Result<std::string> get_thumbnail_for(const std::filesystem::path& data_dir, const std::string& path);

// Body of clear_cache: renames `dir` away, then removes the renamed tree, so
// that a thumbnail written meanwhile makes a new `dir` rather than a failure.
// Renamed trees another process left (a crash mid-clear) go as well.
// `pause_ms` scales the pauses between tries of the removal (tests).
Status clear_thumbnail_dir(const std::filesystem::path& dir, int pause_ms = 250);



}  // namespace kavo::media
