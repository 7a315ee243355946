// Custom tags: the user's AI tags, tied to tag rows only by name.
#include "store/db_internal.h"

namespace kavo::store {

// A row of get_custom_tags. Outside an unnamed namespace: Stmt::rows finds it
// by argument-dependent lookup, which passes over unnamed namespaces.
static Status read_row(const Stmt& r, CustomTag& t) {
  return r.columns(t.id, t.name, t.threshold, t.ref_count, t.enabled, t.photo_count);
}

Result<int64_t> Db::add_custom_tag(const std::string& name, const std::vector<float>& embedding,
                                   double threshold) {
  return locked([&](Conn& c) -> Result<int64_t> {
    KAVO_TRY(c.run("INSERT OR IGNORE INTO custom_tags(name, embedding, threshold) VALUES(?1, ?2, ?3)",
                   name, Blob{encode_embedding(embedding)}, threshold));
    return c.row<int64_t>("SELECT id FROM custom_tags WHERE name=?1", name);
  });
}

Result<std::vector<CustomTag>> Db::get_custom_tags() {
  return locked([&](Conn& c) {
    return c.rows<CustomTag>(
        "SELECT ct.id, ct.name, ct.threshold, ct.ref_count, ct.enabled, (SELECT COUNT(DISTINCT "
        "ft.file_id) FROM file_tags ft JOIN tags t ON t.id = ft.tag_id WHERE t.name = ct.name "
        "COLLATE NOCASE) FROM custom_tags ct ORDER BY ct.id");
  });
}

Result<std::optional<std::string>> Db::get_custom_tag_name(int64_t id) {
  return locked([&](Conn& c) {
    return c.optional_row<std::string>("SELECT name FROM custom_tags WHERE id=?1", id);
  });
}

Status Db::delete_custom_tag(int64_t id) {
  return locked([&](Conn& c) { return c.run("DELETE FROM custom_tags WHERE id=?1", id); });
}

Status Db::clear_all_tags() {
  return locked([&](Conn& c) {
    return c.exec("DELETE FROM file_tags; DELETE FROM tags; DELETE FROM custom_tags;");
  });
}

}  // namespace kavo::store
