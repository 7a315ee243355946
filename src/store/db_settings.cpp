// Settings: text keys to text values.
#include "store/db_internal.h"

namespace kavo::store {

// A key never set gives an empty optional, not an error, which differs from a value stored as
// empty text.
Result<std::optional<std::string>> Db::get_setting(const std::string& key) {
  return locked([&](Conn& c) {
    return c.optional_row<std::string>("SELECT value FROM settings WHERE key=?1", key);
  });
}

// Inserts the key, or replaces its value when present.
Status Db::set_setting(const std::string& key, const std::string& value) {
  return locked([&](Conn& c) {
    return c.run(
        "INSERT INTO settings(key, value) VALUES(?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        key, value);
  });
}

}  // namespace kavo::store
