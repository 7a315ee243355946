// Embeddings: the blob form, per-file reads and writes, the reads of the
// search matrix, and re-indexing.
#include <algorithm>
#include <cstring>
#include <span>

#include "store/db_internal.h"

namespace kavo::store {

// Converts embeddings to and from blobs, reads and writes them per file, and supplies them in
// bulk. A bulk read first takes the ids from get_usable_embedding_ids, which applies the tests on
// state and vanished_at, then passes them to get_embeddings_by_ids, which tests only that a blob
// exists. Both directions of the conversion must keep the same byte order, or stored vectors
// become unreadable.
static_assert(sizeof(float) == 4);

std::string encode_embedding(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    // Shifts of 0, 8, 16 and 24 put the lowest byte first, so the blob doesn't depend on the
    // machine: -2.0f, bits 0xC0000000, becomes 00 00 00 C0.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> decode_embedding(const std::string& blob) {
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // Each byte passes through unsigned char before widening. Where char is signed, 0xC0 would
    // otherwise widen to 0xFFFFFFC0 and overwrite the bits above it.
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

Result<bool> Db::has_embedding(int64_t file_id) {
  return locked([&](Conn& c) -> Result<bool> {
    KAVO_TRY_ASSIGN(Stmt s, c.prepare("SELECT 1 FROM files WHERE id=?1 AND embedding IS NOT NULL",
                                      file_id));
    return s.step();
  });
}

Result<std::optional<std::vector<float>>> Db::get_embedding(int64_t file_id) {
  return locked([&](Conn& c) -> Result<std::optional<std::vector<float>>> {
    // A BLOB only: NULL (or text) is an error, unlike the lists below.
    KAVO_TRY_ASSIGN(Stmt s, c.prepare("SELECT embedding FROM files WHERE id=?1", file_id));
    KAVO_TRY_ASSIGN(const bool found, s.step());
    if (!found) return std::optional<std::vector<float>>();
    KAVO_TRY_ASSIGN(const std::string blob, s.blob(0));
    return std::optional(decode_embedding(blob));
  });
}

// Leaves ai_processed as it is, so a new vector alone doesn't make a file usable for
// get_usable_embedding_ids.
Status Db::update_embedding(int64_t file_id, const std::vector<float>& embedding) {
  return locked([&](Conn& c) {
    return c.run("UPDATE files SET embedding=?1 WHERE id=?2", Blob{encode_embedding(embedding)},
                 file_id);
  });
}

// Clearing the state together with the blob is what makes the files pending again; with the blob
// alone gone they would be neither usable nor pending.
Status Db::reindex_embeddings() {
  return locked([&](Conn& c) {
    return c.exec(
        "UPDATE files SET embedding = NULL, ai_processed = 0;"
        "DELETE FROM file_tags WHERE source = 1;");
  });
}

Result<std::vector<int64_t>> Db::get_usable_embedding_ids() {
  return locked([&](Conn& c) {
    return c.rows<int64_t>(
        "SELECT id FROM files WHERE ai_processed >= 2 AND embedding IS NOT NULL AND vanished_at IS NULL");
  });
}

// A repeated id gives one row within a part of 500 but one per part when the repeats fall into
// different parts.
Result<std::vector<IdVector>> Db::get_embeddings_by_ids(const std::vector<int64_t>& ids) {
  std::vector<IdVector> out;
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const std::span<const int64_t> part(ids.data() + at, std::min(kChunk, ids.size() - at));
    const std::string sql =
        with_ids("SELECT id, embedding FROM files WHERE embedding IS NOT NULL AND id IN (",
                 part.size(), ")");
    auto chunk = [&](Conn& c) -> Result<std::vector<IdVector>> {
      KAVO_TRY_ASSIGN(Stmt s, c.prepare_once(sql, part));
      return s.rows<IdVector>();
    };
    // Each part goes through locked by itself, with its statement text built beforehand. An
    // embedding cleared before its part is read is simply absent from the result.
    KAVO_TRY_ASSIGN(auto rows, locked(chunk));
    for (auto& r : rows) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kavo::store
