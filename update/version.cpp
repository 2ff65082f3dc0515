// Version texts, the update view and the version route's answer.
#include "update/version.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "platform/platform.h"
#include "update/build_settings.h"
#include "update/manifest.h"

namespace norvane {

namespace {

// Each group is checked after every digit; the largest value before a check is 100000000, and ten
// times that plus 9 still fits in int32_t.
constexpr int32_t kMaxVersionGroup = 100000000;
constexpr char kBadVersion[] = "更新清单中的版本号不合法";

// An empty text becomes JSON null in the answer.
nlohmann::json text_or_null(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

}  // namespace

// Only digit groups joined by single dots parse; "1..2", ".1", "1." and "1a" are refused, "01"
// reads as 1, and *numbers is written only on success.
bool parse_version_numbers(std::string_view text, std::vector<int32_t>* numbers) {
  if (text.empty()) return false;
  std::vector<int32_t> groups;
  int32_t value = 0;
  bool has_digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > kMaxVersionGroup) return false;
      has_digit = true;
    } else if (c == '.') {
      if (!has_digit) return false;
      groups.push_back(value);
      value = 0;
      has_digit = false;
    } else {
      return false;
    }
  }
  if (!has_digit) return false;
  groups.push_back(value);
  *numbers = std::move(groups);
  return true;
}

int compare_versions(std::string_view a, std::string_view b) {
  std::vector<int32_t> x, y;
  // An unparsable text on either side makes the pair compare equal (0).
  if (!parse_version_numbers(a, &x) || !parse_version_numbers(b, &y)) return 0;
  const std::size_t n = std::max(x.size(), y.size());
  // The shorter list counts as padded with zeros: "1.2" against "1.2.0" gives 0, and "1.10"
  // against "1.9" gives 1.
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t p = i < x.size() ? x[i] : 0;
    const int32_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

UpdateView load_update_view(const std::filesystem::path& data_dir, std::string_view public_key_hex) {
  UpdateView view;
  view.endpoint = kUpdateManifestUrl;
  const auto file = data_dir / kManifestFileName;
  // A file above the limit is not read at all; one that grows while it is
  // read keeps no more than one byte beyond it, enough to be refused.
  std::error_code ec;
  // A size error, such as a missing file, is ignored here; the read below then fails and returns
  // the view with no manifest loaded.
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kMaxManifestBytes) {
    // An oversized file counts as loaded but failed, which turns the update check off.
    view.manifest_loaded = true;
    view.error = kManifestTooLarge;
    view.check_enabled = false;
    return view;
  }
  std::string text;
  if (platform::read_file_chunks(file, [&](const char* data, std::size_t n) {
        // text never grows past the limit plus one byte; for example, with 262000 bytes held, a
        // 4096-byte chunk appends only 145, and read_update_manifest then refuses the text as too
        // large.
        text.append(data, std::min(n, kMaxManifestBytes + 1 - text.size()));
      })) {
    return view;
  }
  view.manifest_loaded = true;
  const UpdateManifest manifest = read_update_manifest(text, public_key_hex);
  // Any manifest failure turns the check off, which makes start_download refuse with
  // "update_disabled".
  if (!manifest.ok) {
    view.error = manifest.error;
    view.check_enabled = false;
    return view;
  }
  view.latest = manifest.version;
  view.build = manifest.build;
  for (const auto& a : manifest.artifacts) {
    // The assets are built with the same fields and "sha256:" prefix that asset_matches compares
    // against a download request.
    view.assets.push_back({{"name", a.file_name},
                           {"browser_download_url", a.url},
                           {"digest", "sha256:" + a.sha256},
                           {"size", a.size},
                           {"version", view.latest}});
  }
  std::vector<int32_t> ignored;
  // An unparsable version clears latest and the assets, but check_enabled stays as it was.
  if (!parse_version_numbers(view.latest, &ignored)) {
    view.error = kBadVersion;
    view.latest.clear();
    view.assets = nlohmann::json::array();
  }
  return view;
}

std::string download_page() {
  const auto env = platform::get_env("NORVANE_DOWNLOAD_PAGE");
  // A non-empty NORVANE_DOWNLOAD_PAGE replaces the built-in page; an empty value is ignored.
  return env && !env->empty() ? *env : std::string(kUpdateDownloadPage);
}

nlohmann::json version_answer(const UpdateView& view, const std::filesystem::path& data_dir,
                              std::string_view program_version, int64_t schema_version) {
  return nlohmann::json{
      {"version", program_version},
      {"schema_version", schema_version},
      {"latest", text_or_null(view.latest)},
      {"update_available", !view.latest.empty() && compare_versions(view.latest, program_version) == 1},
      {"download_url", view.download_url},
      {"download_page", download_page()},
      {"notes", view.notes},
      {"assets", view.assets},
      {"check",
       {{"enabled", view.check_enabled}, {"endpoint", view.endpoint}, {"interval_hours", view.interval_hours}}},
      {"manifest", view.manifest_loaded ? nlohmann::json(platform::utf8_from_path(data_dir / kManifestFileName)) : nlohmann::json()},
      {"checked_at", now_local_text()},
      {"error", text_or_null(view.error)},
  };
}

}  // namespace norvane
