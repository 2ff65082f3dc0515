// The audit log: one row of audit_log per recorded event, never changed or
// deleted by the system.
//
// insert_audit_row runs inside the caller's Db::write, so a
// device change and its audit row commit together or not at all; writers
// outside a change (sign-in, restore) wrap it in a write of their own.
// list_audit reads in its own read transaction, newest row first by id (ids
// only grow, so the order holds even when the clock moves backwards).
#ifndef NORVANE_CORE_AUDIT_H_
#define NORVANE_CORE_AUDIT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/db.h"

namespace norvane {

struct AuditEntry {
  int64_t id = 0;             // assigned by the database; ignored on insert
  std::string at{};           // UTC with milliseconds; "" on insert means now
  std::string actor{};        // user name, or "system" / "anonymous"
  std::string actor_ip{};     // client address of the request
  std::string action{};       // "create", "update", "login", "restore", ...
  std::string entity{};       // "device", "user" or "system"
  std::string entity_id{};    // device number in decimal, user name, or ""
  std::string summary{};      // one line for people, in Chinese
  std::string before_json{};  // the record before the change, or ""
  std::string after_json{};   // the record after the change, or ""
};

// Who acts in a request; copied into every row a change writes.
struct AuditContext {
  std::string actor{};
  std::string actor_ip{};
};

// The list never returns more than this many rows.
inline constexpr int kAuditListMax = 1000;

// Inserts one row; opens no transaction. Throws AppError "db_error".
void insert_audit_row(Tx& tx, const AuditEntry& entry);

// Writes one row in a write transaction of its own (an empty actor becomes
// "system"), for events outside a change. A failure goes to standard error
// as "警告：审计写入失败：" and the text; it never reaches the caller.
void audit_event(Db& db, AuditEntry entry);

// The newest rows, newest first; the limit is clamped to 1..kAuditListMax.
std::vector<AuditEntry> list_audit(const Db& db, int limit);

}  // namespace norvane

#endif  // NORVANE_CORE_AUDIT_H_
