#include "ingest/duplicates.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "store/db.h"
#include "base/log.h"
#include "base/sha256.h"
#include "media/thumbnail.h"

namespace fs = std::filesystem;

namespace kavo::ingest {

namespace {

// What identifies one version of a thumbnail file: a replacement (written
// under a temporary name and renamed in) has another inode and mtime.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  ino_t ino = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{std::int64_t(st.st_size),
                   std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_ino};
}

// One file on disk, whatever path spells it.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// `group` without the entries whose path is another spelling of an earlier
// entry's file (a folder added twice, through a link or "..", names each
// photo twice): the first of them stays. Deleting "the other copies" of such
// a pair would delete the only file. An entry whose file cannot be read stays.
std::vector<store::FileRecord> one_entry_per_file(std::vector<store::FileRecord> group) {
  std::vector<FileId> seen;
  std::vector<store::FileRecord> out;
  for (auto& rec : group) {
    struct stat st;
    if (::stat(rec.path.c_str(), &st) == 0) {
      FileId id{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<store::FileRecord>>> find_duplicates(store::Db& db, const fs::path& data_dir,
                                                  const std::optional<DupScope>& scope) {
  KAVO_TRY_ASSIGN(auto all, db.get_all_files_full());
  // The grid's scope: the files below the library folder, those of library
  // folders nested in it included (the scanner files them under their own
  // folder ids), whose display path is below the scope's path.
  std::string root;  // empty: no such library folder, nothing in scope
  std::string under;
  if (scope) {
    KAVO_TRY_ASSIGN(const auto folders, db.get_folder_keys());
    for (const auto& [id, key] : folders)
      if (id == scope->folder_id) root = key + '/';
    under = scope->path;
    while (!under.empty() && under.back() == '/') under.pop_back();
    under += '/';
  }
  auto in_scope = [&](const std::string& path) {
    return !scope || (!root.empty() && path.starts_with(root) && path.starts_with(under));
  };
  // Without the cache every thumbnail is read again; the answer stays right.
  auto known = db.get_thumb_digests();
  if (!known.ok()) base::log_warn("kavo", "find_duplicates: digest cache unreadable: {}", known.error());
  const store::ThumbDigestMap empty;
  const store::ThumbDigestMap& cache = known.ok() ? *known : empty;

  fs::path dir = media::thumbnail_dir(data_dir);
  std::unordered_set<std::string> live;  // the thumbnail path of every library file
  live.reserve(all.size());
  store::ThumbDigestMap fresh;
  std::unordered_map<std::string, std::size_t> index;  // digest -> group
  std::vector<std::vector<store::FileRecord>> groups;
  for (auto& rec : all) {
    // The thumbnail's name follows the file as it is now (a file gone has none).
    auto source = media::file_stamp(rec.path);
    if (!source.ok()) continue;
    const std::string thumb = media::thumbnail_path(dir, rec.path, *source).string();
    live.insert(thumb);
    if (!in_scope(rec.path)) continue;
    auto before = stamp_of(thumb);
    if (!before) {
      if (!media::generate_thumbnail(rec.path, thumb).ok()) continue;
      before = stamp_of(thumb);
    }
    std::string digest;
    if (const std::string* hit = before ? store::find_thumb_digest(cache, thumb, before->size, before->mtime_ns)
                                        : nullptr) {
      digest = *hit;
    } else {
      auto taken = base::sha256_hex(thumb);
      if (!taken.ok()) continue;
      digest = std::move(*taken);
      // Kept only when no other writer replaced the file while it was read.
      if (before && stamp_of(thumb) == before) fresh[thumb] = {before->size, before->mtime_ns, digest};
    }
    auto [it, added] = index.try_emplace(std::move(digest), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(std::move(rec));
  }
  // Rows of thumbnails that no library file names any more (a file deleted
  // or changed since) go, whatever the scope: the table stays as large as the library.
  std::vector<std::string> stale;
  for (const auto& [path, d] : cache)
    if (!live.count(path)) stale.push_back(path);
  if (!fresh.empty() || !stale.empty())
    if (auto st = db.update_thumb_digests(fresh, stale); !st.ok())
      base::log_warn("kavo", "find_duplicates: digest cache not written: {}", st.error());

  std::vector<std::vector<store::FileRecord>> out;
  for (auto& g : groups) {
    if (g.size() < 2) continue;
    g = one_entry_per_file(std::move(g));
    if (g.size() >= 2) out.push_back(std::move(g));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.front().path < b.front().path;
  });
  base::log_info("kavo", "find_duplicates: {} duplicate groups", out.size());
  return out;
}

}  // namespace kavo::ingest
