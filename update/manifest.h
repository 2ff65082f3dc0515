// The signed update manifest: its format (version 2), the exact bytes its
// Ed25519 signature covers, and the reader that verifies before it reads.
//
// A manifest is one JSON object with "manifest_version" 2, "platforms" (of
// which only this system's entry, "linux" or "windows", is read here; the
// other entries are ignored but signed) and "signature", the standard
// base64 of the 64-byte signature.
// The signed payload is the object without "signature", dumped compactly
// with keys in byte order at every level and non-ASCII text unescaped, so
// the file may be re-indented, reordered or use \u escapes without breaking
// the signature while any change of a key or value does break it.
//
// A manifest is a few kilobytes; a text above kMaxManifestBytes is refused
// before it is parsed, so that a huge file cannot cost every reader a
// parse of its whole length.
//
// Every function here is pure: it takes the manifest text and the key text,
// touches no file and throws nothing for bad input; any number of threads may
// call them at once.
#ifndef NORVANE_UPDATE_MANIFEST_H_
#define NORVANE_UPDATE_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// The platform entry this build reads: its own system's.
#ifdef _WIN32
inline constexpr char kManifestPlatform[] = "windows";
#else
inline constexpr char kManifestPlatform[] = "linux";
#endif

// One package of the manifest.
struct UpdateArtifact {
  std::string kind;       // "setup", "portable" or "dmg"
  std::string url;        // unchanged
  std::string file_name;  // after the last "/" of url (all of it without one)
  std::string sha256;     // unchanged, letter case kept
  int64_t size = 0;       // bytes
};

// The largest manifest read, in bytes, and the refusal of a larger one.
inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;
inline constexpr char kManifestTooLarge[] = "更新清单超过 256 KB 上限";

struct UpdateManifest {
  bool ok = false;     // the signature verified and the platform entry was read
  std::string error;   // the first failure's message; empty when ok
  std::string version;
  int64_t build = 0;   // 0 when absent or not positive
  std::vector<UpdateArtifact> artifacts;  // setup, portable, dmg; only those that passed their checks
};

// Verifies, then reads. Messages, in the order they are checked:
//   kManifestTooLarge (before anything is parsed)
//   "更新清单缺少 signature 签名字段"
//   "更新清单的 signature 签名不是有效的 base64（需 64 字节）"
//   "内置公钥不是 64 位十六进制（客户端构建错误）"
//   "更新清单签名验证失败（公钥不匹配或清单被改动）"
//   "更新清单不是 v2 格式（manifest_version 必须为 2）"
//   "更新清单缺少 platforms"
//   "更新清单缺少本平台（linux）条目" ("windows" in the Windows build)
//   "更新清单缺少本平台 version"
UpdateManifest read_update_manifest(std::string_view text, std::string_view public_key_hex);

// True when the signature verifies; otherwise the message (one of the first
// four above) goes to *error when error is not null.
bool verify_manifest_signature(std::string_view text, std::string_view public_key_hex, std::string* error);

// The top-level "signature" string; nullopt when the text is no JSON object
// or the member is missing or not a string.
std::optional<std::string> manifest_signature(std::string_view text);

// The signed payload of the text in *payload; false with the message in
// *error (when given) for a text that is no object or has no string
// "signature".
bool manifest_signed_payload(std::string_view text, std::string* payload, std::string* error);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hex64(std::string_view text);

}  // namespace norvane

#endif  // NORVANE_UPDATE_MANIFEST_H_
