// The print-card route.
#include "server/print_routes.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/company.h"
#include "core/http_status.h"
#include "ledger/device.h"
#include "ledger/device_json.h"
#include "ledger/device_service.h"
#include "server/device_routes.h"
#include "server/http_util.h"
#include "server/server_state.h"

namespace norvane {

namespace {

constexpr int kDecimal = 10;
constexpr char kIdSeparator = ',';

[[noreturn]] void bad_ids() { throw AppError(err::kBadJson, "ids 必须是逗号分隔的数字"); }

}  // namespace

// Splits at each comma, skipping empty pieces, and collects the ids in a set, so repeats collapse
// and the ids come out ascending: "5,,3,5," gives {3, 5}.
std::set<int64_t> parse_print_ids(const std::string& text) {
  std::set<int64_t> ids;
  std::size_t start = 0;
  // The `<=` lets the piece after the last comma be read; after it, start becomes size + 1 and the
  // loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(kIdSeparator, start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const char* begin = piece.c_str();
    char* stop = nullptr;
    // strtoll sets errno only on failure, so it is cleared first to tell overflow from a leftover
    // value.
    errno = 0;
    const long long id = std::strtoll(begin, &stop, kDecimal);
    // strtoll skips leading spaces and stops at the first non-digit, so "7x" reads as 7; only a
    // piece with no number or one out of range is refused.
    if (stop == begin || errno == ERANGE) bad_ids();
    ids.insert(id);
  }
  return ids;
}

void handle_print_cards(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const std::string ids_text = req.get_param_value("ids");
  std::optional<std::set<int64_t>> ids;
  // An empty "ids" leaves the optional unset, while a text of only commas gives an empty set.
  if (!ids_text.empty()) ids = parse_print_ids(ids_text);
  const PrintSelection selection = state.device_service->print_selection(device_query_from_request(req), ids);

  nlohmann::json items = nlohmann::json::array();
  for (const auto& device : selection.devices) items.push_back(device_to_json(device));
  send_json(res,
            nlohmann::json{
                {"items", std::move(items)},
                {"total", selection.total},
                {"truncated", selection.truncated},
                {"company_name", state.company_service->printed_name()},
            },
            kStatusOk);
}

}  // namespace norvane
