// The two small steps start_server runs for the update chain: removing what
// interrupted downloads left in the data directory's "updates" folder, and
// recording in "app-started.marker" that a server of this version started.
//
// The marker is one JSON object {"started_at": local time
// "%Y-%m-%dT%H:%M:%S", "version": the program's version}, written atomically
// at every start and never read by the system.
#ifndef NORVANE_UPDATE_START_MARKER_H_
#define NORVANE_UPDATE_START_MARKER_H_

#include <filesystem>
#include <string>
#include <system_error>

namespace norvane {

inline constexpr char kStartMarkerFileName[] = "app-started.marker";
inline constexpr char kUpdatesFolderName[] = "updates";

// Writes the marker; false with the atomic writer's error text in *error
// and the system's error in *cause (each when given) on failure.
bool write_app_started_marker(const std::filesystem::path& data_dir, const std::string& version, std::string* error,
                              std::error_code* cause = nullptr);

// Deletes the entries of the folder (not recursive) whose names end in
// ".part" or ".log", byte for byte and case-sensitive: unfinished packages,
// curl's error output and the installer's log. A missing or unreadable
// folder is left alone; the first deletion that fails ends the clean-up
// quietly. An error while moving to the next entry is thrown as
// std::filesystem::filesystem_error "directory_iterator::operator++".
void cleanup_update_leftovers(const std::filesystem::path& updates_dir);

}  // namespace norvane

#endif  // NORVANE_UPDATE_START_MARKER_H_
