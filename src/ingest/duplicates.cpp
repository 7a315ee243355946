#include "ingest/duplicates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "store/db.h"
#include "base/log.h"
#include "base/sha256.h"
#include "runtime/blocking.h"
#include "media/thumbnail.h"

namespace fs = std::filesystem;

namespace kavo::ingest {

Result<std::vector<std::vector<store::FileRecord>>> find_duplicates(store::Db& db, const fs::path& data_dir,
                                                  const std::optional<DupScope>& scope) {
  KAVO_TRY_ASSIGN(auto all, db.get_all_files_full());
  fs::path dir = media::thumbnail_dir(data_dir);
  std::unordered_map<std::string, std::size_t> index;  // digest -> group
  std::vector<std::vector<store::FileRecord>> groups;
  for (auto& rec : all) {
    if (scope && (rec.folder_id != scope->folder_id ||
                  rec.path.compare(0, scope->path.size(), scope->path) != 0))
      continue;
    fs::path thumb = media::thumbnail_path(dir, rec.path, std::uint64_t(rec.mtime));
    struct stat st;
    if (::stat(thumb.c_str(), &st) != 0 && !media::generate_thumbnail(rec.path, thumb).ok()) continue;
    auto digest = base::sha256_hex(thumb);
    if (!digest.ok()) continue;
    auto [it, fresh] = index.try_emplace(*digest, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(std::move(rec));
  }
  std::vector<std::vector<store::FileRecord>> out;
  for (auto& g : groups)
    if (g.size() >= 2) out.push_back(std::move(g));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.front().path < b.front().path;
  });
  base::log_info("kavo", "find_duplicates: {} duplicate groups", out.size());
  return out;
}

}  // namespace kavo::ingest
