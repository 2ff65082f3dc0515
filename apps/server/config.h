// The settings of one run of norvane-server and where each came from.
//
// Contract: the data directory, the listen address and the port each take
// the first of command line, environment variable, configuration file and
// built-in default; the extra allowed Host names and the login throttle come
// only from the configuration file, "--allow-any" only from the command
// line. Every setting keeps a source text that the start banner prints.
//
// The configuration file is the one "--config" names, else the one
// NORVANE_CONFIG names, else norvane-server.json beside the program (which
// may be missing; a named file may not). It is a UTF-8 JSON object (a
// leading byte-order mark allowed, no comments) whose keys are checked one
// by one in sorted byte order against a fixed table; the first fault ends
// the check, so of several faults the one whose key sorts first is
// reported. Unknown keys are refused: a misspelt key must not be ignored.
//
// Relative paths from "--config", "--data-dir", NORVANE_CONFIG,
// NORVANE_DATA_DIR and the file's "data_dir" are joined to the program's
// folder, never the current directory, so a service manager and an operator
// at a prompt get the same data. Every failure is AppError "bad_config";
// nothing is created before it except the built-in default data directory.
#ifndef NORVANE_APPS_SERVER_CONFIG_H_
#define NORVANE_APPS_SERVER_CONFIG_H_

#include <filesystem>
#include <optional>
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

// What a configuration file holds; absent keys stay empty.
struct ConfigFile {
  bool loaded = false;
  std::optional<std::string> data_dir;
  std::optional<std::string> listen;
  std::optional<int> port;
  std::vector<std::string> allowed_hosts;
  std::optional<bool> rate_limit_enabled;
  std::optional<int> max_failures;
  std::optional<int> window_seconds;
  std::optional<int> lock_seconds;
};

// The settings of a run; each *_source is the banner's text for it.
struct ResolvedConfig {
  std::filesystem::path config_file;
  std::string config_source;
  bool config_used = false;
  std::filesystem::path data_dir;  // absolute
  std::string data_dir_source;
  std::string listen;  // "" lets the listen policy decide
  std::string listen_source;
  int port = 18080;
  std::string port_source;
  bool allow_any = false;
  std::vector<std::string> allowed_hosts;
  RateLimitSettings rate_limit;
  std::string rate_limit_source = "默认";
};

// Resolves every setting; see the top of this file.
ResolvedConfig resolve_config(const CliOptions& cli);

// Reads and checks one configuration file. A path that does not exist gives
// a ConfigFile with loaded false.
ConfigFile load_config_file(const std::filesystem::path& file);

// An environment variable; nothing when it is unset or empty.
std::optional<std::string> get_env(const std::string& name);

// The value of one or more ASCII digits (leading zeros allowed) when it
// lies in 1..65535.
std::optional<int> port_from_digits(const std::string& text);

// One or more ASCII digits worth 1..65535; otherwise "bad_config" with
// source + " 的端口不是 1–65535 的整数: " + value.
int parse_port_text(const std::string& value, const std::string& source);

}  // namespace norvane

#endif  // NORVANE_APPS_SERVER_CONFIG_H_
