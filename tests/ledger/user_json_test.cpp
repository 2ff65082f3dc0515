// The account record and its JSON form.
#include "ledger/user_json.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// A default User is an unlocked plain user with role "user", not flagged, no failures, and all
// text fields empty.
TEST(UserRecordTest, DefaultsAreAnUnlockedPlainUser) {
  User u;
  EXPECT_EQ(u.user_name, "");
  EXPECT_EQ(u.password_hash, "");
  EXPECT_EQ(u.display_name, "");
  EXPECT_EQ(u.role, "user");
  EXPECT_FALSE(u.must_change_password);
  EXPECT_EQ(u.failed_count, 0);
  EXPECT_EQ(u.locked_until, "");
  EXPECT_EQ(u.created_at, "");
  EXPECT_EQ(u.updated_at, "");
}

// dump() writes object keys in sorted order, so the expected text is fixed. password_hash and
// failed_count are set but absent from the output, and locked_until is present as "".
TEST(UserJsonTest, SevenMembersInKeyOrderWithoutSecrets) {
  User u;
  u.user_name = "青岚物业";
  u.password_hash = "$argon2id$secret";
  u.display_name = "前台";
  u.role = "user";
  u.must_change_password = true;
  u.failed_count = 3;
  u.created_at = "2024-05-06 07:08:09";
  u.updated_at = "2024-05-07 07:08:09";
  EXPECT_EQ(user_to_json(u).dump(),
            R"({"created_at":"2024-05-06 07:08:09","display_name":"前台","locked_until":"",)"
            R"("must_change_password":true,"role":"user","updated_at":"2024-05-07 07:08:09",)"
            R"("user_name":"青岚物业"})");
}

// The flag stays a JSON boolean, and locked_until stays a string in both the locked and the
// unlocked form, never null or missing.
TEST(UserJsonTest, TypesOfFlagAndLock) {
  User u;
  u.user_name = "root";
  u.role = "admin";
  u.locked_until = "2024-05-06 07:23:09";
  const nlohmann::json j = user_to_json(u);
  EXPECT_TRUE(j["must_change_password"].is_boolean());
  EXPECT_EQ(j["must_change_password"], false);
  EXPECT_EQ(j["locked_until"], "2024-05-06 07:23:09");
  EXPECT_FALSE(j.contains("password_hash"));
  EXPECT_FALSE(j.contains("failed_count"));

  u.locked_until.clear();
  const nlohmann::json unlocked = user_to_json(u);
  ASSERT_TRUE(unlocked.contains("locked_until"));
  EXPECT_TRUE(unlocked["locked_until"].is_string());
  EXPECT_EQ(unlocked["locked_until"], "");
}

}  // namespace
}  // namespace norvane
