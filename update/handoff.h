// The hand-off of an accepted install to the update assistant, a copy of the
// console program that outlives the server: the state file through which
// the server, the assistant and the next server learn how far an install
// got, the assistant's command line and start, the running program's own
// path, arguments and process id (so that the assistant can wait for this
// process and start the program again), and the delayed stop of the server.
//
// "apply-state.json" in the data directory's "updates" folder is one JSON
// object {"detail", "state", "updated_at" (local "%Y-%m-%dT%H:%M:%S")},
// replaced atomically at every write and never deleted. Its state moves
// from "installing" (the server's install route) to "verifying" and then
// "done" or "failed" (the assistant).
#ifndef NORVANE_UPDATE_HANDOFF_H_
#define NORVANE_UPDATE_HANDOFF_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace norvane {

inline constexpr char kApplyStateFileName[] = "apply-state.json";
inline constexpr char kInstallResultFileName[] = "install-result.json";
// The assistant's file in the updates folder, and the installed console
// program it is copied from; Windows programs carry the ending ".exe".
#ifdef _WIN32
inline constexpr char kAssistantFileName[] = "norvane-updater.exe";
inline constexpr char kConsoleProgramName[] = "norvane-server.exe";
#else
inline constexpr char kAssistantFileName[] = "norvane-updater";
inline constexpr char kConsoleProgramName[] = "norvane-server";
#endif
// An "installing" state older than this means the assistant never finished.
inline constexpr int64_t kStaleInstallSeconds = 300;

enum class ApplyStep { kInstalling, kVerifying, kDone, kFailed };

struct ApplyState {
  bool exists = false;      // the file is a regular file
  std::string state;        // "unknown" when the file is no JSON object; empty when missing
  std::string detail;
  std::string updated_at;
  int64_t age_seconds = 0;  // since the file was last written; 0 when unknown
};

struct UpdateAssistantRequest {
  std::filesystem::path setup;   // the installer package
  uint32_t wait_pid = 0;         // the process to wait for; 0: none
  std::filesystem::path result;  // where install-result.json goes
  // The package's size and SHA-256 (64 hexadecimal digits) as the install
  // route checked them; the assistant checks them again right before it runs
  // the package and refuses a hand-off without them.
  int64_t expect_size = 0;
  std::string expect_sha256;
  std::filesystem::path relaunch;  // the program to start afterwards; empty: none
  std::vector<std::string> relaunch_args;  // its arguments, UTF-8, in order
};

std::filesystem::path apply_state_path(const std::filesystem::path& data_dir);
const char* apply_step_name(ApplyStep step);

// Writes the state atomically; false with the writer's error text in *error
// (when given).
bool write_apply_state(const std::filesystem::path& data_dir, ApplyStep step, const std::string& detail,
                       std::string* error);

// What the file says; never fails for a missing or unreadable file. A
// member of the wrong type throws nlohmann::json::type_error.
ApplyState read_apply_state(const std::filesystem::path& data_dir);

// The file exists, says "installing" and is older than `seconds`.
bool is_stale_installing(const ApplyState& state, int64_t seconds);

// The assistant's arguments, the assistant first: "--apply-update" setup,
// "--wait-pid" pid, "--result" result, "--expect-size" size,
// "--expect-sha256" digest, then, only with a relaunch path, "--relaunch"
// path and "--relaunch-arg" a for each argument.
std::vector<std::string> assistant_arguments(const std::filesystem::path& assistant,
                                             const UpdateAssistantRequest& request);

// Starts the assistant in a session of its own, in its folder, without
// waiting. Throws AppError "install_failed" "无法启动更新协助程序：" + the
// system's error text.
void launch_update_assistant(const std::filesystem::path& assistant, const UpdateAssistantRequest& request);

// The running program's file (empty when unknown), its arguments after the
// program name, and its process id.
std::filesystem::path module_file_path();
std::vector<std::string> own_args_utf8();
int64_t current_process_id();

// The body of a detached thread: 300 ms after it started, sets the server's
// exit flag, which the host program polls to stop the server.
void stop_after_install(std::shared_ptr<std::atomic<bool>> exit_flag);

}  // namespace norvane

#endif  // NORVANE_UPDATE_HANDOFF_H_
