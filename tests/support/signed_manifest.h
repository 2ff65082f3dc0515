// Signed update manifests for tests: the payload is built the way the
// program rebuilds it (the JSON library's compact dump without
// "signature"), signed with a test key by OpenSSL and added as standard
// base64. Header-only; needs OpenSSL::Crypto.
#ifndef NORVANE_TESTS_SUPPORT_SIGNED_MANIFEST_H_
#define NORVANE_TESTS_SUPPORT_SIGNED_MANIFEST_H_

#include <openssl/evp.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/signing_key.h"

namespace norvane::testing {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The manifest with a valid "signature" added.
inline nlohmann::json sign_manifest(nlohmann::json manifest, const SigningKey& key) {
  manifest.erase("signature");
  const std::string signature = base64(key.sign(manifest.dump()));
  manifest["signature"] = signature;
  return manifest;
}

// A version 2 manifest offering `version` for this platform with one setup
// package.
inline nlohmann::json linux_manifest(const std::string& version, const std::string& url, const std::string& sha256,
                                     int64_t size) {
  return {{"manifest_version", 2},
          {"platforms",
           {{"linux",
             {{"version", version},
              {"build", 7},
              {"artifacts", {{"setup", {{"url", url}, {"size", size}, {"sha256", sha256}}}}}}}}}};
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_SIGNED_MANIFEST_H_
