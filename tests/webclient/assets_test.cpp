// The embedded web client: the generated table against its source files,
// the start-up check against damaged copies, the hex decoder and the image
// formats the routes and the cards rely on.
#include "webclient/assets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sha256.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/temp_dir.h"
#include "webclient/script_parts.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_app_error;

// Sources are read from the build's source tree, so each test compares the embedded copies with
// the files they should mirror.
fs::path webclient_source_dir() { return testing::source_dir() / "webclient"; }

// Reads a little-endian 16-bit value, as ICO headers store them. Each byte is cast to unsigned
// char first so bytes above 0x7F do not sign-extend; bytes 01 00 give 1. There is no bounds check,
// so callers assert the size first.
uint32_t read_le16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// The low half sits at `at` and the high half at `at + 2`.
uint32_t read_le32(const std::string& bytes, std::size_t at) {
  return read_le16(bytes, at) | read_le16(bytes, at + 2) << 16;
}

// Reads a big-endian value, as JPEG markers and PNG header fields are stored; bytes FF D8 give
// 0xFFD8.
uint32_t read_be16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

// Builds a big-endian 32-bit value from two 16-bit halves, which is how PNG IHDR stores width and
// height.
uint32_t read_be32(const std::string& bytes, std::size_t at) {
  return read_be16(bytes, at) << 16 | read_be16(bytes, at + 2);
}

// ---------------------------------------------------------------------------
// The generated table is exactly the source folder of this build.

TEST(EmbeddedTableTest, CheckedFilesAreTheSourcesWithTheirRecords) {
  const fs::path dir = webclient_source_dir();
  // Each case pairs a source file with its kind constant and the bytes the program embeds. For the
  // two images those bytes are the decoded bodies.
  struct Checked {
    const char* file;
    int kind;
    std::string embedded;  // decoded for the hex kinds
  } cases[] = {
      {"index.html", kEmbeddedIndexHtml, embedded_index_html()},
      {"styles.css", kEmbeddedStylesCss, embedded_styles_css()},
      {"app.js", kEmbeddedAppJs, embedded_app_js()},
      {"logo.jpg", kEmbeddedLogoJpg, *builtin_logo_body()},
      {"favicon.ico", kEmbeddedFaviconIco, *builtin_favicon_body()},
  };
  // The embedded bytes, the recorded size and the recorded SHA-256 must all match the current
  // source. A source edited without regenerating the table therefore fails here.
  for (const Checked& c : cases) {
    // The script's source is its parts, joined as the build joins them.
    const std::string source =
        c.kind == kEmbeddedAppJs ? join_script_parts(dir).text : testing::read_file(dir / c.file);
    ASSERT_FALSE(source.empty()) << c.file;
    // EXPECT_TRUE on == reports only the file name on failure instead of printing both whole
    // files.
    EXPECT_TRUE(c.embedded == source) << c.file << " differs from its source";
    EXPECT_EQ(embedded_expected_size(c.kind), source.size()) << c.file;
    EXPECT_EQ(embedded_expected_sha256(c.kind), sha256_hex(source)) << c.file;
  }
  // With no argument the check runs over the built-in table and returns an empty message when
  // every file matches.
  EXPECT_EQ(check_embedded_assets(), "");
  EXPECT_NO_THROW(require_embedded_assets());
}

TEST(EmbeddedTableTest, RowsAreTheSourcesAtTheirPaths) {
  const fs::path dir = webclient_source_dir();
  // Ten rows: the nine PNGs listed in RowImagesArePngOfTheirSize plus the web manifest.
  ASSERT_EQ(embedded_asset_count(), 10u);
  const EmbeddedAsset* rows = embedded_assets();
  for (std::size_t i = 0; i < embedded_asset_count(); ++i) {
    const std::string path = rows[i].path;
    // A row path is a URL path; dropping its leading slash gives the file under the source folder.
    ASSERT_EQ(path.front(), '/');
    const std::string source = testing::read_file(dir / path.substr(1));
    ASSERT_FALSE(source.empty()) << path;
    EXPECT_TRUE(hex_decode(rows[i].hex) == source) << path;
    // The lookup returns a pointer into the table itself, so it must equal the row's own address.
    EXPECT_EQ(find_embedded_asset(path), &rows[i]);
    const std::string type = rows[i].content_type;
    // Content type is fixed per path: application/manifest+json for the web manifest and image/png
    // for every other row.
    EXPECT_EQ(type, path == "/site.webmanifest" ? "application/manifest+json" : "image/png") << path;
  }
  // favicon.ico is not a row; it comes from builtin_favicon_body. Lookups also need the leading
  // slash.
  EXPECT_EQ(find_embedded_asset("/favicon.ico"), nullptr);
  EXPECT_EQ(find_embedded_asset("favicon-16x16.png"), nullptr);
}

// The bodies the server sends are made once: every request for one gets the
// same bytes object, holding what the stored text or hex gives.
TEST(EmbeddedTableTest, SharedBodiesAreMadeOnceFromTheStoredTexts) {
  // Each getter must return the same shared pointer on every call, holding the stored text or the
  // decoded hex.
  struct Body {
    const char* name;
    SharedBytes (*get)();
    std::string expected;
  } bodies[] = {
      {"index.html", [] { return embedded_page_body(kEmbeddedIndexHtml); }, embedded_index_html()},
      {"styles.css", [] { return embedded_page_body(kEmbeddedStylesCss); }, embedded_styles_css()},
      {"app.js", [] { return embedded_page_body(kEmbeddedAppJs); }, embedded_app_js()},
      {"logo.jpg", builtin_logo_body, hex_decode(embedded_logo_hex())},
      {"favicon.ico", builtin_favicon_body, hex_decode(embedded_favicon_hex())},
  };
  for (const Body& b : bodies) {
    const SharedBytes first = b.get();
    ASSERT_NE(first, nullptr) << b.name;
    // Pointer equality, not only equal content, is what shows each body is built once.
    EXPECT_EQ(b.get(), first) << b.name;
    EXPECT_TRUE(*first == b.expected) << b.name;
  }
  // embedded_page_body serves only the three text kinds. The two image kinds and unknown kinds
  // give null.
  for (int kind : {-1, static_cast<int>(kEmbeddedLogoJpg), static_cast<int>(kEmbeddedFaviconIco), 99}) {
    EXPECT_EQ(embedded_page_body(kind), nullptr) << kind;
  }
  for (std::size_t i = 0; i < embedded_asset_count(); ++i) {
    const EmbeddedAsset& row = embedded_assets()[i];
    const SharedBytes first = embedded_asset_body(row);
    EXPECT_EQ(embedded_asset_body(row), first) << row.path;
    EXPECT_TRUE(*first == hex_decode(row.hex)) << row.path;
  }
  // A row that is not the table's is decoded as it stands.
  const EmbeddedAsset elsewhere{"/favicon-16x16.png", "image/png", "4e56"};
  // This row's hex is decoded as given rather than looked up by its path, even though the path is
  // a real row's.
  EXPECT_EQ(*embedded_asset_body(elsewhere), "NV");
}

TEST(EmbeddedTableTest, OtherKindsHaveNoRecords) {
  // Unknown kinds report size 0 and an empty digest instead of failing.
  for (int kind : {-1, 5, 99}) {
    EXPECT_EQ(embedded_expected_size(kind), 0u) << kind;
    EXPECT_EQ(embedded_expected_sha256(kind), "") << kind;
  }
}

// ---------------------------------------------------------------------------
// The start-up check refuses a damaged copy with the message of the first
// mismatch.

class DamagedTableTest : public ::testing::Test {
 protected:
  // Copies of the built-in texts that a test may damage.
  std::string index_html = embedded_index_html();
  // Each member starts as a copy of the built-in text, so a test damages only its own copy.
  std::string styles_css = embedded_styles_css();
  std::string app_js = embedded_app_js();
  std::string logo_hex = embedded_logo_hex();
  std::string favicon_hex = embedded_favicon_hex();

  // The pointers point into the members' buffers, so they are valid only while the fixture lives
  // and its strings are not resized.
  EmbeddedFiles files() const {
    return EmbeddedFiles{index_html.c_str(), styles_css.c_str(), app_js.c_str(), logo_hex.c_str(),
                         favicon_hex.c_str()};
  }

  // XOR with 1 changes one byte in the middle without changing the length. The size check then
  // passes and only the digest check can catch it.
  static void flip_text_byte(std::string& text) { text[text.size() / 2] ^= 0x01; }

  // Changes one hex digit into another valid one.
  static void flip_hex_digit(std::string& hex) {
    // The middle digit becomes '0', or '1' if it already was '0'. The string stays valid hex of
    // the same length, so only the digest differs.
    char& c = hex[hex.size() / 2];
    c = c == '0' ? '1' : '0';
  }
};

TEST_F(DamagedTableTest, UndamagedCopiesPass) { EXPECT_EQ(check_embedded_assets(files()), ""); }

// For text kinds the message carries both the digest of the embedded copy and the recorded one.
TEST_F(DamagedTableTest, SameLengthEditNamesBothDigests) {
  const std::string recorded = embedded_expected_sha256(kEmbeddedAppJs);
  flip_text_byte(app_js);
  EXPECT_EQ(check_embedded_assets(files()),
            "app.js：内嵌内容 SHA256 " + sha256_hex(app_js) + " 与源文件 " + recorded + " 不一致");
}

// Appending one byte changes both size and digest, yet the size message comes out, so size is
// compared first. A recorded 1000 bytes would be reported as 1001 embedded against 1000.
TEST_F(DamagedTableTest, LengthIsCheckedBeforeTheDigest) {
  const std::size_t recorded = styles_css.size();
  styles_css += "x";
  EXPECT_EQ(check_embedded_assets(files()), "styles.css：内嵌 " + std::to_string(recorded + 1) +
                                                " 字节，源文件 " + std::to_string(recorded) + " 字节");
}

// index.html is checked before app.js and favicon.ico, and the check stops at the first mismatch.
TEST_F(DamagedTableTest, OnlyTheFirstMismatchIsReported) {
  flip_text_byte(index_html);
  flip_text_byte(app_js);
  flip_hex_digit(favicon_hex);
  EXPECT_EQ(check_embedded_assets(files()).rfind("index.html：内嵌内容 SHA256 ", 0), 0u);
}

// Hex images have their own messages: a hex length that is not twice the byte count, an invalid
// digit, or a digest mismatch without digest values.
TEST_F(DamagedTableTest, HexImageMismatches) {
  const std::string logo_size = std::to_string(embedded_expected_size(kEmbeddedLogoJpg));
  struct Case {
    const char* what;
    void (*damage)(std::string& hex);
    std::string expected;
  } cases[] = {
      // One extra digit: half the length, rounded down, is still the size.
      {"odd length", [](std::string& hex) { hex += "0"; },
       "logo.jpg：内嵌十六进制长度 " + std::to_string(logo_hex.size() + 1) + " 与源文件字节数 " +
           logo_size + " 不符"},
      {"short", [](std::string& hex) { hex.resize(hex.size() - 2); },
       "logo.jpg：内嵌十六进制长度 " + std::to_string(logo_hex.size() - 2) + " 与源文件字节数 " +
           logo_size + " 不符"},
      {"bad digit", [](std::string& hex) { hex[hex.size() - 1] = 'g'; }, "logo.jpg：内嵌十六进制串含非法字符"},
      {"other bytes", flip_hex_digit, "logo.jpg：内嵌内容 SHA256 与源文件不一致"},
  };
  // logo_hex is reset before each case so the damages do not stack.
  for (const Case& c : cases) {
    logo_hex = embedded_logo_hex();
    c.damage(logo_hex);
    EXPECT_EQ(check_embedded_assets(files()), c.expected) << c.what;
  }
}

// Upper-case digits are accepted by the check, and hex_decode gives the same bytes for them.
TEST_F(DamagedTableTest, UpperCaseHexPasses) {
  for (char& c : favicon_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check_embedded_assets(files()), "");
  EXPECT_TRUE(hex_decode(favicon_hex) == *builtin_favicon_body());
}

TEST_F(DamagedTableTest, StartRefusesWithWebAssets) {
  flip_hex_digit(favicon_hex);
  // The first mismatch message is wrapped in a web_assets error with a fixed prefix.
  expect_app_error([&] { require_embedded_assets(files()); }, "web_assets",
                   "内嵌前端与源文件不一致：favicon.ico：内嵌内容 SHA256 与源文件不一致");
}

// ---------------------------------------------------------------------------
// The decoder of the image routes does not validate.

TEST(HexDecodeTest, DecodesPairsAndReadsOtherCharactersAsZero) {
  // Characters are taken in pairs, and a non-hex character counts as 0: "zz" gives one zero byte
  // and "g1" gives 0x01. Case is ignored, and a trailing odd character is dropped: "4" gives
  // nothing and "414" gives one byte.
  struct Case {
    std::string hex;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"aBcD", "\xab\xcd"},
      {"zz", std::string(1, '\0')},
      {"g1", "\x01"},
      {"4", ""},
      {"414", "A"},
  };
  for (const Case& c : cases) EXPECT_TRUE(hex_decode(c.hex) == c.bytes) << c.hex;
}

// ---------------------------------------------------------------------------
// The images have the formats their users rely on: the card's logo is a
// baseline RGB JPEG of 420 x 420, favicon.ico holds exactly the three
// favicon PNGs, every row image is an 8-bit RGBA PNG of its listed size.

TEST(EmbeddedImagesTest, LogoIsBaselineRgbJpeg) {
  // After the SOI marker FFD8, each segment is a marker followed by a big-endian length that
  // counts itself but not the marker, hence at += 2 + length.
  const std::string& jpeg = *builtin_logo_body();
  ASSERT_GT(jpeg.size(), 4u);
  ASSERT_EQ(read_be16(jpeg, 0), 0xFFD8u);
  // Walk the marker segments up to the first start of frame.
  std::size_t at = 2;
  uint32_t frame_marker = 0;
  while (at + 4 <= jpeg.size()) {
    const uint32_t marker = read_be16(jpeg, at);
    ASSERT_EQ(marker >> 8, 0xFFu) << "marker expected at " << at;
    // SOF markers run from FFC0 to FFCF except FFC4, FFC8 and FFCC, which are not frame headers.
    // Of those, only FFC0 is baseline.
    if (marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 && marker != 0xFFCC) {
      frame_marker = marker;
      break;
    }
    at += 2 + read_be16(jpeg, at + 2);
  }
  ASSERT_EQ(frame_marker, 0xFFC0u) << "not a baseline JPEG";
  // In the SOF segment, marker and length take 4 bytes and precision 1, then height and width 2
  // bytes each, then the component count. A count of 3 means colour.
  ASSERT_LE(at + 10, jpeg.size());
  EXPECT_EQ(read_be16(jpeg, at + 5), 420u);  // height
  EXPECT_EQ(read_be16(jpeg, at + 7), 420u);  // width
  EXPECT_EQ(static_cast<unsigned char>(jpeg[at + 9]), 3u);
}

TEST(EmbeddedImagesTest, RowImagesArePngOfTheirSize) {
  struct Case {
    const char* path;
    uint32_t width;
    uint32_t height;
  } cases[] = {
      {"/favicon-16x16.png", 16, 16},
      {"/favicon-32x32.png", 32, 32},
      {"/favicon-48x48.png", 48, 48},
      {"/apple-touch-icon.png", 180, 180},
      {"/icons/pwa-192x192.png", 192, 192},
      {"/icons/pwa-512x512.png", 512, 512},
      {"/icons/pwa-maskable-192x192.png", 192, 192},
      {"/icons/pwa-maskable-512x512.png", 512, 512},
      {"/og-image.png", 1200, 630},
  };
  // IHDR must be the first chunk, so its type sits at 12, after the 8-byte signature and the
  // 4-byte length. Width is at 16, height at 20, bit depth at 24 and colour type at 25, where 6
  // means RGBA.
  const std::string signature = "\x89PNG\r\n\x1a\n";
  for (const Case& c : cases) {
    const EmbeddedAsset* row = find_embedded_asset(c.path);
    ASSERT_NE(row, nullptr) << c.path;
    const std::string png = hex_decode(row->hex);
    // Requiring more than 33 bytes (signature plus full IHDR with its CRC) keeps every read below
    // in range.
    ASSERT_GT(png.size(), 33u) << c.path;
    EXPECT_EQ(png.substr(0, 8), signature) << c.path;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << c.path;
    EXPECT_EQ(read_be32(png, 16), c.width) << c.path;
    EXPECT_EQ(read_be32(png, 20), c.height) << c.path;
    EXPECT_EQ(static_cast<unsigned char>(png[24]), 8u) << c.path << ": bit depth";
    EXPECT_EQ(static_cast<unsigned char>(png[25]), 6u) << c.path << ": not RGBA";
  }
}

// An ICO header holds reserved 0, type 1 for icons, then the entry count. The 16-byte directory
// entries start at offset 6.
TEST(EmbeddedImagesTest, FaviconHoldsTheThreeFaviconPngs) {
  const std::string& ico = *builtin_favicon_body();
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(read_le16(ico, 0), 0u);
  EXPECT_EQ(read_le16(ico, 2), 1u);
  ASSERT_EQ(read_le16(ico, 4), 3u);
  const uint32_t sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    const std::size_t entry = 6 + 16 * i;
    ASSERT_LE(entry + 16, ico.size());
    // Width and height are single bytes; bits per pixel sits at +6, data length at +8 and data
    // offset at +12.
    EXPECT_EQ(static_cast<unsigned char>(ico[entry]), sizes[i]);
    EXPECT_EQ(static_cast<unsigned char>(ico[entry + 1]), sizes[i]);
    EXPECT_EQ(read_le16(ico, entry + 6), 32u) << "bits per pixel";
    const uint32_t length = read_le32(ico, entry + 8);
    const uint32_t offset = read_le32(ico, entry + 12);
    // Widening to size_t before the addition keeps offset + length from wrapping in 32 bits.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    const std::string path = "/favicon-" + std::to_string(sizes[i]) + "x" + std::to_string(sizes[i]) + ".png";
    const EmbeddedAsset* row = find_embedded_asset(path);
    ASSERT_NE(row, nullptr);
    // Each icon image must be byte for byte the matching favicon PNG row.
    EXPECT_TRUE(ico.substr(offset, length) == hex_decode(row->hex)) << path;
  }
}

TEST(EmbeddedImagesTest, ManifestMembersInOrder) {
  const EmbeddedAsset* row = find_embedded_asset("/site.webmanifest");
  ASSERT_NE(row, nullptr);
  // ordered_json keeps members in the order written, so the key list checks the file's own order.
  const auto manifest = nlohmann::ordered_json::parse(hex_decode(row->hex));
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "short_name", "start_url", "scope", "display",
                                            "background_color", "theme_color", "icons"}));
  EXPECT_EQ(manifest["name"], "Norvane 设备管理卡");
  EXPECT_EQ(manifest["background_color"], "#0B414A");
  EXPECT_EQ(manifest["theme_color"], "#0E4B52");
  const auto& icons = manifest["icons"];
  ASSERT_EQ(icons.size(), 4u);
  const char* srcs[] = {"/icons/pwa-192x192.png", "/icons/pwa-512x512.png", "/icons/pwa-maskable-192x192.png",
                        "/icons/pwa-maskable-512x512.png"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(icons[i]["src"], srcs[i]);
    EXPECT_NE(find_embedded_asset(icons[i]["src"].get<std::string>()), nullptr);
    // Only the last two icons, the maskable ones, carry a purpose member.
    EXPECT_EQ(icons[i].contains("purpose"), i >= 2) << srcs[i];
  }
}

}  // namespace
}  // namespace norvane
