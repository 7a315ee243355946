// A removable disk for tests: a tmpfs (the disk, which keeps its files while
// unplugged) bind-mounted on a library folder's root. Unplugged, the root is
// an empty directory on its parent's device, as a mount point is once its
// disk is gone. Needs root; `ok()` is false when mounting is refused. Both
// mounts go when the object does.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kavo::test {

class RemovableDisk {
 public:
  // `store` and `mount_point` are made if missing.
  RemovableDisk(std::filesystem::path store, std::filesystem::path mount_point)
      : store_(std::move(store)), at_(std::move(mount_point)) {
    std::filesystem::create_directories(store_);
    std::filesystem::create_directories(at_);
    if (::mount("kavo-test-disk", store_.c_str(), "tmpfs", 0, "size=16m") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    disk_mounted_ = true;
    plug();
  }
  ~RemovableDisk() {
    unplug();
    if (disk_mounted_) ::umount2(store_.c_str(), MNT_DETACH);
  }
  RemovableDisk(const RemovableDisk&) = delete;
  RemovableDisk& operator=(const RemovableDisk&) = delete;

  bool ok() const { return disk_mounted_ && plugged_; }
  const std::string& error() const { return error_; }
  // The disk's own directory: files put here while unplugged are on the
  // disk when it comes back.
  const std::filesystem::path& contents() const { return store_; }

  bool plug() {
    if (plugged_ || !disk_mounted_) return plugged_;
    if (::mount(store_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    plugged_ = true;
    return true;
  }
  // Detached at once even while something in it is open, as a pulled disk.
  bool unplug() {
    if (!plugged_) return true;
    if (::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
    plugged_ = false;
    return true;
  }

 private:
  std::filesystem::path store_, at_;
  bool disk_mounted_ = false, plugged_ = false;
  std::string error_;
};

}  // namespace kavo::test
