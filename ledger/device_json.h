// The JSON form of a device.
//
// device_to_json gives the nine-member object of every device answer of the
// API. device_from_json reads the editable members of a request body and
// nothing else: id comes from the URL, times and editor from the database.
// It neither trims nor validates; a body that is not an object, or one of the
// read members with another JSON type (null included), raises the JSON
// library's type error.
//
// device_snapshot_json is the compact text the audit log keeps as before_json
// and after_json: eight members in a fixed order (no created_at), no blanks,
// texts escaped with json_escape so non-ASCII bytes pass unchanged. It is
// built by hand, so its key order is exactly as written, never sorted.
#ifndef NORVANE_LEDGER_DEVICE_JSON_H_
#define NORVANE_LEDGER_DEVICE_JSON_H_

#include <string>

#include <nlohmann/json.hpp>

#include "ledger/device.h"

namespace norvane {

nlohmann::json device_to_json(const Device& device);
Device device_from_json(const nlohmann::json& body);
std::string device_snapshot_json(const Device& device);

}  // namespace norvane

#endif  // NORVANE_LEDGER_DEVICE_JSON_H_
