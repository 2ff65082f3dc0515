// The device routes of the JSON API: list with search and paging, the
// choice lists of the filters, one record, create, edit, forced overwrite,
// delete and the merge of duplicates.
//
// Each handler turns the request into one call of DeviceService and the
// result into a JSON answer. The request gate has already required a live
// session, the request header of non-GET calls and no pending password
// change, and for the forced overwrite and the merge the administrator
// role. Failures are thrown and
// answered by the exception hook, except the version conflict of an edit or
// a delete, which the handler answers itself with 409 and the body of
// conflict_to_json (the current record and the fields that differ).
//
// A path's device id is digits only (the pattern admits nothing else); one
// past the 64-bit range answers 404 "设备不存在" like any id without a
// device. Bodies are read through JsonBody, so a body that is not an object
// or a member of the wrong type answers 400 "bad_json". Every change names the session's user (or, for the
// administrator routes, the administrator) and the client address in its
// audit row.
//
// Handlers keep no state and run on any worker thread at once.
#ifndef NORVANE_SERVER_DEVICE_ROUTES_H_
#define NORVANE_SERVER_DEVICE_ROUTES_H_

#include <string>

#include "ledger/user.h"
#include "server/http_types.h"

#include "core/audit.h"
#include "ledger/device.h"

namespace norvane {

struct ServerState;

// The query of the list (and of the print cards) from the query string:
// "keyword", "field", "name", "location" as decoded, untrimmed; "page"
// (default 0) and "page_size" (default 20) through query_int; "sort" ("id"
// when absent or empty); "desc" true only for exactly "1". The service
// clamps page and page size.
DeviceQuery device_query_from_request(const HttpRequest& req);

// Actor and client address of a change.
AuditContext request_audit_context(std::string actor, const HttpRequest& req);

// GET "/api/devices": "items", "total", "total_all", "page", "page_size".
void handle_list_devices(ServerState& state, const HttpRequest& req, HttpResponse& res);
// GET "/api/devices/options": "names", "locations", with an ETag; a request
// whose If-None-Match is that tag answers 304 without a body.
void handle_device_options(ServerState& state, const HttpRequest& req, HttpResponse& res);
// GET "/api/devices/(\d+)": the device.
void handle_get_device(ServerState& state, const HttpRequest& req, HttpResponse& res);
// POST "/api/devices": 201 and the device as stored.
void handle_create_device(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res);
// PUT "/api/devices/(\d+)": the device as stored; 409 on a stale version.
void handle_update_device(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res);
// POST "/api/devices/(\d+)/force" (administrators, the caller read again by
// require_admin, server/gate.h): overwrites any version.
void handle_force_update_device(ServerState& state, const HttpRequest& req, HttpResponse& res);
// DELETE "/api/devices/(\d+)?version=N": {"ok": true}; 409 on a stale version.
void handle_delete_device(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res);
// POST "/api/devices/dedupe" (administrators, read again as above), body
// {"confirm": "MERGE_DUPLICATES"}: "removed", "remaining".
void handle_dedupe_devices(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_DEVICE_ROUTES_H_
