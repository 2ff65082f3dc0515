// Version numbers, and what the server knows about updates at the moment of
// a request: the update view built from the signed manifest in the data
// directory, and the answer of the version route.
//
// A version text is one or more groups of decimal digits separated by single
// points ("1.2.6"), each group at most 100,000,000; leading zeros are
// allowed. Nothing is cached: every view reads manifest.json again, so a
// manifest placed into the data directory counts from the next request on.
// All functions keep no state and may run on any thread.
#ifndef NORVANE_UPDATE_VERSION_H_
#define NORVANE_UPDATE_VERSION_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane {

inline constexpr char kManifestFileName[] = "manifest.json";
inline constexpr int32_t kDefaultCheckIntervalHours = 24;

// True, with the groups in *numbers, when the text is a version.
bool parse_version_numbers(std::string_view text, std::vector<int32_t>* numbers);

// 1 when a is newer than b, -1 when older, 0 when equal (a missing group
// counts as 0) or when either is no version.
int compare_versions(std::string_view a, std::string_view b);

struct UpdateView {
  bool manifest_loaded = false;  // manifest.json could be opened
  std::string latest;            // the offered version, empty when none
  int64_t build = 0;
  std::string download_url;      // always empty
  std::string notes;             // always empty
  std::string error;             // why the manifest is not usable; empty when it is or when there is none
  // One object per kept package: "browser_download_url", "digest"
  // ("sha256:" + digest as written), "name", "size", "version" (= latest).
  nlohmann::json assets = nlohmann::json::array();
  bool check_enabled = true;     // false once a manifest failed its checks
  std::string endpoint;          // the release document the page checks
  int32_t interval_hours = kDefaultCheckIntervalHours;
};

// The view of the data directory's manifest.json checked against the key
// (64 hexadecimal digits). Never throws for a missing or bad manifest: a
// missing file gives the defaults; one that fails verification or reading
// gives its message in `error` and check_enabled false; a verified one whose
// version is no version text gives "更新清单中的版本号不合法" with no
// latest and no assets (checks stay enabled). A file above
// kMaxManifestBytes (update/manifest.h) is not read: it fails with
// kManifestTooLarge.
UpdateView load_update_view(const std::filesystem::path& data_dir, std::string_view public_key_hex);

// The download page: $NORVANE_DOWNLOAD_PAGE when set and not empty, else the
// built-in one.
std::string download_page();

// The answer of GET /api/version: "assets", "check" {"enabled", "endpoint",
// "interval_hours"}, "checked_at" (local time), "download_page",
// "download_url", "error" (null when empty), "latest" (null when empty),
// "manifest" (its path when loaded, else null), "notes", "schema_version",
// "update_available", "version".
nlohmann::json version_answer(const UpdateView& view, const std::filesystem::path& data_dir,
                              std::string_view program_version, int64_t schema_version);

}  // namespace norvane

#endif  // NORVANE_UPDATE_VERSION_H_
