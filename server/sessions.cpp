// Session tokens.
#include "server/sessions.h"

#include "platform/platform.h"

namespace norvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kLowNibble = 0x0F;

}  // namespace

std::string random_hex_token() {
  std::string token;
  token.reserve(kTokenLength);
  for (std::size_t i = 0; i < kTokenLength; ++i) {
    unsigned char draw = 0;
    platform::random_bytes(&draw, sizeof draw);
    token.push_back(kHexDigits[draw & kLowNibble]);
  }
  return token;
}

}  // namespace norvane
