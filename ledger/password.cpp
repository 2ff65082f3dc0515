// Argon2id hashing over libargon2 and passwords from the random device.
#include "ledger/password.h"

#include <argon2.h>

#include <cstdint>
#include <cstring>
#include <semaphore>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr uint32_t kTimeCost = 3;         // passes
constexpr uint32_t kMemoryCostKiB = 65536;  // 64 MiB
constexpr uint32_t kParallelism = 1;      // lanes; the library then starts no threads
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Each computation holds 64 MiB and a core for about a tenth of a second; a
// burst of sign-ins would otherwise take every core and several hundred MiB
// at once, and every other request would wait behind them.
constexpr std::ptrdiff_t kMaxConcurrentHashes = 2;

std::counting_semaphore<kMaxConcurrentHashes>& hash_slots() {
  static std::counting_semaphore<kMaxConcurrentHashes> slots(kMaxConcurrentHashes);
  return slots;
}

// Holds one of the slots for the life of the object.
class HashSlot {
 public:
  HashSlot() { hash_slots().acquire(); }
  ~HashSlot() { hash_slots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

}  // namespace

std::string hash_password(std::string_view password) {
  if (password.empty()) throw AppError("weak_password", "密码不能为空");
  const std::string salt = random_salt(kSaltBytes);
  const std::size_t encoded_len =
      argon2_encodedlen(kTimeCost, kMemoryCostKiB, kParallelism, static_cast<uint32_t>(kSaltBytes),
                        static_cast<uint32_t>(kHashBytes), Argon2_id);
  std::vector<char> encoded(encoded_len + 1, '\0');
  const HashSlot slot;
  const int rc = argon2id_hash_encoded(kTimeCost, kMemoryCostKiB, kParallelism, password.data(), password.size(),
                                       salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw AppError("password_hash", argon2_error_message(rc));
  return std::string(encoded.data());
}

bool verify_password(std::string_view encoded_hash, std::string_view password) {
  if (encoded_hash.empty() || password.empty()) return false;
  // The library reads the encoded text up to its NUL; a copy guarantees one.
  const std::string encoded(encoded_hash);
  const HashSlot slot;
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string random_salt(std::size_t n) {
  std::string salt(n, '\0');
  if (n > 0) platform::random_bytes(salt.data(), n);
  return salt;
}

std::string generate_password(std::size_t length) {
  std::vector<uint32_t> draws(length);
  if (length > 0) platform::random_bytes(draws.data(), draws.size() * sizeof(uint32_t));
  std::string password;
  password.reserve(length);
  for (uint32_t value : draws) password.push_back(kPasswordAlphabet[value % kPasswordAlphabet.size()]);
  return password;
}

}  // namespace norvane
