// The update assistant's run.
#include "update/assistant.h"

#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_file.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/download.h"
#include "update/manifest.h"

namespace norvane {

namespace {

constexpr char kInstallerLogName[] = "inno-install.log";
constexpr const char* kSilentSwitches[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};
constexpr int kExitSignalled = 1;

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Why the package must not run, or "" when it is the one the install route
// checked: a download of the same name in the meantime may have replaced it.
std::string package_refusal(const UpdateAssistantRequest& request) {
  // Refuses without touching the file when the hand-off lacks a positive size or a 64-digit hex
  // SHA-256; otherwise the package is measured and hashed again, so a file swapped after the
  // install route's check fails here.
  if (request.expect_size <= 0 || !is_hex64(request.expect_sha256)) {
    return "协助器未收到安装包的字节数与 SHA256（--expect-size、--expect-sha256），不运行安装包";
  }
  const UpdateVerifyResult check = verify_update_file(request.setup, request.expect_size, request.expect_sha256);
  if (!check.ok) return "安装包在交给协助器后已改变，不运行安装包：" + check.message;
  return {};
}

}  // namespace

// Wraps the platform runner into the header's ProcessResult, turning a failed start into a message
// and a negative exit code into kExitSignalled (1).
ProcessResult run_process_and_wait(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  ProcessResult r;
  const platform::ProgramRun run = platform::run_program_and_wait(args, cwd);
  if (!run.started) {
    // An empty argument list still yields a message, with an empty program name.
    r.error = "无法启动 " + (args.empty() ? std::string() : args.front()) + "：" + platform::error_code_text(run.error);
    return r;
  }
  r.started = true;
  r.exit_code = run.exit_code < 0 ? kExitSignalled : run.exit_code;
  return r;
}

// Tries the version resource first; only when it yields nothing is the whole file read into memory
// and scanned for the marker.
std::string read_product_version(const std::filesystem::path& program) {
  if (program.empty()) return {};
  // A Windows program names its version in its version resource.
  std::string version = platform::program_version_resource(program);
  if (!version.empty()) return version;
  std::string bytes;
  // A true result from the chunk reader means the read failed, and then no version is reported.
  if (platform::read_file_chunks(program, [&](const char* data, std::size_t size) { bytes.append(data, size); })) {
    return {};
  }
  // The reader's own copy of the marker text (a string constant of this
  // code) is followed by no digits; only a marker with a version counts.
  const std::string_view marker = kProductVersionMarker;
  // Each search resumes one byte past the last hit, so a bare marker does not hide a later one.
  // For example, with the marker followed by NUL and later by "1.4.2x", the first hit has no
  // version bytes and is skipped, and the second returns "1.4.2".
  for (std::size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
    std::size_t end = at + marker.size();
    while (end < bytes.size() && is_version_char(bytes[end])) ++end;
    if (end > at + marker.size()) return bytes.substr(at + marker.size(), end - at - marker.size());
  }
  return {};
}

int run_update_assistant(const UpdateAssistantRequest& request) {
  // The wait's outcome is ignored: after at most kAssistantWaitMs the install goes ahead even if
  // the old server still runs.
  if (request.wait_pid != 0) (void)platform::wait_for_process_end(request.wait_pid, kAssistantWaitMs);

  // With no relaunch path, the bare console program name is used, resolved against the current
  // directory.
  const std::filesystem::path installed =
      request.relaunch.empty() ? std::filesystem::path(kConsoleProgramName)
                               : request.relaunch.parent_path() / kConsoleProgramName;
  // These defaults are what the result keeps when the installer never runs: exit_code -1 and an
  // empty version_after.
  nlohmann::json result = {
      {"setup", platform::utf8_from_path(request.setup)},
      {"installed_server", platform::utf8_from_path(installed)},
      {"version_before", read_product_version(installed)},
      {"exit_code", -1},
      {"version_after", ""},
      {"error", ""},
      {"finished_at", ""},
  };
  // The data directory is two levels above the result file, e.g.
  // "/data/updates/install-result.json" gives "/data".
  const auto data_dir = request.result.parent_path().parent_path();
  (void)write_apply_state(data_dir, ApplyStep::kVerifying, "协助器已接管，正在调用安装器", nullptr);

  std::error_code ec;
  // An error while testing existence counts as a missing package, and the package is checked only
  // once it is known to be there.
  const bool present = !request.setup.empty() && std::filesystem::exists(request.setup, ec);
  const std::string refusal = present ? package_refusal(request) : std::string();
  if (present && !refusal.empty()) {
    result["error"] = refusal;
  } else if (present) {
    const auto folder = request.setup.parent_path();
    const auto log = folder / kInstallerLogName;
    // The downloaded package arrives without the executable bit.
    (void)platform::make_owner_executable(request.setup);
    std::vector<std::string> args = {platform::utf8_from_path(request.setup)};
    for (const char* s : kSilentSwitches) args.push_back(s);
    args.push_back("/LOG=" + platform::utf8_from_path(log));
    // The installer runs in its own folder and is waited for without a time limit.
    const ProcessResult run = run_process_and_wait(args, folder);
    if (run.started) {
      result["exit_code"] = run.exit_code;
      // The version after is read only when the installer started, so a refusal or failed start
      // leaves it empty.
      result["version_after"] = read_product_version(installed);
    } else {
      result["error"] = run.error;
    }
  } else {
    result["error"] = "安装包不存在：" + platform::utf8_from_path(request.setup);
  }
  result["finished_at"] = now_utc_iso();

  // exit_code is -1 whenever the installer did not run, so success needs both a zero code and an
  // empty error.
  const int exit_code = result["exit_code"].get<int>();
  const bool succeeded = exit_code == 0 && result["error"].get<std::string>().empty();
  (void)write_apply_state(data_dir, succeeded ? ApplyStep::kDone : ApplyStep::kFailed,
                          "安装器退出码 " + std::to_string(exit_code), nullptr);
  // A failed write of the result only warns; the exit code and the relaunch do not depend on it.
  if (!write_json_replace(request.result, result)) {
    std::cerr << "警告：无法写入安装结果 " << platform::utf8_from_path(request.result) << std::endl;
  }

  // The relaunch happens whether or not the install succeeded, but only if the relaunch program
  // still exists; it is started detached so this process can return.
  if (!request.relaunch.empty() && std::filesystem::exists(request.relaunch, ec)) {
    std::vector<std::string> args = {platform::utf8_from_path(request.relaunch)};
    args.insert(args.end(), request.relaunch_args.begin(), request.relaunch_args.end());
    (void)platform::start_detached_program(args, request.relaunch.parent_path(), nullptr);
  }
  return exit_code == 0 ? 0 : 1;
}

}  // namespace norvane
