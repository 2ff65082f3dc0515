// The bootstrap and health routes.
#include "server/bootstrap_routes.h"

#include <nlohmann/json.hpp>

#include "core/http_status.h"
#include "core/settings.h"
#include "core/text.h"
#include "ledger/user.h"
#include "ledger/user_json.h"
#include "platform/platform.h"
#include "server/company_routes.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server.h"
#include "server/server_state.h"

namespace norvane {

// The caller comes from require_user, which reads the account again from the database. A request
// it rejects ends before any company setting is read.
void handle_bootstrap(ServerState& state, int64_t schema_version, const HttpRequest& req, HttpResponse& res) {
  const User caller = require_user(state, req);
  // The name fields and the logo time come from one info() call, taken apart from the account read
  // above.
  const CompanyInfo company = state.company_service->info();
  send_json(res,
            nlohmann::json{
                {"user", user_to_json(caller)},
                {"version", kVersionText},
                {"schema_version", schema_version},
                {"data_dir", platform::utf8_from_path(state.config.data_dir)},
                {"company_name", company.name},
                {"company_name_print", company.printed_name},
                {"company_name_is_default", company.is_default},
                // A floating-point value, so that it is written as 13.0.
                {"company_name_max_width", kCompanyBoxUnits},
                {"company_logo_url", kCompanyLogoUrl},
                {"company_logo_updated_at", company.logo_updated_at},
            },
            kStatusOk);
}

// Only the damage flag is consulted, so the answer stays cheap and works even when the database
// cannot be read.
void handle_health(const ServerState& state, int64_t schema_version, const HttpRequest&,
                   HttpResponse& res) {
  // A damaged ledger still gets the full body, version and mode included, but with 503, so a plain
  // status check sees the failure.
  const bool damaged = state.maintenance_service->ledger_damaged();
  send_json(res,
            nlohmann::json{
                {"status", damaged ? "damaged" : "ok"},
                {"version", kVersionText},
                {"schema_version", schema_version},
                {"mode", state.config.network_mode ? "network" : "local"},
            },
            damaged ? kStatusUnavailable : kStatusOk);
}

}  // namespace norvane
