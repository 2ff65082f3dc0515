// The table audit_log: every SQL statement over it, and nothing else.
//
// Contract: both members run inside the caller's transaction and open none
// of their own; rows are only ever added, never changed or deleted. SQLite's
// failures are AppError "db_error".
#ifndef NORVANE_CORE_AUDIT_DAO_H_
#define NORVANE_CORE_AUDIT_DAO_H_

#include <vector>

#include "core/audit.h"
#include "core/db.h"

namespace norvane {

class AuditDao {
 public:
  // Adds one row; an empty `at` is stamped with now_utc_iso_ms. The id of
  // the entry is ignored.
  void insert(Tx& tx, const AuditEntry& entry) const;
  // At most `limit` rows, newest (highest id) first.
  std::vector<AuditEntry> newest(Tx& tx, int limit) const;
};

}  // namespace norvane

#endif  // NORVANE_CORE_AUDIT_DAO_H_
