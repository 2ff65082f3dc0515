// Argon2id password hashes, salts and generated passwords.
#include "ledger/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/password_slots.h"
#include "tests/support/shared_places_wait.h"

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

// Our encoded form must be the library's own, both ways: hashes stored by
// earlier versions (made by the library's encoder) keep verifying, and ours
// verify with the library's reader. Other parameters than ours are read from
// the text.
TEST(HashPasswordTest, EncodedFormIsTheLibrarysBothWays) {
  const std::string ours = hash_password("correct horse");
  EXPECT_EQ(argon2id_verify(ours.c_str(), "correct horse", 13), ARGON2_OK);
  EXPECT_NE(argon2id_verify(ours.c_str(), "correct horsf", 13), ARGON2_OK);

  struct Case {
    uint32_t t, m_kib, lanes, salt_bytes, hash_bytes;
  } cases[] = {{3, 65536, 1, 16, 32}, {1, 4096, 2, 8, 16}, {2, 1024, 1, 17, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m_kib) + " KiB, salt " + std::to_string(c.salt_bytes));
    const std::string salt(c.salt_bytes, 's');
    std::string encoded(argon2_encodedlen(c.t, c.m_kib, c.lanes, c.salt_bytes, c.hash_bytes, Argon2_id) + 1, '\0');
    ASSERT_EQ(argon2id_hash_encoded(c.t, c.m_kib, c.lanes, "battery", 7, salt.data(), salt.size(), c.hash_bytes,
                                    encoded.data(), encoded.size()),
              ARGON2_OK);
    encoded.resize(encoded.find('\0'));
    EXPECT_TRUE(verify_password(encoded, "battery")) << encoded;
    EXPECT_FALSE(verify_password(encoded, "batterz")) << encoded;
    std::string tampered = encoded;
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_password(tampered, "battery")) << tampered;
  }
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

// A verification of `hash` for `client` in a thread of its own.
std::future<bool> verify_as(std::string client, const std::string& hash) {
  return std::async(std::launch::async, [client = std::move(client), &hash] {
    const PasswordClient as(client);
    return verify_password(hash, "correct horse");
  });
}

// The requests that wait for a computation hold at most kMaxWaitingHashes
// bodies of the largest size the server reads for them, 4 MiB, and not a
// byte more: with every slot taken and all but one waiting place filled
// with such bodies, one more of them waits, one of a byte more is refused.
TEST(PasswordSlotTest, TheWaitingBodiesAreBoundedAt4MiB) {
  // The largest body of a sign-in, a password change or an account creation.
  constexpr std::uint64_t kLargestBody = 64 * 1024;
  constexpr std::uint64_t kWaitingBodies = 4 * 1024 * 1024;
  ASSERT_EQ(kWaitingBodies / kLargestBody, kMaxWaitingHashes);
  struct Case {
    const char* name;
    std::uint64_t bytes;
    PlaceAnswer answer;
  } cases[] = {
      {"the last of the largest bodies", kLargestBody, PlaceAnswer::kWaiting},
      {"a body of one byte more", kLargestBody + 1, PlaceAnswer::kRefused},
  };
  SharedPlaces& places = password_places();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever fails, the places are left empty for the tests after it.
    std::vector<SharedPlaces::Ticket> waiting;
    std::vector<std::string> running;
    struct LeaveEmpty {
      SharedPlaces& places;
      std::vector<SharedPlaces::Ticket>& waiting;
      std::vector<std::string>& running;
      ~LeaveEmpty() {
        for (SharedPlaces::Ticket ticket : waiting) places.withdraw(ticket);
        for (const std::string& holder : running) places.release(holder);
      }
    } leave_empty{places, waiting, running};
    SharedPlaces::Ticket ticket = 0;
    for (std::size_t i = 0; i < kMaxConcurrentHashes; ++i) {
      running.push_back("signing in " + std::to_string(i));
      ASSERT_EQ(places.enter({running.back()}, nullptr, ticket), PlaceAnswer::kStarted);
    }
    for (std::size_t i = 0; i + 1 < kMaxWaitingHashes; ++i) {
      ASSERT_EQ(places.enter({"PC " + std::to_string(i), 1, PlaceTurn::kInLine, kLargestBody}, [](bool) {}, ticket),
                PlaceAnswer::kWaiting)
          << i;
      waiting.push_back(ticket);
    }
    EXPECT_EQ(places.enter({"last PC", 1, PlaceTurn::kInLine, c.bytes}, [](bool) {}, ticket), c.answer);
    waiting.push_back(ticket);
    EXPECT_LE(places.waiting_bytes(), kWaitingBodies);
  }
  EXPECT_EQ(places.running(), 0u);
  EXPECT_EQ(places.waiting(), 0u);
}

// With every computation slot taken, callers queue up to the limit; the
// next is refused at once with "busy" (before any computation), hashes and
// verifications alike, and the queued ones run once slots come free.
TEST(PasswordSlotTest, BeyondTheQueueACallerIsRefusedAtOnce) {
  const std::string hash = hash_password("correct horse");
  std::vector<std::optional<PasswordSlot>> held(kMaxConcurrentHashes);
  for (std::size_t i = 0; i < held.size(); ++i) held[i].emplace("holder " + std::to_string(i));
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, 0));

  // A few callers wait in threads; one-off requests that hold none fill the
  // rest of the queue, so that no caller's wait runs out while it fills.
  constexpr std::size_t kWaitingCallers = 2;
  std::vector<std::future<bool>> queued;
  for (std::size_t i = 0; i < kWaitingCallers; ++i) {
    queued.push_back(verify_as("waiter " + std::to_string(i), hash));
    ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, i + 1));
  }
  testing::fill_waiting(password_places(), kMaxWaitingHashes - kWaitingCallers, "one-off waiter ");
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));
  testing::expect_app_error([&] { verify_password(hash, "correct horse"); }, "busy", kPasswordBusyMessage);
  testing::expect_app_error([&] { hash_password("correct horse"); }, "busy", kPasswordBusyMessage);
  // A refused caller leaves the counts as they were.
  EXPECT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));

  for (auto& slot : held) slot.reset();
  for (auto& answer : queued) EXPECT_TRUE(answer.get());
  EXPECT_TRUE(testing::password_slots_reach(0, 0));
  EXPECT_TRUE(verify_password(hash, "correct horse"));
}

// The checks are shared between the clients the threads name: a client
// alone runs on both slots; with the queue full, a client that holds none
// takes the waiting place of the client holding the most, whose latest
// caller is refused "busy"; a slot the client frees goes to another
// client's waiting check, not its own, and the others' checks all complete.
TEST(PasswordSlotTest, TheChecksAreSharedBetweenClients) {
  const std::string hash = hash_password("correct horse");
  // Declared before the slots, so that a failed assertion lets the slots go
  // before it waits for the checks.
  std::future<bool> flood_waiting, third, fourth;
  std::optional<PasswordSlot> flood_running, flood_second;
  flood_running.emplace("flooding PC");
  flood_second.emplace("flooding PC");
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, 0));

  third = verify_as("a third PC", hash);
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, 1));
  flood_waiting = verify_as("flooding PC", hash);
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, 2));
  testing::fill_waiting(password_places(), kMaxWaitingHashes - 2, "one-off PC ");
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));
  fourth = verify_as("a fourth PC", hash);
  ASSERT_TRUE(testing::settles(flood_waiting));
  testing::expect_app_error([&] { flood_waiting.get(); }, "busy", kPasswordBusyMessage);
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));

  flood_second.reset();
  ASSERT_TRUE(testing::settles(third));
  EXPECT_TRUE(third.get());
  ASSERT_TRUE(testing::settles(fourth));
  EXPECT_TRUE(fourth.get());
  flood_running.reset();
  EXPECT_TRUE(testing::password_slots_reach(0, 0));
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
