// The print-card route.
#include "server/print_routes.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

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
constexpr char kPrintSort[] = "id";

[[noreturn]] void bad_ids() { throw AppError(err::kBadJson, "ids 必须是逗号分隔的数字"); }

}  // namespace

std::set<int64_t> parse_print_ids(const std::string& text) {
  std::set<int64_t> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(kIdSeparator, start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const char* begin = piece.c_str();
    char* stop = nullptr;
    errno = 0;
    const long long id = std::strtoll(begin, &stop, kDecimal);
    if (stop == begin || errno == ERANGE) bad_ids();
    ids.insert(id);
  }
  return ids;
}

void handle_print_cards(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  DeviceQuery query = device_query_from_request(req);
  query.page = 0;
  query.page_size = kPrintPageSize;
  query.sort = kPrintSort;
  query.desc = false;

  std::vector<Device> devices;
  int64_t total = 0;
  bool truncated = false;
  for (;;) {
    DevicePage page = state.device_service->list(query);
    if (query.page == 0) total = page.total;
    const bool empty = page.items.empty();
    devices.insert(devices.end(), std::make_move_iterator(page.items.begin()),
                   std::make_move_iterator(page.items.end()));
    if (empty || static_cast<int64_t>(devices.size()) >= total) break;
    if (static_cast<int64_t>(devices.size()) >= kPrintMaxDevices) {
      truncated = true;
      break;
    }
    ++query.page;
  }

  const std::string ids_text = req.get_param_value("ids");
  if (!ids_text.empty()) {
    const std::set<int64_t> ids = parse_print_ids(ids_text);
    std::erase_if(devices, [&](const Device& device) { return !ids.contains(device.id); });
    total = static_cast<int64_t>(devices.size());
  }

  nlohmann::json items = nlohmann::json::array();
  for (const auto& device : devices) items.push_back(device_to_json(device));
  send_json(res,
            nlohmann::json{
                {"items", std::move(items)},
                {"total", total},
                {"truncated", truncated},
                {"company_name", state.company_service->printed_name()},
            },
            kStatusOk);
}

}  // namespace norvane
