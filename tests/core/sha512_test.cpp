// SHA-512: the FIPS 180-4 examples, the padding boundaries and agreement with
// OpenSSL on random inputs.
#include "core/sha512.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <string_view>

namespace norvane {
namespace {

// Encodes in lowercase, high nibble first. Both digest helpers use it, so their strings compare
// directly.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string our_sha512_hex(std::string_view in) {
  unsigned char md[kSha512DigestSize];
  // The string's characters are read as unsigned bytes in place, and the digest fills exactly
  // kSha512DigestSize bytes of md.
  sha512_digest(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return hex(md, sizeof md);
}

std::string openssl_sha512_hex(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP reports the digest length, 64 for SHA-512, so only that part of the larger buffer is
  // encoded.
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha512(), nullptr);
  return hex(md, len);
}

TEST(Sha512Test, KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81"
       "a538327af927da3e"},
      // FIPS 180-4 examples: one block, and two blocks (112 bytes).
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrs"
       "tu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
       "5e96e55b874be909"},
      {std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
       "4eadb217ad8cc09b"},
  };
  // The empty string tests padding alone, and the million 'a' input runs through many 128-byte
  // blocks.
  for (const auto& c : cases) EXPECT_EQ(our_sha512_hex(c.in), c.hex) << c.in.size() << " bytes";
}

TEST(Sha512Test, MatchesOpenSslAcrossBlockBoundaries) {
  std::mt19937_64 rng(512);
  auto random_text = [&](std::size_t n) {
    std::string s(n, '\0');
    // As in the SHA-256 test, each byte is the low 8 bits of one draw, and the fixed seed makes
    // runs repeatable.
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Every length through three blocks (the padding spills into a second
  // block from 112 bytes on), then larger random lengths.
  for (std::size_t n = 0; n <= 400; ++n) {
    const std::string in = random_text(n);
    // ASSERT ends the loop at the first disagreement, so only the first failing length is
    // reported.
    ASSERT_EQ(our_sha512_hex(in), openssl_sha512_hex(in)) << n << " bytes";
  }
  for (int i = 0; i < 50; ++i) {
    // Lengths are drawn below 100000 bytes, so most inputs span hundreds of blocks.
    const std::string in = random_text(rng() % 100000);
    ASSERT_EQ(our_sha512_hex(in), openssl_sha512_hex(in)) << in.size() << " bytes";
  }
}

}  // namespace
}  // namespace norvane
