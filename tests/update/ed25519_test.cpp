// Ed25519 verification: the RFC 8032 vectors and their bit flips, the
// acceptance rules that differ from a strict verifier (S not reduced,
// non-canonical and small-order keys), the buffer contract, and thousands of
// OpenSSL signatures that must verify.
#include "update/ed25519.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fuzz/ed25519_fuzz_input.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::from_hex;
using testing::SigningKey;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr unsigned char kFill = 0xA5;

struct Outcome {
  int result;
  std::uint64_t length;
  std::string buffer;  // the whole buffer afterwards
};

// Verifies signature + message against the key with a buffer of exactly
// the signed message's length, filled with kFill beforehand.
Outcome verify(const std::string& signature, const std::string& message, const std::string& key) {
  const std::string sm = signature + message;
  std::string buffer(sm.size(), static_cast<char>(kFill));
  Outcome o{0, 0, {}};
  o.result = ed25519_verify_signed(reinterpret_cast<unsigned char*>(buffer.data()), &o.length,
                                   reinterpret_cast<const unsigned char*>(sm.data()), sm.size(),
                                   reinterpret_cast<const unsigned char*>(key.data()));
  o.buffer = buffer;
  return o;
}

bool verifies(const std::string& signature, const std::string& message, const std::string& key) {
  return verify(signature, message, key).result == 0;
}

std::string flip_bit(std::string s, std::size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

struct Vector {
  const char* name;
  const char* secret;
  const char* key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kRfcVectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519Test, RfcVectorsVerifyAndEveryBitFlipFails) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    const std::string key = from_hex(v.key), message = from_hex(v.message), sig = from_hex(v.signature);
    // OpenSSL derives the same key and signature from the secret.
    SigningKey openssl(from_hex(v.secret));
    ASSERT_EQ(openssl.public_key(), key);
    ASSERT_EQ(openssl.sign(message), sig);

    const Outcome ok = verify(sig, message, key);
    ASSERT_EQ(ok.result, 0);
    EXPECT_EQ(ok.length, message.size());
    EXPECT_EQ(ok.buffer.substr(0, message.size()), message);

    // One bit in every byte of R (bytes 0-31), of S (32-63) and of the key,
    // its place in the byte moving along, so that every bit position of a
    // byte and both ends (the sign bit of R and the key, the top of S) are
    // covered; every bit of the message.
    for (std::size_t byte = 0; byte < sig.size(); ++byte) {
      const std::size_t bit = 8 * byte + (byte % 8);
      EXPECT_FALSE(verifies(flip_bit(sig, bit), message, key)) << "signature bit " << bit;
    }
    EXPECT_FALSE(verifies(flip_bit(sig, 255), message, key)) << "sign bit of R";
    EXPECT_FALSE(verifies(flip_bit(sig, 511), message, key)) << "top bit of S";
    for (std::size_t byte = 0; byte < key.size(); ++byte) {
      const std::size_t bit = 8 * byte + (byte % 8);
      EXPECT_FALSE(verifies(sig, message, flip_bit(key, bit))) << "key bit " << bit;
    }
    EXPECT_FALSE(verifies(sig, message, flip_bit(key, 255))) << "sign bit of the key";
    for (std::size_t bit = 0; bit < 8 * message.size(); ++bit) {
      EXPECT_FALSE(verifies(sig, flip_bit(message, bit), key)) << "message bit " << bit;
    }
    EXPECT_FALSE(verifies(sig, message + "x", key));
  }
}

TEST(Ed25519Test, RejectionSetsLengthAndZeroesOnlyAfterTheHash) {
  const std::string key = from_hex(kRfcVectors[2].key), sig = from_hex(kRfcVectors[2].signature);

  // 63 bytes: refused before anything, the buffer untouched.
  const Outcome short_input = verify(sig.substr(0, 63), "", key);
  EXPECT_EQ(short_input.result, -1);
  EXPECT_EQ(short_input.length, kAllOnes);
  EXPECT_EQ(short_input.buffer, std::string(63, static_cast<char>(kFill)));

  // A wrong message: the message part of the buffer is zeroed.
  const Outcome wrong = verify(sig, "af83", key);
  EXPECT_EQ(wrong.result, -1);
  EXPECT_EQ(wrong.length, kAllOnes);
  EXPECT_EQ(wrong.buffer.substr(0, 4), std::string(4, '\0'));

  // A key with no square root for x (y = 2) is refused early.
  std::string no_point(32, '\0');
  no_point[0] = 2;
  const Outcome undecodable = verify(sig, "af82", no_point);
  EXPECT_EQ(undecodable.result, -1);
  EXPECT_EQ(undecodable.buffer, std::string(68, static_cast<char>(kFill)));
}

// S + L (little-endian, 32 bytes).
std::string add_order(const std::string& s) {
  static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string out(32, '\0');
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(s[i]) + kL[i] + carry;
    out[i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return out;
}

TEST(Ed25519Test, SignatureScalarIsNotRangeChecked) {
  for (const auto& v : kRfcVectors) {
    const std::string sig = from_hex(v.signature);
    const std::string big_s = sig.substr(0, 32) + add_order(sig.substr(32));
    EXPECT_TRUE(verifies(big_s, from_hex(v.message), from_hex(v.key))) << v.name;
  }
}

// Encodings of points whose discrete logarithm is known, so that signatures
// for them can be built by hand.
const std::string kNeutral = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
const std::string kBasePoint = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
const std::string kScalarOne = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
const std::string kScalarZero(32, '\0');

TEST(Ed25519Test, KeyFormsThatAStrictVerifierRefusesAreAccepted) {
  // Every form of the neutral point as a key: [k]A is then neutral for every
  // k, so R = encode([S]B) signs any message.
  const std::string neutral_forms[] = {
      kNeutral,
      from_hex("0100000000000000000000000000000000000000000000000000000000000080"),  // x = 0, sign bit set
      from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = 1 + p
      from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),  // y = 1 + p, sign bit set
  };
  for (const auto& key : neutral_forms) {
    SCOPED_TRACE(testing::to_hex(key));
    EXPECT_TRUE(verifies(kBasePoint + kScalarOne, "any message", key));
    EXPECT_TRUE(verifies(kNeutral + kScalarZero, "", key));
    // R must be the canonical encoding: y = 1 + p as R never verifies.
    EXPECT_FALSE(verifies(neutral_forms[2] + kScalarZero, "", key));
  }

  // A small-order key (y = 0, order 4) is accepted for decoding; with S = 0
  // the check is R = -[k]A, one of four points, so it is not a key that
  // signs everything, but neither is it refused before the hash.
  const Outcome small_order = verify(kNeutral + kScalarZero, "m", std::string(32, '\0'));
  EXPECT_EQ(small_order.buffer[0], '\0');

  // 32 bytes 0xFF: y = 2^255 - 1 is read modulo p (y = 18, on the curve),
  // so the key decodes and the check runs to the end; the canonical form of
  // the same point gives the same result.
  const std::string ff_key(32, '\xff');
  std::string canonical_18(32, '\0');
  canonical_18[0] = 18;
  canonical_18[31] = static_cast<char>(0x80);
  for (const auto& key : {ff_key, canonical_18}) {
    const Outcome o = verify(kBasePoint + kScalarOne, "m", key);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.buffer[0], '\0') << "refused before the hash";
  }
}

// Signs random messages with fresh keys and returns the first failure ("" when
// every signature verified and every tampered one failed).
std::string check_openssl_signatures(int keys, int messages_per_key, std::uint64_t seed) {
  constexpr int kFlipEvery = 10;
  std::mt19937_64 rng(seed);
  for (int k = 0; k < keys; ++k) {
    SigningKey key;
    const std::string pub = key.public_key();
    for (int m = 0; m < messages_per_key; ++m) {
      std::string message(rng() % 300, '\0');
      for (char& c : message) c = static_cast<char>(rng());
      const std::string sig = key.sign(message);
      const std::string where = " key " + testing::to_hex(pub) + " message " + testing::to_hex(message);
      const Outcome o = verify(sig, message, pub);
      if (o.result != 0 || o.length != message.size() || o.buffer.substr(0, message.size()) != message) {
        return "rejected" + where;
      }
      // Now and then a random bit of the signature flipped must fail.
      if (m % kFlipEvery == 0 && verifies(flip_bit(sig, rng() % 512), message, pub)) return "tampered" + where;
    }
  }
  return {};
}

TEST(Ed25519Test, ThousandsOfOpenSslSignaturesVerify) {
  // 2,000 signatures, spread over a few threads to keep the run short.
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 10;
  constexpr int kMessagesPerKey = 50;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] { failures[t] = check_openssl_signatures(kKeysPerThread, kMessagesPerKey, 25519 + t); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

// Replays the committed fuzz corpus (tests/fuzz/corpus/ed25519) through the
// fuzz target's own checks.
TEST(Ed25519CorpusTest, EveryInputKeepsTheContract) {
  const auto dir = testing::source_dir() / "tests" / "fuzz" / "corpus" / "ed25519";
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++inputs;
    EXPECT_EQ(fuzzing::check_ed25519_input(testing::read_file(entry.path())), "") << entry.path();
  }
  EXPECT_GT(inputs, 0u) << "no corpus in " << dir;
}

}  // namespace
}  // namespace norvane
