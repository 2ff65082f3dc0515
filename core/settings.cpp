// Settings access and the company-name width rules.
#include "core/settings.h"

#include "core/settings_dao.h"
#include "core/text.h"

namespace norvane {

namespace {

// Above 127 a code point is one unit wide, else half a unit.
constexpr uint32_t kLastNarrowCodePoint = 127;
constexpr double kWideUnits = 1.0;
constexpr double kNarrowUnits = 0.5;
// Every width is a multiple of 0.5, so this lets a sum of exactly 13 pass
// while refusing 13.5, whatever the rounding of the running sum.
constexpr double kBoxLimit = kCompanyBoxUnits + 1e-9;

double units_of(uint32_t code_point) { return code_point > kLastNarrowCodePoint ? kWideUnits : kNarrowUnits; }

}  // namespace

std::string get_setting(const Db& db, std::string_view key) {
  std::string value;
  db.read([&](Tx& tx) { value = SettingsDao().get(tx, key); });
  return value;
}

void set_setting(Tx& tx, std::string_view key, std::string_view value) { SettingsDao().set(tx, key, value); }

std::string get_company_name(const Db& db) {
  std::string name = get_setting(db, kSettingCompanyName);
  return name.empty() ? std::string(kDefaultCompanyName) : name;
}

double company_name_width(std::string_view text) {
  double width = 0.0;
  for (uint32_t cp : decode_utf8(text)) width += units_of(cp);
  return width;
}

std::string fit_company_name(std::string_view name) {
  const std::size_t n = name.size();
  std::size_t pos = 0;
  double sum = 0.0;
  while (pos < n) {
    // Continuation bytes unchecked, a stray byte one wide character of its
    // own: the page walks names the same lenient way.
    const LenientUtf8 step = read_utf8_lenient(name, pos);
    if (step.size == 0) break;
    sum += units_of(step.value);
    if (sum > kBoxLimit) break;
    pos += step.size;
  }
  return std::string(name.substr(0, pos));
}

std::string truncate_company_name(const Db& db) { return fit_company_name(get_company_name(db)); }

}  // namespace norvane
