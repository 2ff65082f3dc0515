// Damage as a failing disk or a stray program leaves it in a database file:
// a run of random bytes written over part of the file in place, the rest of
// the file untouched. The bytes come from a fixed seed, so every run damages
// the same way.
#ifndef NORVANE_TESTS_SUPPORT_DAMAGED_FILE_H_
#define NORVANE_TESTS_SUPPORT_DAMAGED_FILE_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/db.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

// The size of the damage: one page of SQLite's default page size.
inline constexpr std::uintmax_t kDamageBytes = 4096;

// Where the damage goes: over the first page (the file header), or over the
// page in the middle of the file.
enum class DamageAt { kStart, kMiddle };

inline std::uintmax_t damage_offset(const std::filesystem::path& file, DamageAt at) {
  if (at == DamageAt::kStart) return 0;
  return std::filesystem::file_size(file) / 2 / kDamageBytes * kDamageBytes;
}

// Writes kDamageBytes random bytes over the file from `offset` on; returns
// the file's whole content afterwards.
inline std::string damage_file_at(const std::filesystem::path& file, std::uintmax_t offset) {
  std::mt19937 rng(20240517);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string noise(kDamageBytes, '\0');
  for (char& c : noise) c = static_cast<char>(byte(rng));
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  return read_file(file);
}

inline std::string damage_file(const std::filesystem::path& file, DamageAt at) {
  return damage_file_at(file, damage_offset(file, at));
}

// Adds `count` plain devices to a migrated ledger in one transaction, and
// rebuilds the search index over them: a ledger file of many pages, so that
// damage in its middle falls on some of them.
inline void add_ledger_devices(Db& db, int count) {
  db.write([&](Tx& conn) {
    exec_sql(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(count) +
                       ") INSERT INTO device(dev_name,location,control_range,phone,created_at,updated_at)"
                       " SELECT '设备' || i, '楼层' || (i % 30), '全楼照明与排风', '110', 't', 't' FROM n");
    exec_sql(conn, "INSERT INTO device_search(device_search) VALUES('rebuild')");
  });
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_DAMAGED_FILE_H_
