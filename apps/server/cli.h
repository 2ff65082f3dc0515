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
// This program reads its settings from the command line and the built-in
// defaults; the configuration file and environment variables, the automatic
// choice of a private listen address and the maintenance commands are not
// part of it yet, and asking for them ends the run with a failure instead of
// doing something else. "--apply-update" runs the update assistant
// (update/assistant.h) and ends with its exit code.
#ifndef NORVANE_APPS_SERVER_CLI_H_
#define NORVANE_APPS_SERVER_CLI_H_

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/server.h"

namespace norvane {

// The settings the command line may name.
struct CliOptions {
  std::optional<std::filesystem::path> config;  // "--config"
  std::optional<std::string> data_dir;          // "--data-dir"
  std::optional<std::string> listen;            // "--listen"
  std::optional<int> port;                      // "--port", already checked
  bool allow_any = false;                       // "--allow-any"
};

// Everything read from the command line.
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
// "bad_config" for a missing value or a bad "--port" or "--wait-pid".
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The 14 lines of the usage text.
const char* usage_text();

// The settings of a run with their sources, as the banner names them.
struct ResolvedConfig {
  std::filesystem::path config_file;
  std::string config_source;
  bool config_used = false;
  std::filesystem::path data_dir;  // absolute
  std::string data_dir_source;
  std::string listen;
  std::string listen_source;
  int port = 18080;
  std::string port_source;
  bool allow_any = false;
  std::vector<std::string> allowed_hosts;
  RateLimitSettings rate_limit;
  std::string rate_limit_source = "默认";
};

// The settings from the command line, else the built-in defaults (the
// default data directory of the install form is created and probed).
ResolvedConfig resolve_command_line_settings(const CliOptions& cli);

// The address the server binds to and the source text of the banner: local
// mode only on loopback ("127.0.0.1" unless "--listen" names 127.0.0.1 or
// localhost), network mode on the named address; a wildcard address only
// with "--allow-any", after a warning on `err`. Throws "bad_config" or
// "bad_listen".
struct ListenChoice {
  std::string address;
  std::string source;
};
ListenChoice settle_listen_address(const ResolvedConfig& config, bool network_mode, std::ostream& err);

// True exactly for "0.0.0.0", "::" and "[::]".
bool is_wildcard_listen(const std::string& address);

// The exit code of a failure with this AppError code.
int exit_code_for(const std::string& code);

// The whole program; returns its exit code. The server mode waits until an
// update hand-off asks it to end.
int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace norvane

#endif  // NORVANE_APPS_SERVER_CLI_H_
