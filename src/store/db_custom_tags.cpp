// Custom tags: the user's AI tags, tied to tag rows only by name.
#include "store/db_internal.h"

namespace kavo::store {


Result<int64_t> Db::add_custom_tag(const std::string& name, const std::vector<float>& embedding,
                                   double threshold) {
  return locked([&](Conn& c) -> Result<int64_t> {
    {
      auto s = c.prepare(
          "INSERT OR IGNORE INTO custom_tags(name, embedding, threshold) VALUES(?1, ?2, ?3)");
      if (!s) return Err(std::move(s.error()));
      s->bind(1, name);
      s->bind_blob(2, encode_embedding(embedding));
      s->bind(3, threshold);
      KAVO_TRY(s->run());
    }
    auto s = c.prepare("SELECT id FROM custom_tags WHERE name=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, name);
    KAVO_TRY(s->step_row());
    return s->i64(0);
  });
}

Result<std::vector<CustomTag>> Db::get_custom_tags() {
  return locked([&](Conn& c) -> Result<std::vector<CustomTag>> {
    auto s = c.prepare(
        "SELECT ct.id, ct.name, ct.threshold, ct.ref_count, ct.enabled, (SELECT COUNT(DISTINCT "
        "ft.file_id) FROM file_tags ft JOIN tags t ON t.id = ft.tag_id WHERE t.name = ct.name "
        "COLLATE NOCASE) FROM custom_tags ct ORDER BY ct.id");
    if (!s) return Err(std::move(s.error()));
    return collect<CustomTag>(*s, [](const Stmt& r) -> Result<CustomTag> {
      CustomTag t;
      auto id = r.i64(0);
      if (!id) return Err(std::move(id.error()));
      auto name = r.text(1);
      if (!name) return Err(std::move(name.error()));
      auto threshold = r.f64(2);
      if (!threshold) return Err(std::move(threshold.error()));
      auto ref_count = r.i64(3);
      if (!ref_count) return Err(std::move(ref_count.error()));
      auto enabled = r.i64(4);
      if (!enabled) return Err(std::move(enabled.error()));
      auto count = r.i64(5);
      if (!count) return Err(std::move(count.error()));
      t.id = *id;
      t.name = std::move(*name);
      t.threshold = *threshold;
      t.ref_count = *ref_count;
      t.enabled = *enabled;
      t.photo_count = *count;
      return t;
    });
  });
}

Result<std::optional<std::string>> Db::get_custom_tag_name(int64_t id) {
  return locked([&](Conn& c) -> Result<std::optional<std::string>> {
    auto s = c.prepare("SELECT name FROM custom_tags WHERE id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, id);
    auto more = s->step();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return std::optional<std::string>();
    auto name = s->text(0);
    if (!name) return Err(std::move(name.error()));
    return std::optional<std::string>(std::move(*name));
  });
}

Status Db::delete_custom_tag(int64_t id) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare("DELETE FROM custom_tags WHERE id=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, id);
    return s->run();
  });
}

Status Db::clear_all_tags() {
  return locked([&](Conn& c) -> Status {
    return c.exec("DELETE FROM file_tags; DELETE FROM tags; DELETE FROM custom_tags;");
  });
}

}  // namespace kavo::store
