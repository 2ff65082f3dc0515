// The update assistant: norvane-server started as "updates/norvane-updater"
// with "--apply-update". It waits (at most 120 s) for the server that
// handed over to end, checks the package's size and SHA-256 once more
// against those the hand-off carries (the package lies in the updates
// folder for up to two minutes after the install route checked it), runs it
// silently only when they match, records the outcome in install-result.json
// and apply-state.json, and starts the program that handed over again,
// whether or not the install succeeded. A hand-off without the size and
// digest is refused: every server that starts this assistant passes them.
//
// install-result.json (indent 2, keys sorted) holds exactly "error" (why the
// installer could not run; empty when it ran), "exit_code" (-1 when it did
// not run), "finished_at" (UTC "%Y-%m-%dT%H:%M:%SZ"), "installed_server" (the
// console program beside the relaunch path), "setup", "version_after" and
// "version_before" (the installed console program's product version after
// and before; empty when unreadable or when the installer did not run).
// A package that is missing, or that the hand-off names without its size and
// digest, or that no longer matches them, is not run: "error" says why.
//
// The installer is a self-contained executable (".run" on Linux, ".exe" on
// Windows) made executable (0700, where the system has such rights) and run
// as: package "/VERYSILENT" "/SUPPRESSMSGBOXES" "/NORESTART"
// "/CLOSEAPPLICATIONS" "/LOG=" + log path, in its folder, with its log
// "inno-install.log" beside it. It must end with exit code 0 exactly when it
// succeeded.
#ifndef NORVANE_UPDATE_ASSISTANT_H_
#define NORVANE_UPDATE_ASSISTANT_H_

#include <filesystem>
#include <string>
#include <vector>

#include "update/handoff.h"

namespace norvane {

// Every program of this system carries this text followed by its product
// version in its file, where read_product_version finds it.
inline constexpr char kProductVersionMarker[] = "NORVANE-PRODUCT-VERSION:";
inline constexpr int kAssistantWaitMs = 120000;

struct ProcessResult {
  bool started = false;
  int exit_code = -1;  // -1 until the process has ended
  std::string error;   // why it could not be started
};

// 0 when the installer's exit code is 0, otherwise 1.
int run_update_assistant(const UpdateAssistantRequest& request);

// Runs args[0] with args in `cwd` and waits for its end without a time
// limit. A process that ended without an exit code (a signal) gives 1.
// error: "无法启动 " + program + "：" + system error text.
ProcessResult run_process_and_wait(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The product version the program file names in its version resource
// (Windows), else the one it carries after the marker (digits and points);
// "" when the path is empty, the file unreadable or neither is there.
std::string read_product_version(const std::filesystem::path& program);

}  // namespace norvane

#endif  // NORVANE_UPDATE_ASSISTANT_H_
