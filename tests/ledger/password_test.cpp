// Argon2id password hashes, salts and generated passwords.
#include "ledger/password.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "core/error.h"

namespace norvane {
namespace {

constexpr std::string_view kEncodedPrefix = "$argon2id$v=19$m=65536,t=3,p=1$";
constexpr std::size_t kEncodedLength = 97;

TEST(HashPasswordTest, EncodedFormFreshSaltAndVerification) {
  const std::string a = hash_password("correct horse");
  const std::string b = hash_password("correct horse");
  const std::string other = hash_password("battery staple");
  for (const std::string& h : {a, b, other}) {
    EXPECT_EQ(h.substr(0, kEncodedPrefix.size()), kEncodedPrefix) << h;
    EXPECT_EQ(h.size(), kEncodedLength) << h;
  }
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password(a, "correct horse"));
  EXPECT_TRUE(verify_password(b, "correct horse"));
  EXPECT_FALSE(verify_password(a, "correct horsf"));
  EXPECT_FALSE(verify_password(a, "correct hors"));
  EXPECT_FALSE(verify_password(other, "correct horse"));
  EXPECT_TRUE(verify_password(other, "battery staple"));
}

TEST(HashPasswordTest, RefusesEmptyPassword) {
  try {
    hash_password("");
    FAIL() << "no exception";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "weak_password");
    EXPECT_STREQ(e.what(), "密码不能为空");
  }
}

TEST(VerifyPasswordTest, BadInputIsFalseNeverAnError) {
  const std::string_view fake =
      "$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG";
  struct Case {
    std::string_view hash;
    std::string_view password;
  } cases[] = {
      {"", "password"},
      {fake, ""},
      {"not an argon2 hash", "password"},
      {"$argon2i$v=19$m=65536,t=3,p=1$$", "password"},
      {fake.substr(0, 40), "password"},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_password(c.hash, c.password)) << c.hash;
}

TEST(GeneratePasswordTest, DrawsOnlyFromAlphabetAndCoversIt) {
  EXPECT_EQ(kPasswordAlphabet.size(), 56u);
  for (char confusable : std::string_view("01IOlo")) {
    EXPECT_EQ(kPasswordAlphabet.find(confusable), std::string_view::npos) << confusable;
  }
  EXPECT_EQ(generate_password(0), "");

  const std::string p = generate_password(12);
  EXPECT_EQ(p.size(), 12u);
  EXPECT_NE(p, generate_password(12));

  // Thousands of characters reach every letter of the alphabet and nothing else.
  const std::string many = generate_password(56 * 200);
  std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(seen, std::set<char>(kPasswordAlphabet.begin(), kPasswordAlphabet.end()));
}

TEST(RandomSaltTest, GivesNBytesOfEveryValue) {
  EXPECT_EQ(random_salt(16).size(), 16u);
  EXPECT_EQ(random_salt(0), "");
  EXPECT_NE(random_salt(16), random_salt(16));
  const std::string bytes = random_salt(1 << 16);
  std::array<bool, 256> seen{};
  for (char c : bytes) seen[static_cast<unsigned char>(c)] = true;
  for (int v = 0; v < 256; ++v) EXPECT_TRUE(seen[v]) << v;
}

}  // namespace
}  // namespace norvane
