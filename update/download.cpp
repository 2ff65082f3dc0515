// Request rules, safe names, the curl transfer, the package check, the copy
// to a chosen place and the download worker.
#include "update/download.h"

#include <algorithm>
#include <system_error>

#include "core/error.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/build_settings.h"
#include "update/manifest.h"

namespace norvane {

namespace {

constexpr std::size_t kMaxVersionLength = 40;
constexpr std::size_t kMaxUrlLength = 2048;
constexpr std::size_t kMinUrlLength = 9;
constexpr std::size_t kMaxFileNameLength = 120;
constexpr std::size_t kMaxExtensionLength = 10;
constexpr std::size_t kCurlLogTailBytes = 400;
constexpr char kHttpsPrefix[] = "https://";
constexpr char kPartSuffix[] = ".part";
// Names tried for the copy beside a destination on another file system.
constexpr int kMaxCopyNameAttempts = 100;
constexpr char kLogSuffix[] = ".log";
constexpr char kFallbackFileName[] = "update.bin";
constexpr char kCurlMaxSeconds[] = "900";

// The allowed byte set shared by version checks and stored file names: ASCII letters, digits, '-',
// '.', '_'.
bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool version_acceptable(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  for (unsigned char c : version) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool size_acceptable(int64_t size) { return size >= 1 && size <= kMaxUpdatePackageBytes; }

void set_text(std::string* target, const std::string& text) {
  if (target) *target = text;
}

void set_code(ErrorCode* target, const ErrorCode& code) {
  if (target) *target = code;
}

void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// A part file name curl may be given as it stands: printable ASCII without
// the quotation mark and the backslash.
bool plain_ascii_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < '!' || c > '~' || c == '"' || c == '\\') return false;
  }
  return true;
}

UpdateDownloadResult failure(const ErrorCode& code, const std::string& message) {
  UpdateDownloadResult r;
  r.code = code;
  r.message = message;
  return r;
}

// A verified package at `path`.
UpdateDownloadResult success(const std::filesystem::path& path, const UpdateVerifyResult& check) {
  UpdateDownloadResult r;
  r.ok = true;
  r.path = platform::utf8_from_path(path);
  r.size = check.size;
  r.sha256 = check.sha256;
  return r;
}

}  // namespace

const std::vector<std::string>& allowed_update_hosts() {
  static const std::vector<std::string> hosts = {
      "github.com",
      "api.github.com",
      "objects.githubusercontent.com",
      "github-releases.githubusercontent.com",
      to_lower_ascii(kUpdateServerHost),
  };
  return hosts;
}

bool is_allowed_update_url(const std::string& url) {
  if (url.size() < kMinUrlLength || url.rfind(kHttpsPrefix, 0) != 0 || url.size() > kMaxUrlLength) return false;
  const std::size_t host_start = sizeof kHttpsPrefix - 1;
  const std::size_t end = url.find_first_of("/?#", host_start);
  if (end == std::string::npos || url[end] != '/') return false;
  const std::string host = url.substr(host_start, end - host_start);
  if (host.empty() || host.find_first_of("@:") != std::string::npos) return false;
  const auto& hosts = allowed_update_hosts();
  // Only the host is lower-cased before the comparison, so "GitHub.COM" matches while the path
  // keeps its case.
  return std::find(hosts.begin(), hosts.end(), to_lower_ascii(host)) != hosts.end();
}

std::optional<ErrorCode> validate_update_request(const UpdateDownloadRequest& request) {
  if (!version_acceptable(request.version)) return err::kManifestInvalid;
  if (!is_allowed_update_url(request.url)) return err::kEndpointNotAllowed;
  if (!is_hex64(request.sha256)) return err::kManifestInvalid;
  if (!size_acceptable(request.size)) return err::kManifestInvalid;
  return std::nullopt;
}

std::string update_request_error_message(const UpdateDownloadRequest& request) {
  const std::optional<ErrorCode> code = validate_update_request(request);
  if (!code) return {};
  // The remaining checks repeat validation in the same order to pick the message for a
  // manifest_invalid code.
  if (*code == err::kEndpointNotAllowed) return "更新包地址不在允许的固定 HTTPS 域名内";
  if (!version_acceptable(request.version)) return "更新清单里的版本号不合法";
  if (!is_hex64(request.sha256)) return "更新清单缺少合法的 SHA256";
  if (request.size == 0) return "更新清单缺少字节数";
  return "更新包超过 300 MB 上限";
}

std::string sanitize_update_file_name(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\");
  // Only the last component after '/' or '\\' is kept, so "../a b.exe." becomes "a b.exe.", then
  // "a_b.exe." and, after its trailing point is removed, "a_b.exe".
  std::string safe = cut == std::string::npos ? name : name.substr(cut + 1);
  for (char& c : safe) {
    if (!is_name_char(static_cast<unsigned char>(c))) c = '_';
  }
  while (!safe.empty() && safe.back() == '.') safe.pop_back();
  if (safe.empty()) return kFallbackFileName;
  if (safe.size() > kMaxFileNameLength) {
    // The extension starts at the first point and is kept only when it spans at most 10 bytes. A
    // 125-byte name whose only point starts ".exe" keeps 116 bytes plus ".exe", giving 120; a name
    // with an earlier point is simply cut to 120.
    const std::size_t dot = safe.find('.');
    std::string extension;
    if (dot != std::string::npos && safe.size() - dot <= kMaxExtensionLength) extension = safe.substr(dot);
    safe = safe.substr(0, kMaxFileNameLength - extension.size()) + extension;
  }
  return safe;
}

std::filesystem::path update_part_path(const std::filesystem::path& updates_dir, const std::string& file_name) {
  return updates_dir / (sanitize_update_file_name(file_name) + kPartSuffix);
}

UpdateVerifyResult verify_update_file(const std::filesystem::path& file, int64_t expected_size,
                                      const std::string& expected_sha256) {
  UpdateVerifyResult r;
  if (!is_hex64(expected_sha256)) {
    r.code = err::kManifestInvalid;
    r.message = "清单里的 SHA256 不合法";
    return r;
  }
  std::error_code ec;
  // The size is compared before hashing, so a wrong-sized file fails without reading its contents.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    r.code = err::kDownloadFailed;
    r.message = "无法读取更新包大小：" + ec.message();
    return r;
  }
  r.size = static_cast<int64_t>(size);
  if (r.size != expected_size) {
    r.code = err::kDownloadFailed;
    r.message = "字节数不符：清单 " + std::to_string(expected_size) + "，实际 " + std::to_string(r.size);
    return r;
  }
  try {
    r.sha256 = sha256_file_hex(file);
  } catch (const std::exception& e) {
    r.code = err::kDownloadFailed;
    r.message = std::string("无法计算 SHA256：") + e.what();
    return r;
  }
  // Both digests are lower-cased, so either case in the manifest matches.
  if (to_lower_ascii(r.sha256) != to_lower_ascii(expected_sha256)) {
    r.code = err::kChecksumMismatch;
    r.message = "SHA256 不符：清单 " + expected_sha256 + "，实际 " + r.sha256;
    return r;
  }
  r.ok = true;
  return r;
}

UpdateDownloadResult download_update(const std::filesystem::path& updates_dir, const UpdateDownloadRequest& request,
                                     const UpdateDownloader& downloader) {
  const std::string rule_message = update_request_error_message(request);
  // A non-empty message only comes from a request that failed validation, so the code obtained
  // here is present.
  if (!rule_message.empty()) return failure(*validate_update_request(request), rule_message);

  if (auto ec = platform::create_private_dirs(updates_dir)) {
    return failure(err::kDownloadFailed, "无法创建 updates 目录：" + ec.message());
  }
  const auto final_path = updates_dir / sanitize_update_file_name(request.file_name);
  std::error_code ec;
  // symlink_status makes a link at the final name count as present even when its target is gone.
  // Such a link fails verification and is removed rather than followed into a download.
  if (std::filesystem::exists(std::filesystem::symlink_status(final_path, ec))) {
    const UpdateVerifyResult present = verify_update_file(final_path, request.size, request.sha256);
    // A package already there and matching size and digest is reused without any transfer.
    if (present.ok) return success(final_path, present);
    remove_quietly(final_path);
  }

  auto part = final_path;
  part += kPartSuffix;
  // A leftover part file from an earlier run is removed first, so the check never sees stale
  // bytes.
  remove_quietly(part);
  std::string message;
  ErrorCode code = err::kDownloadFailed;
  // A missing downloader is treated like a failed transfer, with the code left at download_failed
  // unless the downloader set another.
  if (!downloader || !downloader(request.url, part, &message, &code)) {
    remove_quietly(part);
    return failure(code,
                   "下载失败：" + (message.empty() ? std::string("未知原因") : message));
  }
  const UpdateVerifyResult check = verify_update_file(part, request.size, request.sha256);
  if (!check.ok) {
    remove_quietly(part);
    return failure(check.code, "更新包校验失败，已删除残件：" + check.message);
  }
  // The old final file is removed before the rename so the verified part file takes its place.
  remove_quietly(final_path);
  std::filesystem::rename(part, final_path, ec);
  if (ec) {
    remove_quietly(part);
    return failure(err::kDownloadFailed, "更新包落盘失败：" + ec.message());
  }
  return success(final_path, check);
}

std::vector<std::string> curl_arguments(const std::string& program, const std::string& part_name,
                                        const std::string& url) {
  // The part and log names are bare file names, relative to the updates folder in which
  // run_curl_download starts curl.
  return {program,
          "--fail",
          "--silent",
          "--show-error",
          "--location",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--tlsv1.2",
          "--max-time",
          kCurlMaxSeconds,
          "--max-filesize",
          std::to_string(kMaxUpdatePackageBytes),
          "--output",
          part_name,
          "--stderr",
          part_name + kLogSuffix,
          // The address comes from the request: brackets and braces in it
          // must not turn into curl's ranges of many addresses.
          "--globoff",
          url};
}

bool manifest_lists_package(const UpdateView& view, const std::string& stored_name, int64_t size,
                            const std::string& sha256) {
  // Only a loaded manifest with checks enabled can list a package.
  if (!view.manifest_loaded || !view.check_enabled) return false;
  const std::string digest = "sha256:" + to_lower_ascii(sha256);
  for (const auto& asset : view.assets) {
    // The manifest's name is sanitized before comparison because stored names are always
    // sanitized, and the digest must read "sha256:" plus the lower-case hex.
    if (sanitize_update_file_name(asset.value("name", std::string())) == stored_name &&
        asset.value("size", int64_t{0}) == size && to_lower_ascii(asset.value("digest", std::string())) == digest) {
      return true;
    }
  }
  return false;
}

bool lies_within_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (path.empty() || folder.empty()) return false;
  std::error_code ec;
  // Both paths are resolved before comparing, so links and ".." cannot lead outside. For a folder
  // "/d/updates", the path "/d/updates/../x" gives "../x" and is refused, and the folder itself
  // gives "." and is refused too.
  const auto resolved_folder = std::filesystem::weakly_canonical(folder, ec);
  if (ec || resolved_folder.empty()) return false;
  const auto resolved_path = std::filesystem::weakly_canonical(path, ec);
  if (ec || resolved_path.empty()) return false;
  const auto relative = resolved_path.lexically_relative(resolved_folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool run_curl_download(const std::string& url, const std::filesystem::path& part, std::string* message,
                       ErrorCode* code) {
  const auto env = platform::get_env("NORVANE_CURL");
  // An empty NORVANE_CURL counts as unset and falls back to "curl".
  const std::string program = env && !env->empty() ? *env : "curl";
  const auto folder = part.parent_path();
  const std::string name = platform::utf8_from_path(part.filename());
  // The name is passed to curl as given and relative to the folder, so anything but plain
  // printable ASCII is refused.
  if (!plain_ascii_name(name)) {
    set_text(message, "更新包落盘文件名含非 ASCII 字节（应已 sanitize）：" + name);
    set_code(code, err::kDownloadFailed);
    return false;
  }
  const auto log = folder / (name + kLogSuffix);
  remove_quietly(part);
  // The old part and log files are removed so a failure reports only this run's curl output.
  remove_quietly(log);

  const platform::ProgramRun run = platform::run_program_and_wait(curl_arguments(program, name, url), folder);
  if (run.started && run.exit_code == 0) {
    remove_quietly(log);
    return true;
  }
  // The message names either a failed start or curl's exit code, followed by the last 400 bytes of
  // its error log when that log is readable.
  std::string text = !run.started ? "无法启动 curl（系统未提供或不可执行）" : "curl 退出码 " + std::to_string(run.exit_code);
  const std::string tail = read_log_tail(log, kCurlLogTailBytes);
  if (!tail.empty()) text += "：" + tail;
  remove_quietly(part);
  remove_quietly(log);
  set_text(message, text);
  set_code(code, err::kDownloadFailed);
  return false;
}

std::string read_log_tail(const std::filesystem::path& file, std::size_t limit) {
  std::string all;
  if (platform::read_file_chunks(file, [&](const char* data, std::size_t size) { all.append(data, size); })) {
    return {};
  }
  // Keeps the last `limit` bytes, where the most recent error lines usually are.
  if (all.size() > limit) all = all.substr(all.size() - limit);
  for (char& c : all) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  while (!all.empty() && all.back() == ' ') all.pop_back();
  return all;
}

bool save_update_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                      std::string* error) {
  if (source.empty() || destination.empty()) {
    set_text(error, "更新包保存失败：路径为空");
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    set_text(error, "更新包保存失败：源文件不存在");
    return false;
  }
  // symlink_status makes even a dangling link at the destination count as taken.
  if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
    set_text(error, "更新包保存失败：目标已存在，不会覆盖：" + platform::utf8_from_path(destination));
    return false;
  }
  // A same-file-system move happens first and never replaces an existing destination.
  ec = platform::rename_no_replace(source, destination);
  if (!ec) return true;
  if (ec == std::errc::file_exists) {
    set_text(error, "更新包保存失败：目标已存在，不会覆盖：" + platform::utf8_from_path(destination));
    return false;
  }
  // Another file system: copy beside the destination under a name nobody
  // holds (a file already there is someone else's and stays), then move the
  // copy into place, again without replacing anything.
  std::filesystem::path temp;
  // Tries "dest.part", then "dest.part-2" up to "dest.part-100". copy_options::none makes an
  // existing name fail with file_exists, so the next name is tried and no existing file is
  // overwritten.
  for (int attempt = 1; attempt <= kMaxCopyNameAttempts; ++attempt) {
    temp = destination;
    temp += kPartSuffix;
    if (attempt > 1) temp += "-" + std::to_string(attempt);
    std::filesystem::copy_file(source, temp, std::filesystem::copy_options::none, ec);
    if (ec != std::errc::file_exists) break;
  }
  if (ec) {
    // When all names were taken, temp names another file and is left alone; any other error
    // removes the partial copy.
    if (ec != std::errc::file_exists) remove_quietly(temp);
    set_text(error, "更新包保存失败：" + ec.message());
    return false;
  }
  ec = platform::rename_no_replace(temp, destination);
  if (ec) {
    remove_quietly(temp);
    set_text(error, ec == std::errc::file_exists ? "更新包保存失败：目标已存在，不会覆盖：" + platform::utf8_from_path(destination)
                                                 : "更新包保存失败：" + ec.message());
    return false;
  }
  // The source is removed only after the copy has been moved into place.
  remove_quietly(source);
  return true;
}

void UpdateDownload::begin(int64_t total, const std::filesystem::path& part_path) {
  MutexLock lock(mutex_);
  // The install check comes first, so an install in progress is reported even when a download also
  // runs.
  if (installing_) throw AppError(err::kInstallBusy, "已在安装中，请稍候");
  if (state_ == "running") throw AppError(err::kUpdateBusy, "已有更新包正在下载，请稍候");
  // Testing and setting the state under one lock lets only one caller start a download.
  state_ = "running";
  total_ = total;
  received_ = 0;
  part_path_ = part_path;
  path_.clear();
  sha256_.clear();
  code_.reset();
  error_.clear();
}

void UpdateDownload::finish(const UpdateDownloadResult& result) {
  MutexLock lock(mutex_);
  // Clearing the part path stops status from reading the part file's size after the transfer ends.
  part_path_.clear();
  if (result.ok) {
    state_ = "done";
    path_ = result.path;
    sha256_ = result.sha256;
    received_ = result.size;
    // On success received_ and total_ both become the actual verified size.
    total_ = result.size;
  } else {
    state_ = "failed";
    code_ = result.code;
    error_ = result.message;
  }
}

UpdateDownloadStatus UpdateDownload::status() const {
  MutexLock lock(mutex_);
  UpdateDownloadStatus s;
  s.state = state_;
  s.received = received_;
  // While running, progress is the part file's current size; until that file exists, received_
  // stays 0.
  if (state_ == "running" && !part_path_.empty()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(part_path_, ec);
    if (!ec) s.received = static_cast<int64_t>(size);
  }
  s.total = total_;
  s.path = path_;
  s.sha256 = sha256_;
  s.code = code_;
  s.error = error_;
  return s;
}

std::optional<FinishedDownload> UpdateDownload::finished() const {
  MutexLock lock(mutex_);
  if (state_ != "done") return std::nullopt;
  // total_ here is the verified size that finish stored.
  return FinishedDownload{platform::path_from_utf8(path_), sha256_, total_};
}

bool UpdateDownload::claim_install() {
  MutexLock lock(mutex_);
  // Test and set happen under one lock, so two concurrent install requests cannot both succeed.
  if (installing_) return false;
  installing_ = true;
  return true;
}

void UpdateDownload::release_install() {
  MutexLock lock(mutex_);
  installing_ = false;
}

bool UpdateDownload::installing() const {
  MutexLock lock(mutex_);
  return installing_;
}

void update_download_worker(const DownloadJob& job) {
  UpdateDownloadResult result;
  try {
    result = download_update(job.updates_dir, job.request, run_curl_download);
    // A requested copy that fails turns the whole result into a save_failed failure, so the record
    // does not point at a package that is not where it was asked to be.
    if (result.ok && !job.save_path.empty()) {
      std::string error;
      if (save_update_copy(platform::path_from_utf8(result.path), job.save_path, &error)) {
        result.path = platform::utf8_from_path(job.save_path);
      } else {
        result.ok = false;
        result.code = err::kSaveFailed;
        result.message = error;
      }
    }
  } catch (const std::exception& e) {
    // Exceptions are caught so finish always runs and the record never stays "running".
    result = failure(err::kDownloadFailed, std::string("下载失败：") + e.what());
  }
  job.download->finish(result);
}

// The job is owned here and destroyed when the thread ends, dropping its reference to the shared
// record.
void download_thread_entry(std::unique_ptr<DownloadJob> job) { update_download_worker(*job); }

}  // namespace norvane
