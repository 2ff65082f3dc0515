// Access to the embedded web client and the start-up check of its five
// checked files against the sizes and digests the build recorded.
#include "webclient/assets.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>

#include "core/error.h"
#include "core/sha256.h"
#include "core/text.h"
#include "webclient/embedded_data.h"

namespace norvane {

namespace {

// The page files come first among the checked kinds.
constexpr std::size_t kPageKinds = kEmbeddedAppJs + 1;

// Accepts kinds 0 through kCheckedCount - 1, that is 0 to 4; a negative kind is refused before the
// cast to an unsigned size.
bool is_checked_kind(int kind) {
  return kind >= 0 && static_cast<std::size_t>(kind) < embedded_data::kCheckedCount;
}

}  // namespace

// Each accessor indexes kCheckedText by kind, relying on the generated table holding the checked
// files in kind order.
const char* embedded_index_html() { return embedded_data::kCheckedText[kEmbeddedIndexHtml]; }
const char* embedded_styles_css() { return embedded_data::kCheckedText[kEmbeddedStylesCss]; }
const char* embedded_app_js() { return embedded_data::kCheckedText[kEmbeddedAppJs]; }
const char* embedded_logo_hex() { return embedded_data::kCheckedText[kEmbeddedLogoJpg]; }
const char* embedded_favicon_hex() { return embedded_data::kCheckedText[kEmbeddedFaviconIco]; }

// An out-of-range kind gives 0 here and "" below, so checking a text against it compares with
// those empty records and reports a mismatch.
std::size_t embedded_expected_size(int kind) {
  return is_checked_kind(kind) ? embedded_data::kExpectedSize[kind] : 0;
}

std::string embedded_expected_sha256(int kind) {
  return is_checked_kind(kind) ? std::string(embedded_data::kExpectedSha256[kind]) : std::string();
}

const EmbeddedAsset* embedded_assets() { return embedded_data::kAssetTable; }

std::size_t embedded_asset_count() { return std::size(embedded_data::kAssetTable); }

// Linear search over the ten rows with exact comparison, so "/og-image.png/" or a different case
// finds nothing.
const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  for (const EmbeddedAsset& row : embedded_data::kAssetTable) {
    if (path == row.path) return &row;
  }
  return nullptr;
}

EmbeddedFiles embedded_files() {
  return EmbeddedFiles{embedded_index_html(), embedded_styles_css(), embedded_app_js(),
                       embedded_logo_hex(), embedded_favicon_hex()};
}

// strlen stops at the first NUL, so n is the stored text's length. The byte count is compared
// first, and the digest is computed only when the counts agree. For an unknown kind, m is 0: any
// non-empty text fails on size, and an empty text fails on digest because a 64-digit digest never
// equals "".
std::string check_text_asset(const std::string& name, const char* text, int kind) {
  const std::size_t n = std::strlen(text);
  const std::size_t m = embedded_expected_size(kind);
  if (n != m) {
    return name + "：内嵌 " + std::to_string(n) + " 字节，源文件 " + std::to_string(m) + " 字节";
  }
  const std::string actual = sha256_hex(std::string_view(text, n));
  const std::string expected = embedded_expected_sha256(kind);
  if (actual != expected) {
    return name + "：内嵌内容 SHA256 " + actual + " 与源文件 " + expected + " 不一致";
  }
  return std::string();
}

// The digit count must be even and half of it must equal the recorded byte count. A 1,000-byte
// source needs exactly 2,000 digits, so 2,001 digits fail here before any decoding.
std::string check_hex_asset(const std::string& name, const char* hex, int kind) {
  const std::size_t n = std::strlen(hex);
  const std::size_t m = embedded_expected_size(kind);
  if (n % 2 != 0 || n / 2 != m) {
    return name + "：内嵌十六进制长度 " + std::to_string(n) + " 与源文件字节数 " + std::to_string(m) +
           " 不符";
  }
  // An empty optional from hex_to_bytes gives the illegal-character message. Otherwise the digest
  // is taken over the decoded bytes, because the record describes the source file and not its
  // hexadecimal text.
  const std::optional<std::string> bytes = hex_to_bytes(std::string_view(hex, n));
  if (!bytes) return name + "：内嵌十六进制串含非法字符";
  if (sha256_hex(*bytes) != embedded_expected_sha256(kind)) {
    return name + "：内嵌内容 SHA256 与源文件不一致";
  }
  return std::string();
}

// Each check runs only while the earlier ones passed, so the message names the first failing file
// and later files go unchecked.
std::string check_embedded_assets(const EmbeddedFiles& files) {
  std::string mismatch = check_text_asset("index.html", files.index_html, kEmbeddedIndexHtml);
  if (mismatch.empty()) mismatch = check_text_asset("styles.css", files.styles_css, kEmbeddedStylesCss);
  if (mismatch.empty()) mismatch = check_text_asset("app.js", files.app_js, kEmbeddedAppJs);
  if (mismatch.empty()) mismatch = check_hex_asset("logo.jpg", files.logo_hex, kEmbeddedLogoJpg);
  if (mismatch.empty()) mismatch = check_hex_asset("favicon.ico", files.favicon_hex, kEmbeddedFaviconIco);
  return mismatch;
}

std::string check_embedded_assets() { return check_embedded_assets(embedded_files()); }

void require_embedded_assets(const EmbeddedFiles& files) {
  const std::string mismatch = check_embedded_assets(files);
  if (!mismatch.empty()) throw AppError(err::kWebAssets, "内嵌前端与源文件不一致：" + mismatch);
}

void require_embedded_assets() { require_embedded_assets(embedded_files()); }

// The output holds hex.size() / 2 bytes, so an odd last digit is dropped. A negative value from
// hex_digit_value counts as 0, so "4g" decodes to the single byte 0x40.
std::string hex_decode(std::string_view hex) {
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    bytes[i] = static_cast<char>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
  }
  return bytes;
}

SharedBytes builtin_logo_body() {
  // The function-local static is built once under thread-safe initialisation. Each call returns
  // another owner of the same string.
  static const SharedBytes bytes = std::make_shared<const std::string>(hex_decode(embedded_logo_hex()));
  return bytes;
}

SharedBytes builtin_favicon_body() {
  static const SharedBytes bytes = std::make_shared<const std::string>(hex_decode(embedded_favicon_hex()));
  return bytes;
}

SharedBytes embedded_page_body(int kind) {
  // Only the first kPageKinds entries (the three page texts) are copied into shared strings. Kinds
  // 3 and 4 fall outside the array and get nullptr.
  static const std::array<SharedBytes, kPageKinds> pages = [] {
    std::array<SharedBytes, kPageKinds> made;
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i] = std::make_shared<const std::string>(embedded_data::kCheckedText[i]);
    }
    return made;
  }();
  return kind >= 0 && static_cast<std::size_t>(kind) < pages.size() ? pages[kind] : nullptr;
}

SharedBytes embedded_asset_body(const EmbeddedAsset& row) {
  // The first call for any row decodes all ten table rows at once.
  static const std::array<SharedBytes, embedded_data::kAssetCount> decoded = [] {
    std::array<SharedBytes, embedded_data::kAssetCount> made;
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i] = std::make_shared<const std::string>(hex_decode(embedded_data::kAssetTable[i].hex));
    }
    return made;
  }();
  // Found by address: a row from elsewhere is never taken for the table's.
  const auto at = std::find_if(std::begin(embedded_data::kAssetTable), std::end(embedded_data::kAssetTable),
                               [&row](const EmbeddedAsset& own) { return &own == &row; });
  // A row that is not in the table is decoded again on every call and never cached.
  if (at == std::end(embedded_data::kAssetTable)) return std::make_shared<const std::string>(hex_decode(row.hex));
  // The pointer difference from the table's start is the row's index in decoded.
  return decoded[static_cast<std::size_t>(at - std::begin(embedded_data::kAssetTable))];
}

}  // namespace norvane
