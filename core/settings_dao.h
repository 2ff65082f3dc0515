// The table app_setting: every SQL statement over it, and nothing else.
//
// Contract: both members run inside the caller's transaction and open none
// of their own. Keys and values are UTF-8 text. SQLite's failures are
// AppError "db_error".
#ifndef NORVANE_CORE_SETTINGS_DAO_H_
#define NORVANE_CORE_SETTINGS_DAO_H_

#include <string>
#include <string_view>

#include "core/db.h"

namespace norvane {

class SettingsDao {
 public:
  // The value of the key, or "" when there is no row.
  std::string get(Tx& tx, std::string_view key) const;
  // Inserts or replaces the value.
  void set(Tx& tx, std::string_view key, std::string_view value) const;
};

}  // namespace norvane

#endif  // NORVANE_CORE_SETTINGS_DAO_H_
