// Whether a directory may become a library folder: a folder of photos the
// user chose, never the whole disk, a kernel file system (/proc, /sys, /dev,
// the /run tmpfs, anything on proc, sysfs, devtmpfs, cgroup and kin) or
// KAVO's own data and cache directories. Home and ordinary disks, those
// mounted under /run/media included, are allowed. Any thread; reads the
// file system (stat, statfs, /proc/self/mountinfo) and nothing else.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/user_text.h"

namespace kavo::app {

// The reason `path` (an existing directory, as the caller gave it) is
// refused, or nothing when it may be a library folder. `own_dirs`: KAVO's
// data and cache directories (the folder may not be one of them or lie
// inside one; it may hold them, as home does).
std::optional<Reason> folder_refusal(const std::filesystem::path& path,
                                     const std::vector<std::filesystem::path>& own_dirs);

}  // namespace kavo::app
