// Update package downloads: the rules a download request must meet, the safe
// name under which a package is stored in the data directory's "updates"
// folder, the transfer by the outside curl program, the size and SHA-256
// check, the reuse of a package already verified, the optional copy to a
// place the administrator chose, and the record of the one download a
// server runs at a time.
//
// Files in the updates folder: the package under its safe name, the part
// file (safe name + ".part") while a transfer runs and curl's error output
// (part file name + ".log") while curl runs. The package is never held in
// memory. Nothing here throws out of the worker: every failure ends the
// record in "failed" with a code and a message; the part file and curl's
// log are deleted on every failure, and a package that failed its check too.
//
// UpdateDownload is shared through a shared pointer by the server state and
// a running job, so a worker that outlives the server writes only into the
// record it holds. Its mutex guards every other field and is held only to
// test or set them, never while downloading or checking.
#ifndef NORVANE_UPDATE_DOWNLOAD_H_
#define NORVANE_UPDATE_DOWNLOAD_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "update/version.h"

namespace norvane {

// Packages above 300 MiB are refused before any transfer, and cut off by
// curl itself.
inline constexpr int64_t kMaxUpdatePackageBytes = 314572800;

struct UpdateDownloadRequest {
  std::string version;
  std::string file_name;  // as the manifest gives it
  std::string url;
  std::string sha256;     // hexadecimal, either case
  int64_t size = 0;       // bytes
};

struct UpdateDownloadResult {
  bool ok = false;
  std::string path;     // UTF-8 path of the verified package
  ErrorCode code = err::kDownloadFailed;  // when not ok
  std::string message;  // when not ok
  int64_t size = 0;
  std::string sha256;   // computed, lowercase
};

struct UpdateVerifyResult {
  bool ok = false;
  ErrorCode code = err::kDownloadFailed;  // when not ok
  std::string message;
  int64_t size = 0;    // the file's actual size once read
  std::string sha256;  // the computed digest once computed
};

// The one download of a server.
struct UpdateDownload {
  std::mutex mutex;
  std::string state = "idle";  // "idle", "running", "done", "failed"
  // Set by an accepted install request; refuses further ones while set.
  bool installing = false;
  int64_t total = 0;     // expected size of the running or last download
  int64_t received = 0;  // 0 while running, the package size when done
  std::filesystem::path part_path;  // of the running download; empty otherwise
  std::string path;      // UTF-8 path of the finished package or its saved copy
  std::string sha256;
  std::string code;      // of a failed download ("save_failed" when only the copy failed)
  std::string error;
};

struct DownloadJob {
  std::shared_ptr<UpdateDownload> download;
  std::filesystem::path updates_dir;
  UpdateDownloadRequest request;
  std::filesystem::path save_path;  // empty: no copy
};

// Fetches url into the part file; false with a message (and optionally a
// code) on failure. The system passes run_curl_download.
using UpdateDownloader =
    std::function<bool(const std::string& url, const std::filesystem::path& part, std::string* message, ErrorCode* code)>;

// Nothing when acceptable, else "manifest_invalid" (version of 1 to 40 letters,
// digits, "-", "." or "_"; SHA-256 of 64 hex digits; size 1 to 300 MiB) or
// "endpoint_not_allowed" (URL), checked in the order version, URL, SHA-256,
// size.
std::optional<ErrorCode> validate_update_request(const UpdateDownloadRequest& request);
// The message of that code ("" when acceptable).
std::string update_request_error_message(const UpdateDownloadRequest& request);

// "https://" (exactly), then one of the five allowed hosts (any letter case;
// no user information, no port; "/" must end it), at most 2,048 characters.
bool is_allowed_update_url(const std::string& url);

// The five allowed download hosts: the code-hosting service's main, API and
// two release-download hosts, and the update server's host.
const std::vector<std::string>& allowed_update_hosts();

std::string ascii_lower(std::string text);

// The last path component, every byte outside [A-Za-z0-9._-] made "_",
// trailing points removed, "update.bin" when empty, cut to 120 characters
// keeping an extension of up to 10.
std::string sanitize_update_file_name(const std::string& name);
std::filesystem::path update_part_path(const std::filesystem::path& updates_dir, const std::string& file_name);

// Checks, reuses a verified package already present, or downloads to the
// part file, verifies and moves it into place.
UpdateDownloadResult download_update(const std::filesystem::path& updates_dir, const UpdateDownloadRequest& request,
                                     const UpdateDownloader& downloader);

// Whether `path` lies inside `folder` (not the folder itself) once both are
// resolved: symbolic links and "." and ".." as far as the paths exist, the
// rest normalised, so neither a link nor ".." can lead out. False when
// either cannot be resolved or the folder is empty.
bool lies_within_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The downloader: $NORVANE_CURL (else "curl" from PATH) with the fixed
// 20-argument list (URL globbing off), in the part file's folder.
bool run_curl_download(const std::string& url, const std::filesystem::path& part, std::string* message,
                       ErrorCode* code);

// The arguments run_curl_download passes (the program first).
std::vector<std::string> curl_arguments(const std::string& program, const std::string& part_name,
                                        const std::string& url);

// The last `limit` bytes of the file with tabs and line ends made blanks
// and trailing blanks removed; "" when unreadable.
std::string read_log_tail(const std::filesystem::path& file, std::size_t limit);

UpdateVerifyResult verify_update_file(const std::filesystem::path& file, int64_t expected_size,
                                      const std::string& expected_sha256);

// Whether the verified manifest of `view` lists a package stored under
// `stored_name` (a name in the updates folder: the listed file name as
// sanitize_update_file_name makes it) with this size and SHA-256 (either
// letter case). False for a view without a verified manifest.
bool manifest_lists_package(const UpdateView& view, const std::string& stored_name, int64_t size,
                            const std::string& sha256);

// Moves the package to the destination, copying across file systems. An
// existing destination is never replaced: that is a failure, so a download
// cannot overwrite another file the server's user could write.
bool save_update_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                      std::string* error);

// Runs the download of the job and records its outcome in the record.
void update_download_worker(const DownloadJob& job);
// The body of the detached download thread; owns its job.
void download_thread_entry(std::unique_ptr<DownloadJob> job);

}  // namespace norvane

#endif  // NORVANE_UPDATE_DOWNLOAD_H_
