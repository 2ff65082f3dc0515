// Apply state, the assistant's start and the delayed stop.
#include "update/handoff.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_file.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/start_marker.h"

namespace norvane {

namespace {

// Delay from the start of stop_after_install until the exit flag is set.
constexpr auto kStopDelay = std::chrono::milliseconds(300);

// A missing key gives an empty string, while a present member that is not a string throws from
// get, as the header's read_apply_state contract says.
std::string string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? std::string() : it->get<std::string>();
}

}  // namespace

std::filesystem::path apply_state_path(const std::filesystem::path& data_dir) {
  return data_dir / kUpdatesFolderName / kApplyStateFileName;
}

// Any value outside the four enumerators falls through to "failed".
const char* apply_step_name(ApplyStep step) {
  switch (step) {
    case ApplyStep::kInstalling: return "installing";
    case ApplyStep::kVerifying: return "verifying";
    case ApplyStep::kDone: return "done";
    case ApplyStep::kFailed: return "failed";
  }
  return "failed";
}

// Each write replaces the whole object with these three members, and updated_at is the local time
// of this write.
bool write_apply_state(const std::filesystem::path& data_dir, ApplyStep step, const std::string& detail,
                       std::string* error) {
  return write_json_atomic(
      apply_state_path(data_dir),
      nlohmann::json{{"state", apply_step_name(step)}, {"detail", detail}, {"updated_at", now_local_iso()}}, error);
}

ApplyState read_apply_state(const std::filesystem::path& data_dir) {
  ApplyState s;
  const auto file = apply_state_path(data_dir);
  std::error_code ec;
  // symlink_status makes a symlink at this path count as no file; a failed status query also
  // returns the default state with exists false.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return s;
  s.exists = true;
  // When the write time can't be read, age_seconds stays 0, so is_stale_installing treats the file
  // as fresh.
  const auto written = std::filesystem::last_write_time(file, ec);
  if (!ec) {
    // The file time is converted to the system clock before subtracting; a file written 400 s ago
    // gives age 400.
    const auto age = std::chrono::system_clock::now() - std::chrono::file_clock::to_sys(written);
    s.age_seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  }
  std::string text;
  // When read_file_chunks returns true, the state comes back with exists set and state, detail and
  // updated_at empty.
  if (platform::read_file_chunks(file, [&](const char* data, std::size_t size) { text.append(data, size); })) {
    return s;
  }
  // With exceptions off, unparsable text yields a discarded value, which is no object and so reads
  // as "unknown".
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    s.state = "unknown";
    return s;
  }
  s.state = string_member(doc, "state");
  s.detail = string_member(doc, "detail");
  s.updated_at = string_member(doc, "updated_at");
  return s;
}

bool is_stale_installing(const ApplyState& state, int64_t seconds) {
  // The comparison is strict: with a limit of 300, an age of exactly 300 is not stale, and an age
  // of 301 is.
  return state.exists && state.state == "installing" && state.age_seconds > seconds;
}

std::vector<std::string> assistant_arguments(const std::filesystem::path& assistant,
                                             const UpdateAssistantRequest& request) {
  std::vector<std::string> args = {platform::utf8_from_path(assistant),
                                   "--apply-update",
                                   platform::utf8_from_path(request.setup),
                                   "--wait-pid",
                                   std::to_string(request.wait_pid),
                                   "--result",
                                   platform::utf8_from_path(request.result),
                                   "--expect-size",
                                   std::to_string(request.expect_size),
                                   "--expect-sha256",
                                   request.expect_sha256};
  // Each relaunch argument gets its own "--relaunch-arg" flag, which keeps the arguments in order.
  if (!request.relaunch.empty()) {
    args.push_back("--relaunch");
    args.push_back(platform::utf8_from_path(request.relaunch));
    for (const auto& a : request.relaunch_args) {
      args.push_back("--relaunch-arg");
      args.push_back(a);
    }
  }
  return args;
}

void launch_update_assistant(const std::filesystem::path& assistant, const UpdateAssistantRequest& request) {
  // The assistant's working directory is its own folder.
  const int error = platform::start_detached_program(assistant_arguments(assistant, request), assistant.parent_path(),
                                                     nullptr);
  if (error != 0) throw AppError(err::kInstallFailed, "无法启动更新协助程序：" + platform::error_code_text(error));
}

std::filesystem::path module_file_path() { return platform::program_file(); }

std::vector<std::string> own_args_utf8() { return platform::own_arguments(); }

int64_t current_process_id() { return platform::process_id(); }

// The shared_ptr is taken by value, so the flag outlives its owner while this thread sleeps;
// sleep_until on the steady clock ignores wall-clock changes.
void stop_after_install(std::shared_ptr<std::atomic<bool>> exit_flag) {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kStopDelay);
  exit_flag->store(true);
  exit_flag.reset();
}

}  // namespace norvane
