// Writing and listing audit rows.
#include "core/audit.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "core/audit_dao.h"

namespace norvane {

namespace {

constexpr char kSystemActor[] = "system";

}  // namespace

void insert_audit_row(Tx& tx, const AuditEntry& entry) { AuditDao().insert(tx, entry); }

void audit_event(Db& db, AuditEntry entry) {
  // Only this path fills in a missing actor; rows written through insert_audit_row keep whatever
  // actor the caller set, even an empty one.
  if (entry.actor.empty()) entry.actor = kSystemActor;
  try {
    // A std::exception thrown by the write is printed and swallowed here, so the caller never sees
    // it.
    db.write([&](Tx& tx) { insert_audit_row(tx, entry); });
  } catch (const std::exception& e) {
    std::cerr << "警告：审计写入失败：" << e.what() << std::endl;
  }
}

std::vector<AuditEntry> list_audit(const Db& db, int limit) {
  // For example, 0 becomes 1 and 5000 becomes kAuditListMax (1000).
  const int clamped = std::clamp(limit, 1, kAuditListMax);
  std::vector<AuditEntry> rows;
  db.read([&](Tx& tx) { rows = AuditDao().newest(tx, clamped); });
  return rows;
}

}  // namespace norvane
