// Devices to and from JSON, and the audit snapshot text.
#include "ledger/device_json.h"

#include <cstdint>
#include <string_view>

#include "core/text.h"

namespace norvane {

namespace {

// Starts with a comma, so it only follows a member already written; the snapshot always opens with
// the numeric id for this reason. Only the value is escaped; the key goes in as given.
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  out += json_escape(value);
  out += '"';
}

}  // namespace

// Unlike the snapshot, a default nlohmann object keeps its keys in a std::map. The members are
// therefore serialised in alphabetical order, not in the order listed here.
nlohmann::json device_to_json(const Device& device) {
  return nlohmann::json{
      {"id", device.id},
      {"dev_name", device.dev_name},
      {"location", device.location},
      {"control_range", device.control_range},
      {"phone", device.phone},
      {"created_at", device.created_at},
      {"updated_at", device.updated_at},
      {"version", device.version},
      {"updated_by", device.updated_by},
  };
}

// A missing member falls back to an empty string or version 0. Validation then rejects the empty
// text, and require_version rejects the zero version.
Device device_from_json(const nlohmann::json& body) {
  Device d;
  d.dev_name = body.value("dev_name", std::string());
  d.location = body.value("location", std::string());
  d.control_range = body.value("control_range", std::string());
  d.phone = body.value("phone", std::string());
  d.version = body.value("version", int64_t{0});
  return d;
}

// Numbers go in bare through to_string and texts go in quoted. A record with id 7 and version 3
// therefore starts {"id":7,"dev_name":" and later has ,"version":3,.
std::string device_snapshot_json(const Device& device) {
  std::string out = "{\"id\":" + std::to_string(device.id);
  append_text_member(out, "dev_name", device.dev_name);
  append_text_member(out, "location", device.location);
  append_text_member(out, "control_range", device.control_range);
  append_text_member(out, "phone", device.phone);
  append_text_member(out, "updated_at", device.updated_at);
  out += ",\"version\":" + std::to_string(device.version);
  append_text_member(out, "updated_by", device.updated_by);
  out += '}';
  return out;
}

}  // namespace norvane
