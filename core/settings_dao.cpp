// Statements of the settings table.
#include "core/settings_dao.h"

namespace norvane {

// A missing row and a stored empty value both give the empty string, so the caller cannot tell
// them apart.
std::string SettingsDao::get(Tx& tx, std::string_view key) const {
  Stmt st(tx, "SELECT value FROM app_setting WHERE key = ?");
  st.bind_text(1, key);
  return st.step_row() ? st.column_text(0) : std::string();
}

void SettingsDao::set(Tx& tx, std::string_view key, std::string_view value) const {
  // ON CONFLICT(key) needs key to be unique in app_setting; a repeated key then overwrites the
  // value instead of failing.
  Stmt st(tx, "INSERT INTO app_setting(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  st.bind_text(1, key).bind_text(2, value);
  st.step_done();
}

}  // namespace norvane
