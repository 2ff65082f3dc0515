// The command line of norvane-server and the program around start_server.
//
// run_main reads every argument first (an option's value is the next
// argument, whatever it is; the later of two equal options wins, only
// "--relaunch-arg" accumulates), then runs the first mode that applies:
// the version, the update assistant, a maintenance command, or the server.
// Every failure ends in one of two lines on the error stream,
// "启动失败[" + code + "]: " + message for an AppError and "启动失败: " +
// text for another exception, and an exit code a calling script can act on:
//   0  usage, version, a finished command, a stop for an update
//   1  any other failure
//   2  an unknown option, "bad_config", "bad_listen"
//   3  "instance_in_use": another server holds the data directory
//
// The settings come from resolve_config (config.h), the listen address from
// the listen policy (listen_policy.h), the maintenance commands are in
// maintenance.h; a password is read from `in`. "--apply-update" runs the
// update assistant (update/assistant.h) and ends with its exit code.
#ifndef NORVANE_APPS_SERVER_CLI_H_
#define NORVANE_APPS_SERVER_CLI_H_

#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "apps/server/config.h"

namespace norvane {

// Everything read from the command line (CliOptions: apps/server/config.h).
struct CommandLine {
  CliOptions cli;
  bool network_mode = false;       // "--server"
  std::filesystem::path web_dir;   // "--web-dir" as given
  std::string set_password_user;   // "--set-password"
  bool backup = false;             // "--backup"
  std::string restore_name;        // "--restore"
  bool version = false;            // "--version"
  std::filesystem::path apply_update;  // "--apply-update"
  unsigned long wait_pid = 0;          // "--wait-pid"
  std::filesystem::path result;        // "--result"
  int64_t expect_size = 0;             // "--expect-size"
  std::string expect_sha256;           // "--expect-sha256"
  std::filesystem::path relaunch;      // "--relaunch"
  std::vector<std::string> relaunch_args;  // "--relaunch-arg", in order
};

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kUnknownOption };
  Outcome outcome = Outcome::kRun;
  std::string unknown_option;  // with kUnknownOption
  CommandLine command_line;    // complete only with kRun
};

// Reads the arguments after the program name. "--help" or "-h" and an
// argument that is no option stop the reading at once. Throws AppError
// "bad_config" for a missing value or a bad "--port", "--wait-pid" or
// "--expect-size".
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The 14 lines of the usage text.
const char* usage_text();

// The exit code of a failure with this AppError code.
int exit_code_for(const std::string& code);

// The whole program; returns its exit code. The server mode waits until an
// update hand-off asks it to end.
int run_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace norvane

#endif  // NORVANE_APPS_SERVER_CLI_H_
