// Embeddings and AI state.
#include <cstring>

#include "store/db_internal.h"

namespace kavo::store {



// Keeps each file's embedding as a blob in its files row and its AI progress in ai_processed.
// encode_embedding prepares a vector for the write and decode_embedding turns a blob back on a
// single read. get_embeddings lists a file only when it has both a blob and a state of 2 or more,
// and update_embedding leaves the state alone, so set_ai_processed has to follow it.
// reindex_embeddings puts every row back to state 0, which get_pending_ai_files selects.
static_assert(sizeof(float) == 4);

std::string encode_embedding(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    // Low byte first whatever the host's byte order: 1.0f has the bits 0x3F800000 and is stored as
    // 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> decode_embedding(const std::string& blob) {
  // The division drops an incomplete value at the end: 10 bytes give two floats, an empty blob
  // gives an empty vector.
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}


Result<bool> Db::has_embedding(int64_t file_id) {
  return locked([&](Conn& c) -> Result<bool> {
    auto s = c.prepare("SELECT 1 FROM files WHERE id=?1 AND embedding IS NOT NULL");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, file_id);
    return s->step();
  });
}

Result<std::optional<std::vector<float>>> Db::get_embedding(int64_t file_id) {
  return locked([&](Conn& c) -> Result<std::optional<std::vector<float>>> {
    auto s = c.prepare("SELECT embedding FROM files WHERE id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, file_id);
    auto more = s->step();
    if (!more) return Err(std::move(more.error()));
    // An id without a row is an empty optional; failures of the query or of the blob read are
    // errors.
    if (!*more) return std::optional<std::vector<float>>();
    auto blob = s->blob(0);
    if (!blob) return Err(std::move(blob.error()));
    return std::optional<std::vector<float>>(decode_embedding(*blob));
  });
}

Result<std::vector<IdVector>> Db::get_embeddings() {
  return locked([&](Conn& c) -> Result<std::vector<IdVector>> {
    auto s = c.prepare(
        "SELECT id, embedding FROM files WHERE ai_processed >= 2 AND embedding IS NOT NULL");
    if (!s) return Err(std::move(s.error()));
    return collect_id_vectors(*s);
  });
}

Status Db::update_embedding(int64_t file_id, const std::vector<float>& embedding) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE files SET embedding=?1 WHERE id=?2");
    if (!s) return Err(std::move(s.error()));
    s->bind_blob(1, encode_embedding(embedding));
    s->bind(2, file_id);
    return s->run();
  });
}

Status Db::set_ai_processed(int64_t file_id, int64_t state) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("UPDATE files SET ai_processed=?1 WHERE id=?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, state);
    s->bind(2, file_id);
    return s->run();
  });
}

// Tag links with a source other than 1 survive, as do the rows of tags and custom_tags.
Status Db::reindex_embeddings() {
  return locked([&](Conn& c) -> Status {
    return c.exec(
        "UPDATE files SET embedding = NULL, ai_processed = 0;"
        "DELETE FROM file_tags WHERE source = 1;");
  });
}

Result<std::vector<IdPath>> Db::get_pending_ai_files(int64_t limit) {
  return locked([&](Conn& c) -> Result<std::vector<IdPath>> {
    auto s = c.prepare(
        "SELECT id, COALESCE(display_path, path) FROM files WHERE ai_processed = 0 "
        "ORDER BY id LIMIT ?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, limit);
    return collect_id_paths(*s);
  });
}

// Lists a file as soon as one custom tag has no tag of that name on it, ignoring ASCII case. With
// custom tags Cat and Dog, a file tagged only "cat" is listed because of Dog. Without custom tags
// no file is listed.
Result<std::vector<IdPath>> Db::get_files_missing_any_tag(int64_t limit, int64_t offset) {
  return locked([&](Conn& c) -> Result<std::vector<IdPath>> {
    auto s = c.prepare(
        "SELECT f.id, COALESCE(f.display_path, f.path) FROM files f "
        "WHERE EXISTS (SELECT 1 FROM custom_tags ct WHERE NOT EXISTS ("
        "SELECT 1 FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
        "WHERE ft.file_id = f.id AND t.name = ct.name COLLATE NOCASE)) "
        "ORDER BY f.id LIMIT ?1 OFFSET ?2");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, limit);
    s->bind(2, offset);
    return collect_id_paths(*s);
  });
}

}  // namespace kavo::store
