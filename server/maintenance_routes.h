// The administrator's upkeep routes: list and make backups, restore one,
// open the data directory on the server's own machine, read the audit log.
//
// They are thin: backups and the restore procedure live in core/backup.h,
// the audit table in core/audit.h. What the running server adds to a
// restore is split: server/maintenance_service.cpp writes its heartbeat row
// again as soon as the content is replaced (the restored database may hold
// another) and, when asked afterwards, the audit row "restore"; the route
// here ends every session between the two (the caller's too, whose cookie
// is cleared). Once the content has been replaced the request succeeds
// whatever happens afterwards: a failing heartbeat or audit write is a
// warning on standard error, never an error answer for a restore that did
// change the data.
//
// Every route is an administrator's: the request gate refuses anyone else
// ("forbidden" "需要管理员权限"), and each handler first reads the caller's
// account again (require_admin, server/gate.h).
// A backup answers {"name", "bytes", "created_at"}; its full path is never
// sent. An audit entry answers every column, "before" and "after" as the
// stored JSON texts (strings, not parsed).
#ifndef NORVANE_SERVER_MAINTENANCE_ROUTES_H_
#define NORVANE_SERVER_MAINTENANCE_ROUTES_H_

#include "server/http_types.h"

namespace norvane {

struct ServerState;

// GET "/api/system/backups": 200 {"items": [backup, ...]} newest first.
void handle_list_backups(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/system/backup" (body ignored): 201 the new backup, kind "manual".
void handle_create_backup(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/system/restore" {"name", "confirm": "RESTORE"}: 200
// {"ok": true, "reload": true} with the session cookie cleared.
void handle_restore_backup(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/system/open-data-dir" (body ignored): opens the folder in the
// file manager of the machine the server runs on (platform::open_folder:
// xdg-open on Linux, the shell's "open" on Windows) and answers 200
// {"ok": true, "path": the data directory}; "bad_request" when the opener
// cannot start or fails within a short wait.
void handle_open_data_dir(ServerState& state, const HttpRequest& req, HttpResponse& res);

// GET "/api/audit?limit=N" (default 200, clamped to 1..1000): 200
// {"items": [entry, ...]} newest first.
void handle_list_audit(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_MAINTENANCE_ROUTES_H_
