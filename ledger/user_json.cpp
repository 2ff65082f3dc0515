// The JSON form of an account.
#include "ledger/user_json.h"

namespace norvane {

nlohmann::json user_to_json(const User& user) {
  // Members are named one by one so that a field added to User later cannot
  // leak into answers by accident.
  return nlohmann::json{
      {"user_name", user.user_name},
      {"display_name", user.display_name},
      {"role", user.role},
      {"must_change_password", user.must_change_password},
      {"locked_until", user.locked_until},
      {"created_at", user.created_at},
      {"updated_at", user.updated_at},
  };
}

}  // namespace norvane
