// Reading and verifying the signed update manifest.
#include "update/manifest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "update/ed25519.h"

namespace norvane {

namespace {

using Json = nlohmann::json;

// The message texts below are the errors that verify_manifest_signature and read_update_manifest
// hand back; the header lists the same texts in the order they are checked, so a change here must
// be made there too.
constexpr char kMissingSignature[] = "更新清单缺少 signature 签名字段";
constexpr char kBadBase64[] = "更新清单的 signature 签名不是有效的 base64（需 64 字节）";
constexpr char kBadKey[] = "内置公钥不是 64 位十六进制（客户端构建错误）";
constexpr char kNotObject[] = "更新清单不是合法的 JSON 对象";
constexpr char kBadSignature[] = "更新清单签名验证失败（公钥不匹配或清单被改动）";
constexpr char kNotV2[] = "更新清单不是 v2 格式（manifest_version 必须为 2）";
constexpr char kNoPlatforms[] = "更新清单缺少 platforms";
constexpr char kNoVersion[] = "更新清单缺少本平台 version";

// Compared as an exact integer: a "manifest_version" of "2" as a string or 2.5 is refused with
// kNotV2.
constexpr int kManifestVersion = 2;
constexpr std::size_t kHex64Length = 64;
// 64 bytes fill 21 groups of three plus one byte, so the last group of four characters is two data
// characters and "==", and exactly two "=" are required.
constexpr std::size_t kBase64Padding = 2;
constexpr int kBase64BitsPerChar = 6;
// Artifacts are looked up, and kept, in this order; any other key under "artifacts" is ignored.
constexpr const char* kArtifactKinds[] = {"setup", "portable", "dmg"};

// Lets every caller pass a null error pointer when it only wants the result.
void set_error(std::string* error, const char* text) {
  if (error) *error = text;
}

// With exceptions off, bad JSON comes back as a discarded value, which is not an object, so
// callers test is_object() instead of catching.
Json parse_quietly(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

// Standard alphabet only: the URL-safe "-" and "_", like any other character, give -1 and refuse
// the signature.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 of exactly 64 bytes with its two "=" (blanks and line
// ends anywhere are skipped; the unused low bits of the last character are
// ignored).
bool decode_signature(const std::string& text, std::array<unsigned char, kEd25519SignatureSize>& out) {
  std::size_t produced = 0;
  std::size_t padding = 0;
  uint32_t bits = 0;
  int pending = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') {
      // A third "=" refuses the text.
      if (++padding > kBase64Padding) return false;
      continue;
    }
    // A data character after any "=" refuses the text, so padding can only come at the end.
    if (padding > 0) return false;
    const int value = base64_value(c);
    if (value < 0) return false;
    // After each byte is emitted, bits is masked down to its pending bits, so it never holds more
    // than 14 bits and cannot overflow.
    bits = (bits << kBase64BitsPerChar) | static_cast<uint32_t>(value);
    pending += kBase64BitsPerChar;
    if (pending >= 8) {
      // Refused before a 65th byte would be written past the end of out.
      if (produced == out.size()) return false;
      pending -= 8;
      out[produced++] = static_cast<unsigned char>(bits >> pending);
      // Example: after 85 data characters 510 bits give 63 bytes with 6 pending; the 86th makes
      // 12, emits byte 64 and leaves 4 bits that are never checked.
      bits &= (1u << pending) - 1;
    }
  }
  // Only 86 data characters followed by "==" pass: fewer bytes or missing padding fail here.
  return produced == out.size() && padding == kBase64Padding;
}

bool decode_key(std::string_view hex, std::array<unsigned char, kEd25519PublicKeySize>& out) {
  // The length is checked first, so the copy below writes exactly out.size() bytes; a failed hex
  // conversion (nullopt) refuses the key.
  if (hex.size() != 2 * out.size()) return false;
  const std::optional<std::string> bytes = hex_to_bytes(hex);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// A JSON integer that is positive and fits in int64_t; 0 otherwise.
int64_t positive_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    // An unsigned value above the int64_t maximum, such as 2^63, becomes 0 instead of wrapping to
    // a negative number.
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
  }
  // Negative integers become 0 through max; floats, strings and other types fall through to 0.
  if (value.is_number_integer()) return std::max<int64_t>(value.get<int64_t>(), 0);
  return 0;
}

std::vector<UpdateArtifact> read_artifacts(const Json& entry) {
  std::vector<UpdateArtifact> kept;
  const auto artifacts = entry.find("artifacts");
  // A missing or non-object "artifacts" gives an empty list; the manifest is still read as ok.
  if (artifacts == entry.end() || !artifacts->is_object()) return kept;
  for (const char* kind : kArtifactKinds) {
    const auto item = artifacts->find(kind);
    if (item == artifacts->end() || !item->is_object()) continue;
    const auto url = item->find("url"), size = item->find("size"), sha256 = item->find("sha256");
    // A float size, a missing url or a non-string sha256 drops only this artifact.
    if (url == item->end() || !url->is_string() || size == item->end() || !size->is_number_integer() ||
        sha256 == item->end() || !sha256->is_string()) {
      continue;
    }
    UpdateArtifact a;
    a.kind = kind;
    a.url = url->get<std::string>();
    const auto slash = a.url.rfind('/');
    // Example: "a/b/pkg.run" gives "pkg.run"; a url ending in "/" gives an empty name, which the
    // check below drops.
    a.file_name = slash == std::string::npos ? a.url : a.url.substr(slash + 1);
    a.sha256 = sha256->get<std::string>();
    a.size = positive_int64(*size);
    // An artifact is kept only with a non-empty file name, a positive size and a 64-digit hex
    // digest, whose letter case is left as it is.
    if (!a.file_name.empty() && a.size > 0 && is_hex64(a.sha256)) kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace

bool is_hex64(std::string_view text) {
  if (text.size() != kHex64Length) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::optional<std::string> manifest_signature(std::string_view text) {
  // A text that is not JSON, or is valid JSON but not an object, gives nullopt.
  const Json doc = parse_quietly(text);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("signature");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool manifest_signed_payload(std::string_view text, std::string* payload, std::string* error) {
  Json doc = parse_quietly(text);
  if (!doc.is_object()) {
    set_error(error, kNotObject);
    return false;
  }
  const auto it = doc.find("signature");
  if (it == doc.end() || !it->is_string()) {
    set_error(error, kMissingSignature);
    return false;
  }
  // The signature is removed before the dump so that the payload is exactly what was signed; the
  // dump's defaults (no indent, keys held in byte order, non-ASCII left unescaped) give the
  // canonical form.
  doc.erase(it);
  // The parser refuses ill-formed UTF-8, so the strict dump cannot fail.
  *payload = doc.dump();
  return true;
}

// The checks run in this order: signature present, base64, key, then payload, so a bad key is only
// reported for a manifest that has a well-formed signature.
bool verify_manifest_signature(std::string_view text, std::string_view public_key_hex, std::string* error) {
  const auto signature = manifest_signature(text);
  if (!signature) {
    set_error(error, kMissingSignature);
    return false;
  }
  std::array<unsigned char, kEd25519SignatureSize> sig{};
  if (!decode_signature(*signature, sig)) {
    set_error(error, kBadBase64);
    return false;
  }
  std::array<unsigned char, kEd25519PublicKeySize> key{};
  if (!decode_key(public_key_hex, key)) {
    set_error(error, kBadKey);
    return false;
  }
  std::string payload;
  if (!manifest_signed_payload(text, &payload, error)) return false;

  // The signature goes first and the payload after it, as one buffer for ed25519_verify_signed;
  // buffer and length receive its output, and buffer is as long as the whole input.
  std::vector<unsigned char> signed_message(sig.size() + payload.size());
  std::memcpy(signed_message.data(), sig.data(), sig.size());
  std::memcpy(signed_message.data() + sig.size(), payload.data(), payload.size());
  std::vector<unsigned char> buffer(signed_message.size());
  uint64_t length = 0;
  // Any non-zero result counts as a failed verification.
  if (ed25519_verify_signed(buffer.data(), &length, signed_message.data(), signed_message.size(), key.data()) != 0) {
    set_error(error, kBadSignature);
    return false;
  }
  return true;
}

UpdateManifest read_update_manifest(std::string_view text, std::string_view public_key_hex) {
  UpdateManifest m;
  // The size is refused before any parse, so an oversized text costs nothing to reject.
  if (text.size() > kMaxManifestBytes) {
    m.error = kManifestTooLarge;
    return m;
  }
  // Nothing of the content is read until the signature has verified; the failure message is
  // already in m.error.
  if (!verify_manifest_signature(text, public_key_hex, &m.error)) return m;

  // The text is parsed once more here; the signature check already showed it is an object.
  const Json doc = parse_quietly(text);
  const auto version = doc.find("manifest_version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kManifestVersion) {
    m.error = kNotV2;
    return m;
  }
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    m.error = kNoPlatforms;
    return m;
  }
  // Only this build's own platform entry is read; the other entries were covered by the signature
  // and are otherwise ignored.
  const auto entry = platforms->find(kManifestPlatform);
  if (entry == platforms->end() || !entry->is_object()) {
    m.error = std::string("更新清单缺少本平台（") + kManifestPlatform + "）条目";
    return m;
  }
  const auto offered = entry->find("version");
  // An empty version string is refused just like a missing one.
  if (offered == entry->end() || !offered->is_string() || offered->get<std::string>().empty()) {
    m.error = kNoVersion;
    return m;
  }
  m.version = offered->get<std::string>();
  const auto build = entry->find("build");
  // A missing build stays 0; a non-positive or non-integer one becomes 0 through positive_int64.
  if (build != entry->end()) m.build = positive_int64(*build);
  // The artifact list may end up empty and the manifest still counts as ok.
  m.artifacts = read_artifacts(*entry);
  m.ok = true;
  return m;
}

}  // namespace norvane
