// The web client built into the programs.
//
// A server needs nothing but its executable, the two font files and its data
// directory: the page (index.html, styles.css, app.js), the default company
// logo, the site icon and the table of further images and the web manifest
// are compiled in from webclient/ by the build (tools/embed_assets). The three
// page files are stored as NUL-terminated texts holding exactly the bytes of
// their sources (the source of app.js is the parts of app/ joined, see
// script_parts.h); every image and the manifest as NUL-terminated
// hexadecimal text, two digits per byte.
//
// For the five checked files (the three page files, logo.jpg, favicon.ico)
// the build also records the byte count and the SHA-256 of the source file.
// check_embedded_assets compares the embedded copies with those records, so
// that a build whose embedded page does not match its sources refuses to
// start instead of serving a stale page. The check is skipped when the
// server serves a web folder instead ("--web-dir").
//
// Everything here is immutable and safe to read from any thread. The only
// state is the bodies the server sends: the three page texts, the decoded
// default logo and site icon and the decoded rows of the image table, each
// made once for the process on first use under thread-safe initialisation
// of a function-local object, and then shared by every answer that sends
// it, so that no request copies or decodes them again.
#ifndef NORVANE_WEBCLIENT_ASSETS_H_
#define NORVANE_WEBCLIENT_ASSETS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace norvane {

// Kinds of the five checked files; the numbers are part of the records.
enum EmbeddedKind : int {
  kEmbeddedIndexHtml = 0,
  kEmbeddedStylesCss = 1,
  kEmbeddedAppJs = 2,
  kEmbeddedLogoJpg = 3,
  kEmbeddedFaviconIco = 4,
};

// One row of the image table: served at `path` with `content_type`.
struct EmbeddedAsset {
  const char* path;          // URL path, e.g. "/icons/pwa-192x192.png"
  const char* content_type;  // value of the Content-Type header
  const char* hex;           // the file as hexadecimal text
};

// The stored texts; never null, never fail.
const char* embedded_index_html();
const char* embedded_styles_css();
const char* embedded_app_js();
const char* embedded_logo_hex();
const char* embedded_favicon_hex();

// Recorded byte count of the kind's source file; 0 for any other kind.
std::size_t embedded_expected_size(int kind);
// Recorded SHA-256 of the kind's source file as 64 lower-case hexadecimal
// digits; "" for any other kind.
std::string embedded_expected_sha256(int kind);

// The image table (ten rows, in the order the routes are registered).
const EmbeddedAsset* embedded_assets();
std::size_t embedded_asset_count();
// The row served at exactly this path, or nullptr.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The five checked texts as one set, so that a set other than the built-in
// one can be checked against the records.
struct EmbeddedFiles {
  const char* index_html;
  const char* styles_css;
  const char* app_js;
  const char* logo_hex;
  const char* favicon_hex;
};
EmbeddedFiles embedded_files();

// "" when the text matches the records of its kind, else the message of the
// mismatch (byte count first, then digest), starting with `name`.
std::string check_text_asset(const std::string& name, const char* text, int kind);
// Same for a hexadecimal image: length, then digits, then digest.
std::string check_hex_asset(const std::string& name, const char* hex, int kind);

// "" when all five files match their records, else the message of the first
// mismatch in the order index.html, styles.css, app.js, logo.jpg,
// favicon.ico. The overload without arguments checks the built-in set.
std::string check_embedded_assets(const EmbeddedFiles& files);
std::string check_embedded_assets();

// The start-up form of the check: throws AppError "web_assets" with
// "内嵌前端与源文件不一致：" + the mismatch when check_embedded_assets
// reports one.
void require_embedded_assets(const EmbeddedFiles& files);
void require_embedded_assets();

// Decodes hexadecimal text without validating it: each pair gives one byte,
// the first digit the high four bits; any character that is not a
// hexadecimal digit (either case) counts as 0 and an odd last character is
// ignored.
std::string hex_decode(std::string_view hex);

// Immutable bytes that many answers share (HttpResponse::shared_body in
// the server).
using SharedBytes = std::shared_ptr<const std::string>;

// The decoded default logo (baseline JPEG, 420 x 420) and site icon, decoded
// on first use and kept for the life of the process.
SharedBytes builtin_logo_body();
SharedBytes builtin_favicon_body();

// The stored text of a page file (kEmbeddedIndexHtml, kEmbeddedStylesCss or
// kEmbeddedAppJs) as a shared body; nullptr for any other kind.
SharedBytes embedded_page_body(int kind);

// The decoded bytes of an image-table row: a row of embedded_assets() is
// decoded once for the process, any other row now.
SharedBytes embedded_asset_body(const EmbeddedAsset& row);

}  // namespace norvane

#endif  // NORVANE_WEBCLIENT_ASSETS_H_
