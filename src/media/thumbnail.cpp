#include "media/thumbnail.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sha256.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "media/image_decode.h"
#include "media/vips_image.h"

namespace fs = std::filesystem;

namespace kavo::media {

namespace {
// Sequence numbers of temporary thumbnail names, for the process.
std::atomic<std::uint64_t> g_thumb_tmp_seq{0};

constexpr std::string_view kThumbRule = "upright, alpha flattened";
}  // namespace

std::atomic<std::uint64_t> g_last_cache_check{0};

fs::path thumbnail_dir(const fs::path& data_dir) { return data_dir / "cache" / "thumbnails"; }

fs::path thumbnail_path(const fs::path& dir, const std::string& source, const FileStamp& stamp) {
  // One photo, one name: every spelling of its path ("//a.jpg", "sub/../",
  // a link, /proc/self/root/...) is taken in its resolved form, the form the
  // asset scope checks; a path that cannot be resolved keeps its own text.
  std::error_code ec;
  const fs::path real = fs::canonical(source, ec);
  const std::string key = ec ? source : real.string();
  unsigned char be[24];
  const std::uint64_t fields[3] = {std::uint64_t(stamp.size), std::uint64_t(stamp.mtime_sec),
                                   std::uint64_t(stamp.mtime_nsec)};
  for (int f = 0; f < 3; ++f)
    for (int i = 0; i < 8; ++i) be[f * 8 + i] = static_cast<unsigned char>(fields[f] >> (56 - 8 * i));
  // The last part names the pixels' rule: thumbnails made by an earlier rule
  // (before the EXIF orientation was applied, before alpha was flattened)
  // stand under other names and are never served; the cache limit evicts
  // them first, being the oldest.
  std::string name = base::to_hex(
      base::sha256({key, std::string_view(reinterpret_cast<const char*>(be), sizeof be), kThumbRule}), 8);
  return dir / (name + ".jpg");
}

Status generate_thumbnail(const std::string& source, const fs::path& thumb) {
  if (thumb.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(thumb.parent_path(), ec);
    if (ec) return Err(ec.message());
  }
  // One decode of a file at a time; a caller that waited for another's
  // finds its thumbnail made.
  PathTurn turn(source);
  struct stat made;
  if (::stat(thumb.c_str(), &made) == 0 && S_ISREG(made.st_mode)) return {};
  int w = 0, h = 0;
  KAVO_TRY_ASSIGN(Pixels decoded, decode_image(source, kThumbSize, kThumbSize, &w, &h));
  Size target = fit_inside(w, h, kThumbSize, kThumbSize);
  Pixels px = flatten_alpha(std::move(decoded), kThumbBackground);
  Pixels scaled = resample(px, target.width, target.height, Filter::Area);
  px = Pixels();

  std::uint64_t seq = g_thumb_tmp_seq.fetch_add(1);
  fs::path tmp = thumb;
  tmp.replace_extension(fmt::format("tmp{}_{}", ::getpid(), seq));
  ::unlink(tmp.c_str());
  // A failed write (a full disk) or rename takes its temporary file with it.
  if (auto w = write_jpeg(scaled, tmp.string(), kThumbQuality); !w.ok()) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), thumb.c_str()) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return {};
}

namespace {
// The process id in a temporary name "<name>.tmp<pid>_<seq>", or 0.
long temp_owner(const std::string& name) {
  auto at = name.rfind(".tmp");
  if (at == std::string::npos) return 0;
  const char* p = name.c_str() + at + 4;
  long pid = 0;
  const char* q = p;
  while (*q >= '0' && *q <= '9' && pid < 1'000'000'000) pid = pid * 10 + (*q++ - '0');
  if (q == p || *q != '_' || !q[1]) return 0;
  for (const char* r = q + 1; *r; ++r)
    if (*r < '0' || *r > '9') return 0;
  return pid;
}
}  // namespace

std::size_t remove_stray_temp_files(const fs::path& dir) {
  const long self = long(::getpid());
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const long pid = temp_owner(name);
    if (pid <= 0) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto age = now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A write in flight belongs to this process or to another live one (a
    // second instance); none takes an hour.
    const bool owner_gone = pid != self && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    if (!owner_gone && age < std::chrono::hours(1)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed) base::log_info("kavo", "removed {} stray thumbnail temporary files", removed);
  return removed;
}

std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += dir_size(it->path());
    else if (S_ISREG(st.st_mode))
      total += std::uint64_t(st.st_size);
  }
  return total;
}

void enforce_cache_limit(const fs::path& dir, std::uint64_t limit) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::uint64_t now = secs > 0 ? std::uint64_t(secs) : 0;
  std::uint64_t last = g_last_cache_check.load(std::memory_order_acquire);
  if (now < last + 60) return;
  if (!g_last_cache_check.compare_exchange_strong(last, now)) return;
  std::uint64_t size = dir_size(dir);
  if (size <= limit) return;

  struct Candidate {
    fs::path path;
    std::uint64_t len;
    std::int64_t sec;
    long nsec;
  };
  std::vector<Candidate> cands;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      cands.push_back({it->path(), std::uint64_t(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  });
  for (const auto& c : cands) {
    if (size <= limit) break;
    if (::unlink(c.path.c_str()) != 0) continue;
    size = c.len > size ? 0 : size - c.len;
    base::log_info("kavo::utils", "evicted thumbnail {}", base::log_quoted(c.path.string()));
  }
}

Result<FileStamp> file_stamp(const std::string& path, bool* metadata_failed) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (metadata_failed) *metadata_failed = true;
    return Err(std::string(std::strerror(errno)));
  }
  return FileStamp{std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec)};
}

Result<std::string> get_thumbnail_for(const fs::path& data_dir, const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  auto mt = file_stamp(path);
  if (!mt.ok()) {
    base::log_warn("kavo", "thumb metadata failed for {}: {}", path, mt.error());
    return std::string();
  }
  fs::path dir = thumbnail_dir(data_dir);
  fs::path thumb = thumbnail_path(dir, path, *mt);
  struct stat st;
  if (::stat(thumb.c_str(), &st) == 0) return thumb.string();
  auto r = generate_thumbnail(path, thumb);
  if (!r.ok()) {
    base::log_warn("kavo", "thumb gen failed for {}: {}", path, r.error());
    return std::string();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count();
  if (ms > 10000) base::log_warn("kavo", "thumb gen slow: {}ms for {}", ms, path);
  try {
    // One pass at a time, not a thread per thumbnail made.
    static auto* pass = new runtime::SinglePass;  // never destroyed: its thread uses it
    pass->run([dir] { enforce_cache_limit(dir, kCacheLimitBytes); });
  } catch (const std::exception& e) {
    return Err(fmt::format("task failed: {}", e.what()));
  }
  return thumb.string();
}

Status clear_thumbnail_dir(const fs::path& dir, int pause_ms) {
  base::log_info("kavo", "clearing thumbnail cache {}", base::log_quoted(dir.string()));
  // Renamed away in one step first: a thumbnail written meanwhile (the
  // prewarm's) lands whole in a new directory under the cache's name, or
  // fails, instead of making the removal fail with "Directory not empty".
  static std::atomic<std::uint64_t> seq{0};
  fs::path gone = dir;
  gone += fmt::format(".cleared{}_{}", ::getpid(), seq.fetch_add(1));
  if (::rename(dir.c_str(), gone.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Err(std::string(std::strerror(errno)));
  }
  // What a clear cut short by a crash left: another process's name. This
  // process's own belong to a clear still running here.
  const std::string leftover = dir.filename().string() + ".cleared";
  const std::string ours = fmt::format("{}{}_", leftover, ::getpid());
  std::error_code list_ec;
  for (const auto& e : fs::directory_iterator(dir.parent_path(), list_ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(leftover) && !name.starts_with(ours)) {
      std::error_code ec;
      fs::remove_all(e.path(), ec);
      if (ec) base::log_warn("kavo", "could not remove {}: {}", base::log_quoted(e.path().string()), ec.message());
    }
  }
  std::string last;
  // A write whose path was looked up before the rename may still create
  // its file in the renamed directory: the next try takes it.
  for (int i = 1; i <= 5; ++i) {
    std::error_code ec;
    fs::remove_all(gone, ec);
    if (!ec) return {};
    last = ec.message();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms * i));
  }
  return Err(last);
}

}  // namespace kavo::media
