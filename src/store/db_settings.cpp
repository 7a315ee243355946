// Settings: text keys to text values.
#include "store/db_internal.h"

namespace kavo::store {


Result<std::optional<std::string>> Db::get_setting(const std::string& key) {
  return locked([&](Conn& c) -> Result<std::optional<std::string>> {
    auto s = c.prepare("SELECT value FROM settings WHERE key=?1");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, key);
    auto more = s->step();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return std::optional<std::string>();
    auto v = s->text(0);
    if (!v) return Err(std::move(v.error()));
    return std::optional<std::string>(std::move(*v));
  });
}

Status Db::set_setting(const std::string& key, const std::string& value) {
  return locked([&](Conn& c) -> Status {
    auto s = c.prepare(
        "INSERT INTO settings(key, value) VALUES(?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!s) return Err(std::move(s.error()));
    s->bind(1, key);
    s->bind(2, value);
    return s->run();
  });
}

}  // namespace kavo::store
