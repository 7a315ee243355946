#include "ingest/inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"

namespace kavo::ingest {

namespace {
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

struct RecursiveWatch::Impl {
  std::vector<std::string> roots;
  Callback cb;
  int fd = -1;
  int stop_fd = -1;
  std::thread thread;
  mutable std::mutex m;
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> directory path
  bool warned_limit = false;

  ~Impl() {
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds a watch on `dir` and every directory below it (links not entered).
  // With `report`, the entries met are handed to the callback: they may have
  // appeared before the watch existed.
  void add_tree(const std::string& dir, bool report) {
    int wd = ::inotify_add_watch(fd, dir.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOSPC && !warned_limit) {
        warned_limit = true;
        base::log_warn("kavo::watcher", "inotify watch limit reached under {}", dir);
      }
      return;
    }
    {
      std::lock_guard g(m);
      dirs[wd] = dir;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = dir + "/" + e->d_name;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) subdirs.push_back(p);
      if (report) cb(p);
    }
    ::closedir(d);
    for (const auto& s : subdirs) add_tree(s, report);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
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
      for (const auto& r : roots) cb(r);
      return;
    }
    std::string dir;
    {
      std::lock_guard g(m);
      auto it = dirs.find(ev.wd);
      if (it == dirs.end()) return;
      dir = it->second;
      if (ev.mask & IN_IGNORED) {
        dirs.erase(it);
        return;
      }
    }
    std::string path = ev.len ? dir + "/" + ev.name : dir;
    cb(path);
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path, true);
  }
};

RecursiveWatch::RecursiveWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatch::~RecursiveWatch() = default;

std::size_t RecursiveWatch::watch_count() const {
  std::lock_guard g(impl_->m);
  return impl_->dirs.size();
}

Result<std::unique_ptr<RecursiveWatch>> RecursiveWatch::start(const std::vector<std::string>& roots,
                                                              Callback cb) {
  auto impl = std::make_unique<Impl>();
  impl->cb = std::move(cb);
  impl->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->fd < 0) return Err(fmt::format("inotify: {}", std::strerror(errno)));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return Err(fmt::format("eventfd: {}", std::strerror(errno)));
  for (std::string root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // A root that is itself a link to a directory is followed.
    int wd = ::inotify_add_watch(impl->fd, root.c_str(), kMask);
    if (wd < 0) return Err(fmt::format("{}: {}", root, std::strerror(errno)));
    {
      std::lock_guard g(impl->m);
      impl->dirs[wd] = root;
    }
    impl->roots.push_back(root);
    // Directories below the root, without following links.
    DIR* d = ::opendir(root.c_str());
    if (!d) continue;
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = root + "/" + e->d_name;
      struct stat st;
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        subdirs.push_back(p);
    }
    ::closedir(d);
    for (const auto& s : subdirs) impl->add_tree(s, false);
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<RecursiveWatch>(new RecursiveWatch(std::move(impl)));
}

}  // namespace kavo::ingest
