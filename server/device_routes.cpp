// The device routes.
#include "server/device_routes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "core/text.h"
#include "ledger/device_json.h"
#include "ledger/device_service.h"
#include "ledger/user.h"
#include "server/gate.h"
#include "server/heavy_limiter.h"
#include "server/http_util.h"
#include "server/server_state.h"

namespace norvane {

namespace {

constexpr int kDefaultListPage = 0;
constexpr int kDefaultListPageSize = 20;
constexpr char kDefaultSort[] = "id";
constexpr char kDedupeConfirmWord[] = "MERGE_DUPLICATES";
// 64-bit FNV-1a: a cheap digest of an answer for its entity tag; it need
// only tell one answer from another, not resist anyone.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
constexpr unsigned kBitsPerByte = 8;

// The quoted entity tag of an answer body.
std::string entity_tag(const std::string& body) {
  uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : body) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  // Written most significant byte first.
  std::array<unsigned char, sizeof hash> digest{};
  for (auto byte = digest.rbegin(); byte != digest.rend(); ++byte, hash >>= kBitsPerByte) {
    *byte = static_cast<unsigned char>(hash);
  }
  return '"' + bytes_to_hex(digest) + '"';
}

// The service's answer for a missing device, also given for an id past the
// 64-bit range, which no device can have.
constexpr char kNoSuchDevice[] = "设备不存在";

// The id of the path's group.
int64_t path_id(const HttpRequest& req) {
  const std::optional<int64_t> id = path_number(req, 1);
  if (!id) throw AppError(err::kNotFound, kNoSuchDevice);
  return *id;
}

// The editable members of a device body: id comes from the URL, times and
// editor from the database.
Device device_from_body(const HttpRequest& req) {
  const JsonBody body = JsonBody::parse(req.body);
  Device d;
  d.dev_name = body.text("dev_name");
  d.location = body.text("location");
  d.control_range = body.text("control_range");
  d.phone = body.text("phone");
  d.version = body.integer("version");
  return d;
}

nlohmann::json devices_to_json(const std::vector<Device>& devices) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& device : devices) items.push_back(device_to_json(device));
  return items;
}

void send_conflict(HttpResponse& res, const ConflictError& conflict) {
  send_json(res, conflict_to_json(conflict), err::kConflict.status);
}

// The "version" parameter of a delete, read the way std::stoll reads it
// (leading blanks and a sign allowed, the rest after the digits ignored).
int64_t delete_version(const HttpRequest& req) {
  const std::string text = req.get_param_value("version");
  if (text.empty()) {
    throw AppError(err::kBadVersion, "删除需要带 ?version=N：请先刷新列表，避免用过期页面删掉别人刚改过的记录");
  }
  try {
    return std::stoll(text);
  } catch (const std::logic_error&) {
    throw AppError(err::kBadVersion, "version 必须是整数：" + text);
  }
}

}  // namespace

DeviceQuery device_query_from_request(const HttpRequest& req) {
  DeviceQuery query;
  query.keyword = req.get_param_value("keyword");
  query.field = req.get_param_value("field");
  query.name = req.get_param_value("name");
  query.location = req.get_param_value("location");
  query.page = query_int(req, "page", kDefaultListPage);
  query.page_size = query_int(req, "page_size", kDefaultListPageSize);
  query.sort = req.get_param_value("sort");
  if (query.sort.empty()) query.sort = kDefaultSort;
  query.desc = req.get_param_value("desc") == "1";
  return query;
}

AuditContext request_audit_context(std::string actor, const HttpRequest& req) {
  return AuditContext{std::move(actor), req.remote_addr};
}

void handle_list_devices(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const DevicePage page = state.device_service->list(device_query_from_request(req));
  send_json(res,
            nlohmann::json{
                {"items", devices_to_json(page.items)},
                {"total", page.total},
                {"total_all", page.total_all},
                {"page", page.page},
                {"page_size", page.page_size},
            },
            kStatusOk);
}

void handle_device_options(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const DeviceOptions options = state.device_service->options();
  const std::string body = json_text(nlohmann::json{{"names", options.names}, {"locations", options.locations}});
  const std::string tag = entity_tag(body);
  if (req.get_header_value("If-None-Match") == tag) {
    // The page keeps the lists it has: a hundred thousand names are a
    // megabyte and more to send and to parse again.
    set_json_body(res, "", kStatusNotModified);
  } else {
    set_json_body(res, body, kStatusOk);
  }
  res.set_header("ETag", tag);
}

void handle_get_device(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  send_json(res, device_to_json(state.device_service->get(path_id(req))), kStatusOk);
}

void handle_create_device(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res) {
  Device device = device_from_body(req);
  const AuditContext ctx = request_audit_context(caller.user_name, req);
  send_json(res, device_to_json(state.device_service->create(std::move(device), ctx)), kStatusCreated);
}

void handle_update_device(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res) {
  const int64_t id = path_id(req);
  Device device = device_from_body(req);
  const AuditContext ctx = request_audit_context(caller.user_name, req);
  try {
    send_json(res, device_to_json(state.device_service->update(id, std::move(device), ctx)), kStatusOk);
  } catch (const ConflictError& conflict) {
    send_conflict(res, conflict);
  }
}

void handle_force_update_device(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const User caller = require_admin(state, req);
  const int64_t id = path_id(req);
  Device device = device_from_body(req);
  const AuditContext ctx = request_audit_context(caller.user_name, req);
  send_json(res, device_to_json(state.device_service->force_update(id, std::move(device), ctx)), kStatusOk);
}

void handle_delete_device(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res) {
  const int64_t version = delete_version(req);
  const AuditContext ctx = request_audit_context(caller.user_name, req);
  const int64_t id = path_id(req);
  try {
    state.device_service->remove(id, version, ctx);
  } catch (const ConflictError& conflict) {
    send_conflict(res, conflict);
    return;
  }
  send_json(res, nlohmann::json{{"ok", true}}, kStatusOk);
}

void handle_dedupe_devices(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const User caller = require_admin(state, req);
  if (JsonBody::parse(req.body).text("confirm") != kDedupeConfirmWord) {
    throw AppError(err::kBadRequest, R"(合并重复需要确认：请求体带 {"confirm":"MERGE_DUPLICATES"})");
  }
  const DedupeReport report = state.device_service->dedupe(request_audit_context(caller.user_name, req));
  send_json(res, nlohmann::json{{"removed", report.removed}, {"remaining", report.remaining}}, kStatusOk);
}

}  // namespace norvane
