// The table instance_heartbeat: every SQL statement over it, and nothing
// else.
//
// The table holds at most one row (id 1): the identity of the server that
// uses the database and the UTC time of its last sign of life. Every member
// runs on the connection of a transaction its caller opened (Db::write) and
// never opens one itself, so a claim reads and writes the row in one
// immediate transaction. Failures of SQLite propagate as AppError
// "db_error" from Stmt.
#ifndef NORVANE_SERVER_HEARTBEAT_DAO_H_
#define NORVANE_SERVER_HEARTBEAT_DAO_H_

#include <cstdint>
#include <string>

#include "core/db.h"

namespace norvane {

struct HeartbeatRow {
  std::string instance_id;   // 16 lowercase hexadecimal digits
  int64_t pid = 0;           // the owner's process id
  std::string host;          // the owner's computer name
  std::string listen;        // host:port once bound, else ""
  std::string started_at;    // UTC "%Y-%m-%dT%H:%M:%S.mmmZ"
  std::string heartbeat_at;  // same form; the last write or refresh
};

class HeartbeatDao {
 public:
  // Fills out only when the row exists.
  bool read(Tx& tx, HeartbeatRow& out) const;
  // Writes the row of this server over whatever is there, with an empty
  // listen address and both times set to now.
  void write_own(Tx& tx, const std::string& instance_id, int64_t pid, const std::string& host,
                 const std::string& now) const;
  // Sets heartbeat_at of this server's row; false when it has no row.
  bool refresh(Tx& tx, const std::string& instance_id, const std::string& now) const;
  void set_listen(Tx& tx, const std::string& instance_id, const std::string& listen) const;
  // Deletes this server's row; another server's row stays.
  void release(Tx& tx, const std::string& instance_id) const;
};

}  // namespace norvane

#endif  // NORVANE_SERVER_HEARTBEAT_DAO_H_
