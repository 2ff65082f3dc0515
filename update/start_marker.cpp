// The start marker and the clean-up of leftover downloads.
#include "update/start_marker.h"

#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_file.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

// Suffixes are compared with the bytes of the UTF-8 name, so ".PART" or ".Log" entries are kept.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kLogSuffix = ".log";

}  // namespace

bool write_app_started_marker(const std::filesystem::path& data_dir, const std::string& version, std::string* error,
                              std::error_code* cause) {
  // The file is replaced through write_json_atomic, so a reader never sees a half-written marker.
  return write_json_atomic(data_dir / kStartMarkerFileName,
                           nlohmann::json{{"started_at", now_local_iso()}, {"version", version}}, error, cause);
}

void cleanup_update_leftovers(const std::filesystem::path& updates_dir) {
  std::error_code ec;
  // A missing folder, or a path that is not a directory, ends the clean-up quietly, and the error
  // code is discarded.
  if (!std::filesystem::is_directory(updates_dir, ec)) return;
  std::filesystem::directory_iterator it(updates_dir, ec);
  if (ec) return;
  // increment(ec) reports errors instead of throwing, so the loop can stop first and the error is
  // thrown after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::utf8_from_path(it->path().filename());
    if (name.ends_with(kPartSuffix) || name.ends_with(kLogSuffix)) {
      // remove() deletes a file, or a folder only when it is empty.
      std::error_code removed;
      // Failing to remove an entry, such as a non-empty folder named "x.part", returns without an
      // error and leaves later entries in place.
      if (!std::filesystem::remove(it->path(), removed) || removed) return;
    }
  }
  // Only an error from moving to the next entry can reach this point; errors from opening the
  // folder already returned.
  if (ec) throw std::filesystem::filesystem_error("directory_iterator::operator++", updates_dir, ec);
}

}  // namespace norvane
