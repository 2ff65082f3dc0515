// One fuzz input run through the Ed25519 verifier, shared by the libFuzzer
// target and the test that replays the committed corpus.
//
// The first 32 bytes of the input are the public key (missing bytes count as
// zero), the rest is the signed message. The buffer is exactly as long as
// the signed message, on the heap, so that AddressSanitizer sees any access
// beyond it. Whatever the input, the verifier must keep its contract: on
// acceptance the length is n - 64 and the buffer starts with the message; on
// rejection the length is all ones, and an input shorter than 64 bytes leaves
// the buffer untouched.
#ifndef NORVANE_TESTS_FUZZ_ED25519_FUZZ_INPUT_H_
#define NORVANE_TESTS_FUZZ_ED25519_FUZZ_INPUT_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "update/ed25519.h"

namespace norvane::fuzzing {

inline constexpr unsigned char kUntouched = 0xA5;

// "" when the verifier kept its contract for the input, else what went wrong.
inline std::string check_ed25519_input(std::string_view input) {
  unsigned char key[kEd25519PublicKeySize] = {};
  const std::size_t key_bytes = input.size() < sizeof key ? input.size() : sizeof key;
  std::memcpy(key, input.data(), key_bytes);
  const std::string_view signed_message = input.substr(key_bytes);
  const std::uint64_t n = signed_message.size();

  auto buffer = std::make_unique<unsigned char[]>(n == 0 ? 1 : n);
  std::memset(buffer.get(), kUntouched, n);
  std::uint64_t length = 0;
  const int result = ed25519_verify_signed(buffer.get(), &length,
                                           reinterpret_cast<const unsigned char*>(signed_message.data()), n, key);
  if (result == 0) {
    if (n < kEd25519SignatureSize || length != n - kEd25519SignatureSize) return "accepted with a wrong length";
    if (std::memcmp(buffer.get(), signed_message.data() + kEd25519SignatureSize, length) != 0) {
      return "accepted without the message in the buffer";
    }
    return {};
  }
  if (result != -1) return "result neither 0 nor -1";
  if (length != ~std::uint64_t{0}) return "rejected without the length set to all ones";
  if (n < kEd25519SignatureSize) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (buffer[i] != kUntouched) return "short input touched the buffer";
    }
  }
  return {};
}

}  // namespace norvane::fuzzing

#endif  // NORVANE_TESTS_FUZZ_ED25519_FUZZ_INPUT_H_
