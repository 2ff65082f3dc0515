// SQL of the instance heartbeat row.
#include "server/heartbeat_dao.h"

#include "core/db.h"

namespace norvane {

namespace {

// The single row's key; every statement names it, so the table's one row is always id 1.
constexpr int64_t kRowId = 1;

}  // namespace

bool HeartbeatDao::read(Tx& tx, HeartbeatRow& out) const {
  Stmt st(tx, "SELECT instance_id,pid,host,listen,started_at,heartbeat_at FROM instance_heartbeat WHERE id = ?");
  st.bind_int64(1, kRowId);
  // No row: false, and out keeps whatever it held before.
  if (!st.step_row()) return false;
  out.instance_id = st.column_text(0);
  out.pid = st.column_int64(1);
  out.host = st.column_text(2);
  out.listen = st.column_text(3);
  out.started_at = st.column_text(4);
  out.heartbeat_at = st.column_text(5);
  return true;
}

void HeartbeatDao::write_own(Tx& tx, const std::string& instance_id, int64_t pid, const std::string& host,
                             const std::string& now) const {
  // Replaces whatever row is there, another server's included, and empties listen until set_listen
  // stores it.
  Stmt st(tx,
          "INSERT OR REPLACE INTO instance_heartbeat(id,instance_id,pid,host,listen,started_at,heartbeat_at) "
          "VALUES(?,?,?,?,'',?,?)");
  st.bind_int64(1, kRowId).bind_text(2, instance_id).bind_int64(3, pid).bind_text(4, host);
  // started_at and heartbeat_at both take the same now.
  st.bind_text(5, now).bind_text(6, now);
  st.step_done();
}

bool HeartbeatDao::refresh(Tx& tx, const std::string& instance_id, const std::string& now) const {
  {
    // The instance_id condition leaves a row that another server took over untouched.
    Stmt st(tx, "UPDATE instance_heartbeat SET heartbeat_at = ? WHERE id = ? AND instance_id = ?");
    st.bind_text(1, now).bind_int64(2, kRowId).bind_text(3, instance_id);
    st.step_done();
  }
  // changes() counts the rows the UPDATE just changed on this connection: 0 when the row is gone
  // or names another instance, so refresh returns false.
  Stmt changes(tx, "SELECT changes()");
  return changes.step_row() && changes.column_int64(0) > 0;
}

void HeartbeatDao::set_listen(Tx& tx, const std::string& instance_id, const std::string& listen) const {
  // Changes nothing when the row names another instance, and reports nothing either.
  Stmt st(tx, "UPDATE instance_heartbeat SET listen = ? WHERE id = ? AND instance_id = ?");
  st.bind_text(1, listen).bind_int64(2, kRowId).bind_text(3, instance_id);
  st.step_done();
}

void HeartbeatDao::release(Tx& tx, const std::string& instance_id) const {
  // Deletes nothing when another server owns the row.
  Stmt st(tx, "DELETE FROM instance_heartbeat WHERE id = ? AND instance_id = ?");
  st.bind_int64(1, kRowId).bind_text(2, instance_id);
  st.step_done();
}

}  // namespace norvane
