// Thumbnail digests: the duplicate finder's cache of SHA-256 digests, keyed
// by thumbnail path and valid for one size and modification time.
#include "store/db_internal.h"

namespace kavo::store {

// The pointer leads into `known` and is good only while that entry stays in the map. An unknown
// path and a changed size or time all give nullptr.
const std::string* find_thumb_digest(const ThumbDigestMap& known, const std::string& path,
                                     int64_t size, int64_t mtime_ns) {
  auto it = known.find(path);
  if (it == known.end() || it->second.size != size || it->second.mtime_ns != mtime_ns) return nullptr;
  return &it->second.digest;
}

Result<ThumbDigestMap> Db::get_thumb_digests() {
  return locked([&](Conn& c) -> Result<ThumbDigestMap> {
    KAVO_TRY_ASSIGN(Stmt s, c.prepare("SELECT path, size, mtime_ns, digest FROM thumb_digests"));
    ThumbDigestMap out;
    for (;;) {
      KAVO_TRY_ASSIGN(const bool more, s.step());
      if (!more) break;
      std::string path;
      ThumbDigest d;
      // The order must match the SELECT list. The path is read into a local first because it
      // becomes the map key.
      KAVO_TRY(s.columns(path, d.size, d.mtime_ns, d.digest));
      out.insert_or_assign(std::move(path), std::move(d));
    }
    return out;
  });
}

Status Db::update_thumb_digests(const ThumbDigestMap& fresh, const std::vector<std::string>& stale) {
  return locked([&](Conn& c) {
    // One transaction covers both loops, so a failure part way does not leave half of the update
    // behind. Deletions come last: a path in both `fresh` and `stale` ends up removed.
    return in_transaction(c, [&](Conn& c) -> Status {
      for (const auto& [path, d] : fresh)
        KAVO_TRY(c.run("INSERT OR REPLACE INTO thumb_digests(path, size, mtime_ns, digest) "
                       "VALUES(?1, ?2, ?3, ?4)",
                       path, d.size, d.mtime_ns, d.digest));
      for (const auto& path : stale) KAVO_TRY(c.run("DELETE FROM thumb_digests WHERE path=?1", path));
      return {};
    });
  });
}

}  // namespace kavo::store
