// The command line, the modes and the start banner of norvane-server.
#include "apps/server/cli.h"

#include "apps/server/listen_policy.h"
#include "apps/server/maintenance.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/migrations.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/assistant.h"
#include "update/build_settings.h"

namespace norvane {

namespace {

// The process exit codes: 2 covers an unknown option and any AppError whose code is the bad-config
// or bad-listen text, 3 the instance-in-use error, and 1 every other failure.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadSettings = 2;
constexpr int kExitInstanceInUse = 3;

// run_server polls the exit flag at this interval, so it notices a set flag up to about 100 ms
// late.
constexpr auto kExitPollInterval = std::chrono::milliseconds(100);

enum class Option {
  kServer,
  kAllowAny,
  kPort,
  kListen,
  kConfig,
  kDataDir,
  kWebDir,
  kSetPassword,
  kRestore,
  kBackup,
  kApplyUpdate,
  kWaitPid,
  kResult,
  kExpectSize,
  kExpectSha256,
  kRelaunch,
  kRelaunchArg,
  kVersion,
  kHelp,
};

// When takes_value is true, the parser consumes the next argument as the option's value, whatever
// it looks like.
struct OptionRule {
  Option option;
  bool takes_value;
};

// Built once, on the first call, as a function-local static. Lookup is by exact spelling, so forms
// such as "--port=80" are not found and count as unknown options. Both "--help" and "-h" map to
// kHelp.
const std::map<std::string, OptionRule>& option_table() {
  static const std::map<std::string, OptionRule> table = {
      {"--server", {Option::kServer, false}},
      {"--allow-any", {Option::kAllowAny, false}},
      {"--port", {Option::kPort, true}},
      {"--listen", {Option::kListen, true}},
      {"--config", {Option::kConfig, true}},
      {"--data-dir", {Option::kDataDir, true}},
      {"--web-dir", {Option::kWebDir, true}},
      {"--set-password", {Option::kSetPassword, true}},
      {"--restore", {Option::kRestore, true}},
      {"--backup", {Option::kBackup, false}},
      {"--apply-update", {Option::kApplyUpdate, true}},
      {"--wait-pid", {Option::kWaitPid, true}},
      {"--result", {Option::kResult, true}},
      {"--expect-size", {Option::kExpectSize, true}},
      {"--expect-sha256", {Option::kExpectSha256, true}},
      {"--relaunch", {Option::kRelaunch, true}},
      {"--relaunch-arg", {Option::kRelaunchArg, true}},
      {"--version", {Option::kVersion, false}},
      {"--help", {Option::kHelp, false}},
      {"-h", {Option::kHelp, false}},
  };
  return table;
}

// Throws a bad-config error, quoting the raw text, whenever port_from_digits yields no value.
int parse_port_option(const std::string& value) {
  auto port = port_from_digits(value);
  if (!port) throw AppError(err::kBadConfig, "--port 必须是 1–65535 的整数，收到: " + value);
  return *port;
}

// Empty text is rejected before stoul, which would throw on it anyway. stoul's invalid_argument
// and out_of_range both derive from logic_error, so one catch covers both. The used != size check
// rejects trailing text: for "12x", used is 2 and size is 3, so it throws.
unsigned long parse_wait_pid(const std::string& value) {
  const std::string message = "--wait-pid 必须是整数，收到: " + value;
  if (value.empty()) throw AppError(err::kBadConfig, message);
  std::size_t used = 0;
  unsigned long n = 0;
  try {
    n = std::stoul(value, &used, 10);
  } catch (const std::logic_error&) {
    throw AppError(err::kBadConfig, message);
  }
  if (used != value.size()) throw AppError(err::kBadConfig, message);
  return n;
}

// from_chars accepts no leading whitespace or '+' sign, and it reports an overflow of int64_t as
// an error code. With end != the text's end, "10k" fails. With n <= 0, "0" and "-5" fail.
int64_t parse_expect_size(const std::string& value) {
  const std::string message = "--expect-size 必须是正整数，收到: " + value;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n <= 0) throw AppError(err::kBadConfig, message);
  return n;
}

// value is empty for options that take none. If an option is repeated, the last value wins, except
// --relaunch-arg, which appends so the arguments keep their order. kHelp never arrives here,
// because the parser returns before applying it.
void apply_option(Option option, const std::string& value, CommandLine& cl) {
  switch (option) {
    case Option::kServer: cl.network_mode = true; break;
    case Option::kAllowAny: cl.cli.allow_any = true; break;
    case Option::kPort: cl.cli.port = parse_port_option(value); break;
    case Option::kListen: cl.cli.listen = value; break;
    case Option::kConfig: cl.cli.config = platform::path_from_utf8(value); break;
    case Option::kDataDir: cl.cli.data_dir = value; break;
    case Option::kWebDir: cl.web_dir = platform::path_from_utf8(value); break;
    case Option::kSetPassword: cl.set_password_user = value; break;
    case Option::kRestore: cl.restore_name = value; break;
    case Option::kBackup: cl.backup = true; break;
    case Option::kApplyUpdate: cl.apply_update = platform::path_from_utf8(value); break;
    case Option::kWaitPid: cl.wait_pid = parse_wait_pid(value); break;
    case Option::kResult: cl.result = platform::path_from_utf8(value); break;
    case Option::kExpectSize: cl.expect_size = parse_expect_size(value); break;
    case Option::kExpectSha256: cl.expect_sha256 = value; break;
    case Option::kRelaunch: cl.relaunch = platform::path_from_utf8(value); break;
    case Option::kRelaunchArg: cl.relaunch_args.push_back(value); break;
    case Option::kVersion: cl.version = true; break;
    case Option::kHelp: break;
  }
}

// Gives the banner's login-throttle text: a fixed phrase when throttling is disabled, otherwise
// the failure count, window and lock time in seconds.
std::string throttle_text(const RateLimitSettings& r) {
  if (!r.enabled) return "已关闭";
  return std::to_string(r.max_failures) + " 次 / " + std::to_string(r.window_seconds) + " 秒 → 锁 " +
         std::to_string(r.lock_seconds) + " 秒（内存计数，重启清零）";
}

// One line naming what a start on a full disk left unwritten; nothing on a
// normal start.
void print_full_disk_line(std::ostream& out, const std::vector<std::string>& skipped) {
  // Items are joined with a separator placed before every item except the first (i == 0), so one
  // skipped item prints on its own.
  if (skipped.empty()) return;
  out << "警告：数据目录所在磁盘已满，未写入";
  for (std::size_t i = 0; i < skipped.size(); ++i) out << (i ? "、" : "") << skipped[i];
  out << "；可以查看台账和登录，保存修改会失败，腾出空间后自动恢复\n";
}

void print_banner(std::ostream& out, const CommandLine& cl, const ResolvedConfig& config,
                  const ListenChoice& listen, const ServerOptions& options, const ServerHandle& handle) {
  const int port = handle.port;
  out << "Norvane " << (cl.network_mode ? "网络版" : "本地版") << " " << kVersionText << "（schema "
      << latest_schema_version() << "）\n";
  if (config.config_used) {
    out << "配置文件: " << platform::utf8_from_path(config.config_file) << "（来源：" << config.config_source << "）\n";
  } else {
    out << "配置文件: (未使用，exe 同目录无 norvane-server.json)\n";
  }
  out << "数据目录: " << platform::utf8_from_path(config.data_dir) << "（来源：" << config.data_dir_source << "）\n";
  out << "安装形态: " << (is_installed_form_here() ? "安装版" : "便携版") << "\n";
  out << "数据库:   " << platform::utf8_from_path(config.data_dir / "devicedb.db") << "\n";
  if (!options.web_dir.empty()) {
    out << "前端目录: " << platform::utf8_from_path(options.web_dir) << "（来源：--web-dir，开发态直读磁盘）\n";
  }
  out << "监听地址: " << url_host(listen.address) << ":" << port << "（来源：" << listen.source
      << "，端口来源：" << config.port_source << "）\n";
  out << "登录限流: " << throttle_text(config.rate_limit) << "（来源：" << config.rate_limit_source << "）\n";
  if (cl.network_mode) {
    out << "访问地址: http://" << url_host(listen.address) << ":" << port << "/\n";
  } else {
    out << "访问地址: http://127.0.0.1:" << port << "/\n";
  }
  print_full_disk_line(out, handle.skipped_on_full_disk);
  out.flush();
}

// Blocks until the server's exit flag is set, for example by an update hand-off. It then prints
// the stop line and resets the handle, so the server shuts down before the function returns exit
// code 0.
int run_server(const CommandLine& cl, const ResolvedConfig& config, std::ostream& out, std::ostream& err) {
  ListenChoice listen = settle_listen_address(config, cl.network_mode, system_address_lister(), err);
  ServerOptions options;
  options.data_dir = config.data_dir;
  options.host = bind_address(listen.address);
  options.port = config.port;
  options.network_mode = cl.network_mode;
  options.allowed_hosts = config.allowed_hosts;
  options.rate_limit = config.rate_limit;
  // Made absolute against the working directory at start, so a relative --web-dir keeps pointing
  // at the same folder afterwards.
  if (!cl.web_dir.empty()) options.web_dir = std::filesystem::absolute(cl.web_dir);
  // The key of this program's build settings (a build for the tests carries
  // a key of their own).
  options.update_public_key = kBuiltInUpdatePublicKey;

  // A console server started again by the update assistant inherits its
  // ignoring of Ctrl+C; it must stop on Ctrl+C like one started by hand.
  platform::accept_console_interrupt();
  // A failure to start propagates as an exception to run_main, which turns it into an error line
  // and an exit code.
  std::unique_ptr<ServerHandle> handle = start_server(options);
  print_banner(out, cl, config, listen, options, *handle);
  while (!handle->exit_requested()) std::this_thread::sleep_for(kExitPollInterval);
  out << "服务已停止，交由安装程序重启" << std::endl;
  handle.reset();
  return kExitOk;
}

// Copies the update options field by field. The wait pid is narrowed with static_cast, so a value
// above 32 bits keeps only its low 32 bits.
UpdateAssistantRequest assistant_request(const CommandLine& cl) {
  UpdateAssistantRequest request;
  request.setup = cl.apply_update;
  request.wait_pid = static_cast<uint32_t>(cl.wait_pid);
  request.result = cl.result;
  request.expect_size = cl.expect_size;
  request.expect_sha256 = cl.expect_sha256;
  request.relaunch = cl.relaunch;
  request.relaunch_args = cl.relaunch_args;
  return request;
}

// Only the first matching mode runs, in this order: version, update assistant, set-password,
// backup, restore, and otherwise the server. The update assistant runs before resolve_config, so
// it never reads the configuration. Giving both --backup and --restore runs only the backup.
int run_modes(const CommandLine& cl, std::istream& in, std::ostream& out, std::ostream& err) {
  if (cl.version) {
    out << kVersionText << std::endl;
    return kExitOk;
  }
  if (!cl.apply_update.empty()) return run_update_assistant(assistant_request(cl));
  ResolvedConfig config = resolve_config(cl.cli);
  if (!cl.set_password_user.empty()) return run_set_password(config.data_dir, cl.set_password_user, in, out, err);
  if (cl.backup) return run_backup(config.data_dir, out);
  if (!cl.restore_name.empty()) return run_restore(config.data_dir, cl.restore_name, out);
  return run_server(cl, config, out, err);
}

}  // namespace

// Options are applied in order as they are read. An unknown option or --help stops the scan at
// once, so later arguments go unchecked. ["--help", "--bogus"] therefore yields help, while
// ["--port", "x", "--help"] throws on the bad port before reaching --help.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  const auto& table = option_table();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto it = table.find(arg);
    if (it == table.end()) {
      parsed.outcome = ParsedCommandLine::Outcome::kUnknownOption;
      parsed.unknown_option = arg;
      return parsed;
    }
    const OptionRule& option_entry = it->second;
    if (option_entry.option == Option::kHelp) {
      parsed.outcome = ParsedCommandLine::Outcome::kHelp;
      return parsed;
    }
    std::string value;
    if (option_entry.takes_value) {
      // A value-taking option in last position, such as ["--port"] (i = 0, size 1), has no value
      // and throws.
      if (i + 1 >= args.size()) throw AppError(err::kBadConfig, arg + " 缺少参数");
      // The value is taken verbatim, so ["--listen", "--port"] sets the listen address to
      // "--port".
      value = args[++i];
    }
    apply_option(option_entry.option, value, parsed.command_line);
  }
  return parsed;
}

const char* usage_text() {
  return "norvane-server [选项]\n"
         "  --server               以网络版启动：允许内网浏览器访问\n"
         "  --listen IP            监听地址（默认自动选一块私有 IPv4）\n"
         "  --port N               监听端口（默认 18080）\n"
         "  --allow-any            允许 --listen 0.0.0.0（默认拒绝）\n"
         "  --data-dir PATH        数据目录（命令行 → 环境变量 → 配置文件 → 形态默认）\n"
         "  --config PATH          配置文件（默认 exe 同目录 norvane-server.json）\n"
         "  --web-dir PATH         开发态：静态页直读该目录（改完刷新即生效，无需重新构建）\n"
         "  --set-password USER    重置本机账号密码后退出（密码从标准输入读取）\n"
         "  --backup               立即备份后退出\n"
         "  --restore NAME         从 backups/ 下的备份恢复后退出\n"
         "  --apply-update PATH    内部：以更新协助进程运行（配合 --wait-pid/--result/--expect-size/--expect-sha256/--relaunch）\n"
         "  --version              输出版本\n"
         "  --help                 显示本帮助\n";
}

// Maps an AppError code to an exit code by comparing it with the errors' code texts.
int exit_code_for(const std::string& code) {
  if (code == err::kInstanceInUse.text) return kExitInstanceInUse;
  if (code == err::kBadConfig.text || code == err::kBadListen.text) return kExitBadSettings;
  return kExitFailure;
}

// Every parsing and mode error surfaces here. AppError is caught first so that its code can pick
// the exit code; any other std::exception exits with 1.
int run_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  try {
    ParsedCommandLine parsed = parse_command_line(args);
    switch (parsed.outcome) {
      case ParsedCommandLine::Outcome::kHelp:
        out << usage_text() << std::flush;
        return kExitOk;
      case ParsedCommandLine::Outcome::kUnknownOption:
        err << "未知参数: " << parsed.unknown_option << std::endl;
        return kExitBadSettings;
      case ParsedCommandLine::Outcome::kRun:
        break;
    }
    return run_modes(parsed.command_line, in, out, err);
  } catch (const AppError& e) {
    err << "启动失败[" << e.code << "]: " << e.what() << std::endl;
    return exit_code_for(e.code);
  } catch (const std::exception& e) {
    err << "启动失败: " << e.what() << std::endl;
    return kExitFailure;
  }
}

}  // namespace norvane
