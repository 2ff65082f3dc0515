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
// record it holds. Its members take its own mutex, which guards every field
// and is held only to test or set them (and to read the part file's size for
// the status), never while downloading or checking.
#ifndef NORVANE_UPDATE_DOWNLOAD_H_
#define NORVANE_UPDATE_DOWNLOAD_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/thread_annotations.h"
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

// What the status route reports of the record.
struct UpdateDownloadStatus {
  std::string state;  // "idle", "running", "done", "failed"
  int64_t received = 0;  // while running, the part file's size when it can be read
  int64_t total = 0;
  std::string path;
  std::string sha256;
  std::optional<ErrorCode> code;  // of a failed download; nothing otherwise
  std::string error;
};

// The verified package of a finished download.
struct FinishedDownload {
  std::filesystem::path path;
  std::string sha256;
  int64_t size = 0;
};

// The one download of a server, and the install flag. Every member takes
// the record's own mutex for the test or change it makes and releases it
// before returning; the mutex is never held while downloading or checking.
class UpdateDownload {
 public:
  UpdateDownload() = default;
  UpdateDownload(const UpdateDownload&) = delete;
  UpdateDownload& operator=(const UpdateDownload&) = delete;

  // Moves any state but "running" to "running" for a transfer of `total`
  // bytes into `part_path`, clearing the last outcome. Throws AppError
  // "install_busy" while an install is under way (the assistant runs the
  // package up to two minutes after the install route checked it, and a
  // download of the same name must not replace it) and "update_busy" while
  // a download runs; the test and the change are one step.
  void begin(int64_t total, const std::filesystem::path& part_path) NORVANE_EXCLUDES(mutex_);
  // Records the outcome of the transfer begun: "done" with the package, or
  // "failed" with its code and message.
  void finish(const UpdateDownloadResult& result) NORVANE_EXCLUDES(mutex_);

  UpdateDownloadStatus status() const NORVANE_EXCLUDES(mutex_);
  // The package while the state is "done"; nothing otherwise.
  std::optional<FinishedDownload> finished() const NORVANE_EXCLUDES(mutex_);

  // Sets the install flag; false when it was set already.
  bool claim_install() NORVANE_EXCLUDES(mutex_);
  // Clears it again, after an install request that failed.
  void release_install() NORVANE_EXCLUDES(mutex_);
  bool installing() const NORVANE_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::string state_ NORVANE_GUARDED_BY(mutex_) = "idle";
  // Set by an accepted install request; refuses further ones while set.
  bool installing_ NORVANE_GUARDED_BY(mutex_) = false;
  int64_t total_ NORVANE_GUARDED_BY(mutex_) = 0;     // expected size of the running or last download
  int64_t received_ NORVANE_GUARDED_BY(mutex_) = 0;  // 0 while running, the package size when done
  std::filesystem::path part_path_ NORVANE_GUARDED_BY(mutex_);  // of the running download; empty otherwise
  std::string path_ NORVANE_GUARDED_BY(mutex_);  // UTF-8 path of the finished package or its saved copy
  std::string sha256_ NORVANE_GUARDED_BY(mutex_);
  // Of a failed download ("save_failed" when only the copy failed).
  std::optional<ErrorCode> code_ NORVANE_GUARDED_BY(mutex_);
  std::string error_ NORVANE_GUARDED_BY(mutex_);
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
