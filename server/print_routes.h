// The print-card route GET "/api/print/cards": the devices the page lays out
// as card sheets, in ledger (ascending id) order, and the company name as
// the cards print it, in one answer.
//
// The ledger filters ("keyword", "field", "name", "location") are read as
// for the device list, and an optional "ids" (comma-separated ids, each
// read like strtoll; empty pieces skipped); which devices a print holds,
// and "total" and "truncated", are the device service's
// (DeviceService::print_selection).
//
// Any signed-in user may call it; no state, any worker thread.
#ifndef NORVANE_SERVER_PRINT_ROUTES_H_
#define NORVANE_SERVER_PRINT_ROUTES_H_

#include <cstdint>
#include <set>
#include <string>

#include "server/http_types.h"

namespace norvane {

struct ServerState;

// The ids of an "ids" text. Throws AppError "bad_json" "ids 必须是逗号分隔的
// 数字" for a piece without a leading number or past 64 bits.
std::set<int64_t> parse_print_ids(const std::string& text);

// 200 {"company_name", "items", "total", "truncated"}.
void handle_print_cards(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_PRINT_ROUTES_H_
