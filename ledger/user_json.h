// The JSON form of an account, as every answer of the web service carries it.
//
// Contract: an object of exactly seven members, "user_name", "display_name",
// "role", "must_change_password" (a boolean), "locked_until" ("" when not
// locked, never null), "created_at" and "updated_at". The password hash and
// the failure count never appear.
#ifndef NORVANE_LEDGER_USER_JSON_H_
#define NORVANE_LEDGER_USER_JSON_H_

#include <nlohmann/json.hpp>

#include "ledger/user.h"

namespace norvane {

nlohmann::json user_to_json(const User& user);

}  // namespace norvane

#endif  // NORVANE_LEDGER_USER_JSON_H_
