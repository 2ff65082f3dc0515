// Statements of the audit log.
#include "core/audit_dao.h"

#include "core/text.h"

namespace norvane {

void AuditDao::insert(Tx& tx, const AuditEntry& entry) const {
  Stmt st(tx,
          "INSERT INTO audit_log(at,actor,actor_ip,action,entity,entity_id,summary,before_json,after_json) "
          "VALUES(?,?,?,?,?,?,?,?,?)");
  // Bind indexes follow the column list above. The id is never bound, so the database assigns it.
  // An empty at is stamped with the time of this insert.
  st.bind_text(1, entry.at.empty() ? now_utc_iso_ms() : entry.at)
      .bind_text(2, entry.actor)
      .bind_text(3, entry.actor_ip)
      .bind_text(4, entry.action)
      .bind_text(5, entry.entity)
      .bind_text(6, entry.entity_id)
      .bind_text(7, entry.summary)
      .bind_text(8, entry.before_json)
      .bind_text(9, entry.after_json);
  // The row is written only when this step runs; binding alone changes nothing.
  st.step_done();
}

std::vector<AuditEntry> AuditDao::newest(Tx& tx, int limit) const {
  std::vector<AuditEntry> rows;
  Stmt st(tx,
          "SELECT id,at,actor,actor_ip,action,entity,entity_id,summary,before_json,after_json "
          "FROM audit_log ORDER BY id DESC LIMIT ?");
  // The limit is bound as given; list_audit clamps it before calling.
  st.bind_int64(1, limit);
  while (st.step_row()) {
    AuditEntry e;
    // Column indexes follow the order of the SELECT list, so changing that list means renumbering
    // every read below.
    e.id = st.column_int64(0);
    e.at = st.column_text(1);
    e.actor = st.column_text(2);
    e.actor_ip = st.column_text(3);
    e.action = st.column_text(4);
    e.entity = st.column_text(5);
    e.entity_id = st.column_text(6);
    e.summary = st.column_text(7);
    e.before_json = st.column_text(8);
    e.after_json = st.column_text(9);
    rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace norvane
