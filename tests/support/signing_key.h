// Ed25519 key pairs made by OpenSSL for tests: the signatures our own
// verifier and the manifest reader must accept, and the keys that tests pass
// in place of the program's built-in one. Header-only; a test binary that
// includes it links OpenSSL::Crypto.
#ifndef NORVANE_TESTS_SUPPORT_SIGNING_KEY_H_
#define NORVANE_TESTS_SUPPORT_SIGNING_KEY_H_

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvane::testing {

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Names a PEM file holding a private key.
struct PemFile {
  std::filesystem::path path;
};

class SigningKey {
 public:
  // A fresh random key pair.
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key_) <= 0) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  // The key pair of a 32-byte private seed.
  explicit SigningKey(std::string_view seed) {
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                        seed.size());
    if (key_ == nullptr) throw std::runtime_error("bad Ed25519 seed");
  }
  // The private key of a PEM file.
  explicit SigningKey(const PemFile& file) {
    const std::filesystem::path& pem = file.path;
    FILE* in = std::fopen(pem.c_str(), "r");
    if (in == nullptr) throw std::runtime_error("cannot read " + pem.string());
    key_ = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (key_ == nullptr) throw std::runtime_error("no private key in " + pem.string());
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 32 bytes of the public key.
  std::string public_key() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return std::string(reinterpret_cast<const char*>(raw), len);
  }
  std::string public_hex() const { return to_hex(public_key()); }

  // The 64-byte signature of the message.
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) > 0 &&
                    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) > 0;
    EVP_MD_CTX_free(md);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

  // The private key as a PEM file, for the signing script.
  void write_pem(const std::filesystem::path& file) const {
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    const bool ok = PEM_write_PrivateKey(out, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(out);
    if (!ok) throw std::runtime_error("PEM write failed");
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_SIGNING_KEY_H_
