// SHA-256: published vectors, the padding boundaries, agreement with OpenSSL
// on random inputs, and files.
#include "core/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::TempDir;
using testing::write_file;

// The reference digest comes from OpenSSL's one-shot EVP_Digest, which sets len to 32 for SHA-256.
// It is hex-encoded in lowercase, high nibble first, to match sha256_hex's form.
std::string openssl_sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xF]);
  }
  return out;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  // Only the low 8 bits of each 64-bit draw are kept, and the seed is fixed, so every run hashes
  // the same bytes.
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // FIPS 180-4 example of two blocks (56 bytes).
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The empty input checks padding alone, and the million-byte input runs through many blocks.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.size() << " bytes";
}

TEST(Sha256Test, MatchesOpenSslAcrossBlockBoundaries) {
  std::mt19937_64 rng(20240506);
  // Every length around the padding limits of the first three blocks, then
  // larger random lengths.
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string in = random_bytes(rng, n);
    // ASSERT stops at the first mismatch, so a padding bug reports one length instead of hundreds.
    ASSERT_EQ(sha256_hex(in), openssl_sha256_hex(in)) << n << " bytes";
  }
  for (int i = 0; i < 50; ++i) {
    // The length takes one draw first; lengths run from 0 to 99999 bytes.
    const std::string in = random_bytes(rng, rng() % 100000);
    ASSERT_EQ(sha256_hex(in), openssl_sha256_hex(in)) << in.size() << " bytes";
  }
}

TEST(Sha256FileTest, DigestsWholeFileAcrossReadChunks) {
  TempDir dir;
  std::mt19937_64 rng(7);
  // Larger than one read chunk and not a multiple of the block size.
  const std::string content = random_bytes(rng, 3 * 65536 + 77);
  write_file(dir / "pkg.exe", content);
  write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file_hex(dir / "pkg.exe"), openssl_sha256_hex(content));
  // An empty file must digest exactly like the empty string, so reading nothing still finalizes
  // padding.
  EXPECT_EQ(sha256_file_hex(dir / "empty"), sha256_hex(""));
}

TEST(Sha256FileTest, UnreadableFileIsIoError) {
  TempDir dir;
  // A missing file and a directory must both fail with io_error and a message naming the path.
  for (const auto& path : {dir / "missing.ttf", dir.path()}) {
    try {
      sha256_file_hex(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "io_error");
      EXPECT_EQ(std::string(e.what()), "无法读取文件: " + platform::utf8_from_path(path));
    }
  }
}

}  // namespace
}  // namespace norvane
