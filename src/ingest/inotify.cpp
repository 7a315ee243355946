#include "ingest/inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "ingest/mount_table.h"
#include "ingest/not_photos.h"
#include "store/storage_key.h"

namespace kavo::ingest {

namespace {
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
std::atomic<std::int64_t> g_recheck_ms{RecursiveWatch::kRecheck.count()};
std::atomic<std::int64_t> g_unwatched_ms{RecursiveWatch::kUnwatchedRescan.count()};

int system_add_watch(int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }
std::atomic<RecursiveWatch::AddWatchFn> g_add_watch_fn{system_add_watch};
int g_add_watch(int fd, const char* path, std::uint32_t mask) { return g_add_watch_fn.load()(fd, path, mask); }
}  // namespace

struct RecursiveWatch::Impl {
  struct Root {
    std::string path;
    bool watched = false;
    dev_t dev = 0;  // identity of the directory watched at `path`
    ino_t ino = 0;
    bool unwatched_below = false;  // a directory under it could not be watched
    bool told = false;             // its owner was told so
    bool said_unreadable = false;  // a directory under it was unreadable or gone
  };
  struct Dir {
    std::string path;
    std::size_t root;
  };
  std::vector<Root> roots;
  Callback cb;
  Unwatched on_unwatched;
  int fd = -1;
  int stop_fd = -1;
  int recheck_ms = 0;
  int unwatched_ms = 0;
  std::optional<MountTable> mounts;  // none where mountinfo cannot be read
  std::thread thread;
  mutable base::Mutex m;
  std::unordered_map<int, Dir> dirs GUARDED_BY(m);  // watch descriptor -> directory

  ~Impl() {
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // The directories to watch in `dir` (links not entered, what is not
  // photos left out); with `report`, every entry met is handed to the
  // callback: it may have appeared before the watch existed.
  std::vector<std::string> subdirs_of(const std::string& dir, bool report) {
    std::vector<std::string> subdirs;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return subdirs;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = dir + "/" + e->d_name;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_not_photos(dir, e->d_name, is_dir)) continue;
      if (is_dir) subdirs.push_back(p);
      if (report) cb(p);
    }
    ::closedir(d);
    return subdirs;
  }

  // A watch that could not be added: said once per root, with the first
  // directory and error; the root is rescanned at the slower interval. A
  // directory that is unreadable (ext4's lost+found) or already gone (made
  // and renamed again at once; its new name brings its own event) leaves
  // nothing unfollowed that a scan could read: a line in the log.
  void add_failed(const std::string& dir, std::size_t root, int err) {
    Root& r = roots[root];
    if (err == EACCES || err == ENOENT || err == ENOTDIR || err == ELOOP) {
      // Once per root: a root that cannot be read is tried at every recheck.
      if (!r.said_unreadable)
        base::log_info("kavo::watcher", "not watching {}: {}", dir, std::strerror(err));
      r.said_unreadable = true;
      return;
    }
    r.unwatched_below = true;
    if (r.told) return;
    r.told = true;
    base::log_warn("kavo::watcher", "cannot watch {}: {}; changes under {} are picked up at the next rescan", dir,
                   std::strerror(err), r.path);
    if (on_unwatched) on_unwatched(r.path, err);
  }

  // Adds a watch on `dir` and every directory below it.
  void add_tree(const std::string& dir, bool report, std::size_t root) {
    int wd = g_add_watch(fd, dir.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      add_failed(dir, root, errno);
      return;
    }
    {
      base::MutexLock g(m);
      dirs[wd] = {dir, root};
    }
    for (const auto& s : subdirs_of(dir, report)) add_tree(s, report, root);
  }

  // Drops the watches of `dir` and of every directory below it: it has left
  // the place where it was watched (a move out of a library folder, or to a
  // new name, where it is watched afresh).
  void unwatch_tree(const std::string& dir) {
    base::MutexLock g(m);
    for (auto it = dirs.begin(); it != dirs.end();) {
      const std::string& p = it->second.path;
      if (store::path_at_or_below(p, dir)) {
        (void)::inotify_rm_watch(fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Drops every watch taken for root `i`.
  void unwatch_root(std::size_t i) {
    base::MutexLock g(m);
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (it->second.root == i) {
        (void)::inotify_rm_watch(fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
    roots[i].watched = false;
  }

  // Watches root `i` unless the directory at its path is the one already
  // watched. A root newly watched is handed to the callback when `report`.
  // Returns 0 or the errno of the failure.
  int watch_root(std::size_t i, bool report) {
    Root& r = roots[i];
    struct stat st;
    // A root that is itself a link to a directory is followed.
    if (::stat(r.path.c_str(), &st) != 0) return errno;
    if (r.watched && st.st_dev == r.dev && st.st_ino == r.ino) return 0;
    if (r.watched) unwatch_root(i);
    int wd = g_add_watch(fd, r.path.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      add_failed(r.path, i, err);
      return err;
    }
    {
      base::MutexLock g(m);
      dirs[wd] = {r.path, i};
    }
    r.watched = true;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    for (const auto& s : subdirs_of(r.path, false)) add_tree(s, false, i);
    if (report) {
      base::log_info("kavo::watcher", "watching {} again", r.path);
      cb(r.path);
    }
    return 0;
  }

  // Walks a watched root again, watching every directory not watched yet
  // (one already watched keeps its watch), and hands the root over for a
  // rescan of what changed meanwhile.
  void rewalk_root(std::size_t i) {
    Root& r = roots[i];
    r.unwatched_below = false;
    if (!r.watched) {
      // A root whose own watch fails is rescanned all the same.
      if (watch_root(i, true) != 0) cb(r.path);
      return;
    }
    for (const auto& s : subdirs_of(r.path, false)) add_tree(s, false, i);
    cb(r.path);
  }

  // Roots that went away are let go; roots that came back or now hold
  // another directory are watched afresh.
  void recheck_roots() {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      struct stat st;
      if (::stat(roots[i].path.c_str(), &st) != 0) {
        if (roots[i].watched) {
          base::log_warn("kavo::watcher", "watched folder gone: {}", roots[i].path);
          unwatch_root(i);
          cb(roots[i].path);
        }
        continue;
      }
      (void)watch_root(i, true);
    }
  }

  // A file system mounted or unmounted at or below a root (a disk mounted
  // inside a library folder, or on the folder itself): inotify follows
  // neither, so the root is watched afresh where it is now another
  // directory, walked again for the directories the mount brought, and
  // handed over for a rescan.
  void mounts_changed() {
    const std::vector<std::string> points = mounts->changed();
    for (std::size_t i = 0; i < roots.size(); ++i) {
      // Mount points are the kernel's paths: links in the root resolved.
      char real[PATH_MAX];
      const std::string root = ::realpath(roots[i].path.c_str(), real) ? std::string(real) : roots[i].path;
      const bool below = std::any_of(points.begin(), points.end(), [&](const std::string& p) {
        return store::path_at_or_below(p, root) || store::path_at_or_below(p, roots[i].path);
      });
      if (!below) continue;
      base::log_info("kavo::watcher", "a file system was mounted or unmounted in {}", roots[i].path);
      (void)watch_root(i, false);  // mounted on the root itself: another directory now
      rewalk_root(i);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {mounts ? mounts->fd() : -1, POLLPRI, 0}};
    using Clock = std::chrono::steady_clock;
    auto next_check = Clock::now() + std::chrono::milliseconds(recheck_ms);
    auto next_unwatched = Clock::now() + std::chrono::milliseconds(unwatched_ms);
    for (;;) {
      auto until = std::min(next_check, next_unwatched);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      int n = ::poll(fds, 3, int(std::max<std::int64_t>(0, wait.count())));
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[2].revents & (POLLPRI | POLLERR)) mounts_changed();
      if (Clock::now() >= next_check) {
        recheck_roots();
        next_check = Clock::now() + std::chrono::milliseconds(recheck_ms);
      }
      if (Clock::now() >= next_unwatched) {
        // Directories that could not be watched get a slower rescan; their
        // watches are tried again on the way, as some may have been freed.
        for (std::size_t i = 0; i < roots.size(); ++i)
          if (roots[i].unwatched_below) rewalk_root(i);
        next_unwatched = Clock::now() + std::chrono::milliseconds(unwatched_ms);
      }
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t len = ::read(fd, buf, sizeof buf);
      if (len <= 0) {
        if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost, directories made meanwhile among them.
      base::log_warn("kavo::watcher", "inotify event queue overflowed; walking every folder again");
      for (std::size_t i = 0; i < roots.size(); ++i) rewalk_root(i);
      return;
    }
    Dir dir;
    {
      base::MutexLock g(m);
      auto it = dirs.find(ev.wd);
      if (it == dirs.end()) return;
      dir = it->second;
      if (ev.mask & IN_IGNORED) {
        dirs.erase(it);
        return;
      }
    }
    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.len && is_not_photos(dir.path, ev.name, is_dir)) return;
    std::string path = ev.len ? dir.path + "/" + ev.name : dir.path;
    if (is_dir && (ev.mask & IN_MOVED_FROM)) unwatch_tree(path);
    cb(path);
    if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path, true, dir.root);
  }
};

RecursiveWatch::RecursiveWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatch::~RecursiveWatch() = default;

void RecursiveWatch::set_recheck_interval(std::chrono::milliseconds d) { g_recheck_ms.store(d.count()); }
void RecursiveWatch::set_unwatched_rescan_interval(std::chrono::milliseconds d) { g_unwatched_ms.store(d.count()); }
void RecursiveWatch::set_add_watch_for_test(AddWatchFn f) { g_add_watch_fn.store(f ? f : system_add_watch); }

std::size_t RecursiveWatch::watch_count() const {
  base::MutexLock g(impl_->m);
  return impl_->dirs.size();
}

Result<std::unique_ptr<RecursiveWatch>> RecursiveWatch::start(const std::vector<std::string>& roots,
                                                              Callback cb, Unwatched on_unwatched) {
  auto impl = std::make_unique<Impl>();
  impl->cb = std::move(cb);
  impl->on_unwatched = std::move(on_unwatched);
  impl->unwatched_ms = int(std::max<std::int64_t>(1, g_unwatched_ms.load()));
  impl->recheck_ms = int(std::max<std::int64_t>(1, g_recheck_ms.load()));
  impl->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->fd < 0) return Err(fmt::format("inotify: {}", std::strerror(errno)));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return Err(fmt::format("eventfd: {}", std::strerror(errno)));
  for (std::string root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    impl->roots.push_back({root});
    if (int e = impl->watch_root(impl->roots.size() - 1, false))
      base::log_warn("kavo", "watcher start failed: {}: {}", root, std::strerror(e));
  }
  if (auto mt = MountTable::open(); mt.ok()) impl->mounts.emplace(std::move(*mt));
  else base::log_warn("kavo::watcher", "mounts inside library folders not followed: {}", mt.error());
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return Err(fmt::format("cannot start the watch thread: {}", e.what()));
  }
  return std::unique_ptr<RecursiveWatch>(new RecursiveWatch(std::move(impl)));
}

}  // namespace kavo::ingest
