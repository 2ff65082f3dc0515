// The signed manifest: what the signature covers, how it is decoded, and
// what the reader takes from a verified manifest.
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/signed_manifest.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::sign_manifest;
using testing::SigningKey;

// The reader's error texts are compared verbatim, so any change to a message must be made here
// too.
constexpr char kMissingSignature[] = "更新清单缺少 signature 签名字段";
constexpr char kBadBase64[] = "更新清单的 signature 签名不是有效的 base64（需 64 字节）";
constexpr char kBadKey[] = "内置公钥不是 64 位十六进制（客户端构建错误）";
constexpr char kBadSignature[] = "更新清单签名验证失败（公钥不匹配或清单被改动）";
constexpr char kNotV2[] = "更新清单不是 v2 格式（manifest_version 必须为 2）";
constexpr char kNoPlatforms[] = "更新清单缺少 platforms";
constexpr char kNoLinux[] = "更新清单缺少本平台（linux）条目";
constexpr char kNoVersion[] = "更新清单缺少本平台 version";

// This is 64 lowercase hex digits, the only length is_hex64 accepts.
const std::string kSha = std::string(64, 'a');

class ManifestTest : public ::testing::Test {
 protected:
  json base() const {
    return {{"manifest_version", 2},
            {"notes", "修复打印"},
            {"platforms",
             {{"linux",
               {{"version", "1.3.0"},
                {"build", 42},
                {"artifacts",
                 {{"setup", {{"url", "https://github.com/o/r/releases/download/v1.3.0/norvane-1.3.0.run"},
                             {"size", 1234},
                             {"sha256", kSha}}}}}}},
              {"windows", {{"version", "9.9.9"}}}}}};
  }
  // Both helpers use the fixture's own key_, so signing and verifying always pair up unless a test
  // passes a key explicitly.
  std::string signed_text(const json& manifest) const { return sign_manifest(manifest, key_).dump(); }
  UpdateManifest read(const std::string& text) const { return read_update_manifest(text, key_.public_hex()); }

  SigningKey key_;
};

// file_name is the last path segment of the url, here norvane-1.3.0.run.
TEST_F(ManifestTest, ReadsTheVerifiedPlatformEntry) {
  const UpdateManifest m = read(signed_text(base()));
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.version, "1.3.0");
  EXPECT_EQ(m.build, 42);
  ASSERT_EQ(m.artifacts.size(), 1u);
  EXPECT_EQ(m.artifacts[0].kind, "setup");
  EXPECT_EQ(m.artifacts[0].file_name, "norvane-1.3.0.run");
  EXPECT_EQ(m.artifacts[0].url, "https://github.com/o/r/releases/download/v1.3.0/norvane-1.3.0.run");
  EXPECT_EQ(m.artifacts[0].sha256, kSha);
  EXPECT_EQ(m.artifacts[0].size, 1234);
}

// Each case fails at exactly one stage, so the expected error shows which check runs first. Text
// that is unparsable or not an object reports a missing signature. The base64 form is checked
// before the signature, and the version and platform cases are re-signed, so their errors prove
// that verification passed first.
TEST_F(ManifestTest, RefusalsInCheckingOrder) {
  // 64 signature bytes encode to 88 base64 characters ending in "==". Cutting the text to 86
  // characters therefore removes exactly the padding.
  const std::string good_sig = sign_manifest(base(), key_)["signature"];
  auto with_signature = [&](const std::string& sig) {
    json m = base();
    m["signature"] = sig;
    return m.dump();
  };
  auto resigned = [&](const std::function<void(json&)>& change) {
    json m = base();
    change(m);
    return signed_text(m);
  };
  // 128 hex digits of '1' give 64 bytes of 0x11. Slicing one byte off or adding one yields
  // well-formed base64 that decodes to the wrong length.
  const std::string raw64 = testing::from_hex(std::string(128, '1'));
  const SigningKey other_key;
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"not JSON", "manifest", kMissingSignature},
      {"an array", "[1,2]", kMissingSignature},
      {"no signature", base().dump(), kMissingSignature},
      {"signature a number", [&] { json m = base(); m["signature"] = 5; return m.dump(); }(), kMissingSignature},
      {"no padding", with_signature(good_sig.substr(0, 86)), kBadBase64},
      {"a third =", with_signature(good_sig + "="), kBadBase64},
      {"data after =", with_signature(good_sig + "A"), kBadBase64},
      {"63 bytes", with_signature(testing::base64(raw64.substr(0, 63))), kBadBase64},
      {"65 bytes", with_signature(testing::base64(raw64 + "x")), kBadBase64},
      {"NUL inside", with_signature(good_sig.substr(0, 10) + std::string(1, '\0') + good_sig.substr(10)), kBadBase64},
      {"a member added", [&] { json m = sign_manifest(base(), key_); m["platforms"]["linux"]["x"] = 1; return m.dump(); }(),
       kBadSignature},
      {"sha256 case changed",
       [&] {
         // The member is changed after signing. Even upper-casing hex digits breaks verification,
         // so the signed bytes are not case-folded.
         json m = sign_manifest(base(), key_);
         m["platforms"]["linux"]["artifacts"]["setup"]["sha256"] = std::string(64, 'A');
         return m.dump();
       }(),
       kBadSignature},
      {"another key's signature", sign_manifest(base(), other_key).dump(), kBadSignature},
      {"version 1", resigned([](json& m) { m["manifest_version"] = 1; }), kNotV2},
      {"version \"2\"", resigned([](json& m) { m["manifest_version"] = "2"; }), kNotV2},
      {"version 2.0", resigned([](json& m) { m["manifest_version"] = 2.0; }), kNotV2},
      {"no platforms", resigned([](json& m) { m.erase("platforms"); }), kNoPlatforms},
      {"platforms an array", resigned([](json& m) { m["platforms"] = json::array(); }), kNoPlatforms},
      {"only another platform", resigned([](json& m) { m["platforms"].erase("linux"); }), kNoLinux},
      {"empty version", resigned([](json& m) { m["platforms"]["linux"]["version"] = ""; }), kNoVersion},
      {"version a number", resigned([](json& m) { m["platforms"]["linux"]["version"] = 130; }), kNoVersion},
  };
  // Every refusal leaves version empty, so no partial data survives a failed read.
  for (const auto& c : cases) {
    const UpdateManifest m = read(c.text);
    EXPECT_FALSE(m.ok) << c.name;
    EXPECT_EQ(m.error, c.error) << c.name;
    EXPECT_EQ(m.version, "") << c.name;
  }
}

// A key of 63 characters, one with non-hex digits, or an empty key all give kBadKey. The
// upper-cased form of the real key still verifies, so hex is read case-insensitively.
TEST_F(ManifestTest, BuiltInKeyMustBe64HexDigits) {
  const std::string text = signed_text(base());
  for (const std::string& bad_key : {std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(read_update_manifest(text, bad_key).error, kBadKey) << bad_key;
  }
  std::string upper = key_.public_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(read_update_manifest(text, upper).ok);
}

// A signature whose base64 holds "+" or "/", so that the URL-safe alphabet
// differs from it.
std::string signature_with_special_chars(const SigningKey& key, json& manifest) {
  // Each nonce changes the signed content and so the signature. The loop stops at the first base64
  // text containing '+' or '/'.
  for (int nonce = 0;; ++nonce) {
    manifest["nonce"] = nonce;
    const std::string sig = sign_manifest(manifest, key)["signature"];
    if (sig.find_first_of("+/") != std::string::npos) return sig;
  }
}

TEST_F(ManifestTest, SignatureTextForms) {
  json m = base();
  const std::string sig = signature_with_special_chars(key_, m);
  auto with = [&](const std::string& s) {
    json copy = m;
    copy["signature"] = s;
    return read(copy.dump());
  };
  // Newlines, CR, spaces and tabs are inserted at offsets 40, 20 and 0 and must be skipped.
  // Swapping in the URL-safe characters '-' and '_' must then fail as bad base64.
  std::string split = sig;
  split.insert(40, "\r\n");
  split.insert(20, " \t");
  split.insert(0, "\n");
  EXPECT_TRUE(with(split).ok);
  EXPECT_TRUE(with(sig).ok);
  std::string url_safe = sig;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(with(url_safe).error, kBadBase64);
}

// The signature covers the parsed content, not the raw text, so indentation, escaping and member
// order must not affect verification.
TEST_F(ManifestTest, LayoutOfTheTextDoesNotMatter) {
  const json signed_manifest = sign_manifest(base(), key_);
  // Indented, and with the Chinese text as \u escapes.
  std::string indented = signed_manifest.dump(4, ' ', true);
  ASSERT_NE(indented.find("\\u4fee"), std::string::npos);
  EXPECT_TRUE(read(indented).ok);
  // Members in another order, and a key repeated (the last one counts).
  const std::string reordered = R"({"signature":")" + signed_manifest["signature"].get<std::string>() +
                                R"(","platforms":)" + signed_manifest["platforms"].dump() +
                                R"(,"notes":"old","notes":"修复打印","manifest_version":2})";
  // Had the first, "old" notes value been kept, the content would differ from what was signed and
  // verification would fail.
  EXPECT_TRUE(read(reordered).ok);
}

// Each extra artifact fails exactly one check. Portable's url ends in '/', dmg has size 0, setup's
// sha256 has only 63 digits, and "other" is not one of the known kinds. The negative build is read
// as 0.
TEST_F(ManifestTest, ArtifactsThatFailTheirChecksAreLeftOut) {
  json m = base();
  auto& artifacts = m["platforms"]["linux"]["artifacts"];
  artifacts["portable"] = {{"url", "https://github.com/a/"}, {"size", 5}, {"sha256", kSha}};
  artifacts["dmg"] = {{"url", "https://github.com/a.dmg"}, {"size", 0}, {"sha256", kSha}};
  artifacts["setup"]["sha256"] = std::string(63, 'b');
  artifacts["other"] = {{"url", "https://github.com/o.run"}, {"size", 5}, {"sha256", kSha}};
  m["platforms"]["linux"]["build"] = -3;
  UpdateManifest r = read(signed_text(m));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.artifacts.empty());
  EXPECT_EQ(r.build, 0);

  // Order setup, portable, dmg whatever the text's order; a url without
  // "/" is its own file name; a size beyond int64 counts as not positive.
  artifacts["setup"] = {{"url", "pkg.run"}, {"size", 1}, {"sha256", kSha}};
  // The upper-case sha256 is accepted and kept as written, not normalised.
  artifacts["dmg"] = {{"url", "https://x/y/n.dmg"}, {"size", 9}, {"sha256", std::string(64, 'F')}};
  // This size is 2^64-1, beyond int64, so portable is dropped. That leaves setup then dmg, with
  // "other" still ignored.
  artifacts["portable"] = {{"url", "https://x/p.zip"}, {"size", 18446744073709551615ULL}, {"sha256", kSha}};
  m["platforms"]["linux"]["build"] = 0;
  r = read(signed_text(m));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.artifacts.size(), 2u);
  EXPECT_EQ(r.artifacts[0].file_name, "pkg.run");
  EXPECT_EQ(r.artifacts[1].kind, "dmg");
  EXPECT_EQ(r.artifacts[1].sha256, std::string(64, 'F'));
  EXPECT_EQ(r.build, 0);
}

// Both letter cases are accepted; the length must be exactly 64 and every character a hex digit.
TEST(IsHex64Test, ExactlySixtyFourHexDigits) {
  EXPECT_TRUE(is_hex64(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_TRUE(is_hex64(std::string(64, '0')));
  EXPECT_FALSE(is_hex64(std::string(63, 'a')));
  EXPECT_FALSE(is_hex64(std::string(65, 'a')));
  EXPECT_FALSE(is_hex64(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_hex64(""));
}

// The publisher's script must produce the bytes the reader verifies, also
// for text that needs escaping and for keys outside ASCII.
TEST(SignManifestScriptTest, ScriptSignedManifestVerifies) {
  // The manifest mixes control characters, quotes, a backslash, a slash, non-ASCII keys, null,
  // booleans and a negative number. This makes any serialization difference between the script and
  // the reader break verification.
  testing::TempDir dir;
  SigningKey key;
  key.write_pem(dir / "key.pem");
  json m = {{"manifest_version", 2},
            {"说明", "第一行\n第二行\t\"引号\" \\ / \x01 é"},
            {"Zeta", nullptr},
            {"alpha", {true, false, -5, 0}},
            {"platforms", {{"linux", {{"version", "1.4.0"}}}, {"windows", {{"version", "1.4.0"}}}}}};
  // The file is written indented, so the script must sign the content rather than the file's
  // bytes.
  testing::write_file(dir / "manifest.json", m.dump(2));
  testing::ChildLaunch launch;
  launch.program = "/usr/bin/python3";
  launch.args = {(testing::source_dir() / "scripts" / "sign_manifest").string(), (dir / "key.pem").string(),
               (dir / "manifest.json").string(), (dir / "signed.json").string()};
  launch.out = dir / "out";
  launch.err = dir / "err";
  testing::ChildProcess script(launch);
  // The script's stderr is shown when it exits non-zero.
  ASSERT_EQ(script.wait_exit(), 0) << testing::read_file(dir / "err");
  // The version comes from the linux entry; the windows entry carries the same version here, so
  // only verification and parsing are being tested.
  const UpdateManifest r = read_update_manifest(testing::read_file(dir / "signed.json"), key.public_hex());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.version, "1.4.0");
}

}  // namespace
}  // namespace norvane
