// Settings kept in the table app_setting, and the printed company name.
//
// Every value is UTF-8 text; a missing row reads as the empty text. Reads
// open their own read transaction; set_setting runs inside the
// caller's Db::write, so the caller decides when (and whether) it commits.
//
// The company name is printed in a box 13 width units wide: a code point
// above 127 counts one unit, any other half a unit. The page keeps twins of
// these rules; both sides must agree.
#ifndef NORVANE_CORE_SETTINGS_H_
#define NORVANE_CORE_SETTINGS_H_

#include <string>
#include <string_view>

#include "core/db.h"

namespace norvane {

// Setting keys.
inline constexpr char kSettingCompanyName[] = "print_company_name";
inline constexpr char kSettingCompanyLogoPath[] = "company_logo_path";
inline constexpr char kSettingCompanyLogoUpdatedAt[] = "company_logo_updated_at";
inline constexpr char kSettingLocalUser[] = "local_user";

// Printed when no company name is set: 13 CJK characters, exactly one box.
inline constexpr char kDefaultCompanyName[] = "深圳市青岚物业管理有限公司";
inline constexpr double kCompanyBoxUnits = 13.0;

// The value of the key, or "" when there is no row.
std::string get_setting(const Db& db, std::string_view key);
// Inserts or replaces the value; opens no transaction.
void set_setting(Tx& tx, std::string_view key, std::string_view value);

// The stored company name, or the default when it is empty or missing.
std::string get_company_name(const Db& db);
// Width units of the code points that decode_utf8 yields.
double company_name_width(std::string_view text);
// The longest prefix, cut at a code-point boundary, whose width stays within
// the box; a sequence cut off at the end is dropped. Not trimmed, no ellipsis.
std::string fit_company_name(std::string_view name);
// fit_company_name of get_company_name.
std::string truncate_company_name(const Db& db);

}  // namespace norvane

#endif  // NORVANE_CORE_SETTINGS_H_
