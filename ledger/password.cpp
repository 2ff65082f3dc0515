// Argon2id hashing over libargon2 and passwords from the random device.
#include "ledger/password.h"

#include <argon2.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/shared_places.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr uint32_t kTimeCost = 3;         // passes
constexpr uint32_t kMemoryCostKiB = 65536;  // 64 MiB
constexpr uint32_t kParallelism = 1;      // lanes; the library then starts no threads
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// The client of the calling thread's computations (PasswordClient).
thread_local std::string current_client;

// The library's encoded form, written and read here because its own
// functions allocate the working memory with malloc, in small pages whose
// first touch cost more than the hash itself.
constexpr std::string_view kEncodedPrefix = "$argon2id$v=19$m=65536,t=3,p=1$";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned kBase64Bits = 6;
constexpr unsigned kByteBits = 8;
constexpr unsigned kBase64Mask = 0x3F;

// Base64 without padding.
std::string encode_base64(std::string_view bytes) {
  std::string out;
  uint32_t bits = 0;
  unsigned count = 0;
  for (unsigned char b : bytes) {
    bits = (bits << kByteBits) | b;
    count += kByteBits;
    while (count >= kBase64Bits) {
      count -= kBase64Bits;
      out.push_back(kBase64Alphabet[(bits >> count) & kBase64Mask]);
    }
  }
  if (count > 0) out.push_back(kBase64Alphabet[(bits << (kBase64Bits - count)) & kBase64Mask]);
  return out;
}

// Refuses padding, other characters and leftover bits that are not zero, as
// the library's reader does.
bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  uint32_t bits = 0;
  unsigned count = 0;
  for (char c : text) {
    const std::size_t value = kBase64Alphabet.find(c);
    if (value == std::string_view::npos) return false;
    bits = (bits << kBase64Bits) | static_cast<uint32_t>(value);
    count += kBase64Bits;
    if (count >= kByteBits) {
      count -= kByteBits;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return count < kBase64Bits && (bits & ((1u << count) - 1)) == 0;
}

struct EncodedHash {
  uint32_t memory_kib = 0;
  uint32_t time_cost = 0;
  uint32_t lanes = 0;
  std::string salt;
  std::string hash;
};

// Reads "<name>=<decimal>" followed by `end` from the front of text.
bool take_parameter(std::string_view& text, std::string_view name, char end, uint32_t& value) {
  if (text.substr(0, name.size()) != name || text.size() <= name.size() || text[name.size()] != '=') return false;
  text.remove_prefix(name.size() + 1);
  const char* first = text.data();
  const auto [last, ec] = std::from_chars(first, first + text.size(), value);
  if (ec != std::errc() || last == first || last == first + text.size() || *last != end) return false;
  text.remove_prefix(static_cast<std::size_t>(last - first) + 1);
  return true;
}

// "$argon2id$v=19$m=<kib>,t=<passes>,p=<lanes>$<salt>$<hash>".
bool parse_encoded_hash(std::string_view text, EncodedHash& out) {
  constexpr std::string_view kHead = "$argon2id$v=19$";
  if (text.substr(0, kHead.size()) != kHead) return false;
  text.remove_prefix(kHead.size());
  if (!take_parameter(text, "m", ',', out.memory_kib) || !take_parameter(text, "t", ',', out.time_cost) ||
      !take_parameter(text, "p", '$', out.lanes)) {
    return false;
  }
  const std::size_t dollar = text.find('$');
  if (dollar == std::string_view::npos) return false;
  return decode_base64(text.substr(0, dollar), out.salt) && decode_base64(text.substr(dollar + 1), out.hash) &&
         !out.hash.empty();
}

int reserve_memory(uint8_t** memory, std::size_t bytes) {
  void* block = platform::reserve_working_memory(bytes);
  if (!block) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(block);
  return ARGON2_OK;
}

void release_memory(uint8_t* memory, std::size_t bytes) { platform::release_working_memory(memory, bytes); }

// Argon2id version 19 of the password into out (whose size is the hash
// length), holding a slot while the working memory exists.
int run_argon2id(std::string_view password, std::string_view salt, uint32_t time_cost, uint32_t memory_kib,
                 uint32_t lanes, std::string& out) {
  // The library wants writable buffers; it changes none of these.
  std::string pwd(password);
  std::string salt_bytes(salt);
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = reinterpret_cast<uint8_t*>(salt_bytes.data());
  ctx.saltlen = static_cast<uint32_t>(salt_bytes.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = reserve_memory;
  ctx.free_cbk = release_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  std::optional<PasswordSlot> slot;
  if (!password_places().held_here()) slot.emplace(current_client);
  return argon2id_ctx(&ctx);
}

}  // namespace

SharedPlaces& password_places() {
  static SharedPlaces places(kMaxConcurrentHashes, kMaxWaitingHashes, kMaxHashWait, kMaxWaitingHashBytes,
                             SpareUnits::kLentWhileNoOneWaits);
  return places;
}

PasswordClient::PasswordClient(std::string name) : previous_(std::exchange(current_client, std::move(name))) {}
PasswordClient::~PasswordClient() { current_client = std::move(previous_); }

PasswordSlot::PasswordSlot(const std::string& client) : client_(client) {
  if (!password_places().acquire(client_)) throw AppError(err::kBusy, kPasswordBusyMessage);
}
PasswordSlot::~PasswordSlot() { password_places().release(client_); }

std::size_t password_slots_running() { return password_places().running(); }
std::size_t password_slots_waiting() { return password_places().waiting(); }

std::string hash_password(std::string_view password) {
  if (password.empty()) throw AppError(err::kWeakPassword, "密码不能为空");
  const std::string salt = random_salt(kSaltBytes);
  std::string hash(kHashBytes, '\0');
  const int rc = run_argon2id(password, salt, kTimeCost, kMemoryCostKiB, kParallelism, hash);
  if (rc != ARGON2_OK) throw AppError(err::kPasswordHash, argon2_error_message(rc));
  return std::string(kEncodedPrefix) + encode_base64(salt) + "$" + encode_base64(hash);
}

bool verify_password(std::string_view encoded_hash, std::string_view password) {
  if (encoded_hash.empty() || password.empty()) return false;
  EncodedHash parsed;
  if (!parse_encoded_hash(encoded_hash, parsed)) return false;
  std::string computed(parsed.hash.size(), '\0');
  if (run_argon2id(password, parsed.salt, parsed.time_cost, parsed.memory_kib, parsed.lanes, computed) != ARGON2_OK) {
    return false;
  }
  // Compared in constant time, so the answer's timing does not tell how much
  // of a guess was right.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    difference |= static_cast<unsigned char>(computed[i] ^ parsed.hash[i]);
  }
  return difference == 0;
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
