// Settings resolution and the strict reading of the configuration file.
#include "apps/server/config.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

using nlohmann::json;

// Joined to the program's folder by resolve_config when neither "--config" nor NORVANE_CONFIG
// names a file.
constexpr char kDefaultConfigName[] = "norvane-server.json";
constexpr int kDefaultPort = 18080;
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
// The upper bounds handed to require_integer; every integer key also has a lower bound of 1, so a
// zero count or duration is refused.
constexpr int kMaxFailuresLimit = 1000;
constexpr int kSecondsLimit = 86400;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kRateLimitPrefix = "rate_limit_";

// An absolute path is returned unchanged; a relative one such as "data" becomes exe_dir() /
// "data", whatever the current directory is.
std::filesystem::path from_program_dir(const std::filesystem::path& path) {
  return path.is_relative() ? exe_dir() / path : path;
}

// Top-level keys whose value is a number written without fraction or
// exponent that does not fit 64 bits: the JSON library keeps those as
// floating point, yet they are integers out of every range, not "not an
// integer". Only a SAX pass sees the number's text.
class OversizedIntegers : public json::json_sax_t {
 public:
  // Filled by the SAX pass. A key is added when its value is a number the parser delivered as
  // floating point although its text has no '.', 'e' or 'E'; for example "port":
  // 99999999999999999999 adds "port".
  std::set<std::string> keys;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& text) override {
    // Depth 1 is the root object itself. A number inside a top-level array or nested object sits
    // at depth 2 or more and is not recorded, so only a bare top-level value counts.
    if (depth_ == 1 && text.find_first_of(".eE") == string_t::npos) keys.insert(key_);
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Only top-level keys are remembered, so a nested object's keys cannot replace the key that
    // its enclosing value belongs to.
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false stops the pass. The DOM parse in load_config_file has already accepted the
  // same text before this pass runs.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::string key_;
};

// The checks of one key; each sets its member of the ConfigFile or throws.
struct KeyCheck {
  // The oversized flag matters only to integer keys; the string, boolean and array checks ignore
  // it.
  std::function<void(const std::string& key, const json& value, bool oversized, ConfigFile& out)> apply;
};

[[noreturn]] void fail(const std::string& message) { throw AppError(err::kBadConfig, message); }

std::string require_string(const std::string& key, const json& value) {
  if (!value.is_string()) fail("配置项 " + key + " 必须是字符串");
  return value.get<std::string>();
}

// The oversized flag is tested first, so 99999999999999999999 gets the range message rather than
// "must be an integer". A non-negative number is parsed as unsigned and compared in 64 bits, so
// 70000 gives the range message for port and 0 fails n < 1. A negative such as -5 takes the signed
// branch. A number written 1.5 or 1e3 is neither integer nor oversized, so it gets the integer
// message.
int require_integer(const std::string& key, const json& value, bool oversized, int max) {
  const std::string range = "配置项 " + key + " 必须在 1–" + std::to_string(max) + " 之间";
  if (oversized) fail(range);
  if (!value.is_number_integer()) fail("配置项 " + key + " 必须是整数");
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n < 1 || n > static_cast<std::uint64_t>(max)) fail(range);
    return static_cast<int>(n);
  }
  const auto n = value.get<std::int64_t>();
  if (n < 1 || n > max) fail(range);
  return static_cast<int>(n);
}

// Binds the bound and the target member, so one lambda shape serves port and all three
// rate_limit_* integers.
KeyCheck integer_key(int max, std::optional<int> ConfigFile::*member) {
  return {[max, member](const std::string& key, const json& value, bool oversized, ConfigFile& out) {
    out.*member = require_integer(key, value, oversized, max);
  }};
}

KeyCheck string_key(std::optional<std::string> ConfigFile::*member) {
  return {[member](const std::string& key, const json& value, bool, ConfigFile& out) {
    out.*member = require_string(key, value);
  }};
}

const std::map<std::string, KeyCheck>& key_table() {
  static const std::map<std::string, KeyCheck> table = {
      {"allowed_hosts",
       {[](const std::string&, const json& value, bool, ConfigFile& out) {
         const char* message = "配置项 allowed_hosts 必须是字符串数组";
         // An empty array is accepted and adds no hosts. At the first non-string element the whole
         // load is abandoned, so hosts appended before it are never used.
         if (!value.is_array()) fail(message);
         for (const auto& host : value) {
           if (!host.is_string()) fail(message);
           out.allowed_hosts.push_back(host.get<std::string>());
         }
       }}},
      {"data_dir", string_key(&ConfigFile::data_dir)},
      {"listen", string_key(&ConfigFile::listen)},
      {"port", integer_key(kMaxPort, &ConfigFile::port)},
      {"rate_limit_enabled",
       {[](const std::string&, const json& value, bool, ConfigFile& out) {
         if (!value.is_boolean()) fail("配置项 rate_limit_enabled 必须是布尔值");
         out.rate_limit_enabled = value.get<bool>();
       }}},
      {"rate_limit_lock_seconds", integer_key(kSecondsLimit, &ConfigFile::lock_seconds)},
      {"rate_limit_max_failures", integer_key(kMaxFailuresLimit, &ConfigFile::max_failures)},
      {"rate_limit_window_seconds", integer_key(kSecondsLimit, &ConfigFile::window_seconds)},
  };
  return table;
}

std::string installed_form_text() { return is_installed_form_here() ? "安装版" : "便携版"; }

}  // namespace

// Treating an empty value like an unset one makes, for example, NORVANE_PORT= fall through to the
// configuration file or the default instead of failing.
std::optional<std::string> get_env(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Signs, spaces and any other non-digit are refused. The bound is tested after each digit, so n
// never grows past 655359. "080" gives 80, "65536" fails on its last digit, and "0" fails the
// lower bound.
std::optional<int> port_from_digits(const std::string& text) {
  if (text.empty()) return std::nullopt;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > kMaxPort) return std::nullopt;
  }
  if (n < kMinPort) return std::nullopt;
  return static_cast<int>(n);
}

int parse_port_text(const std::string& value, const std::string& source) {
  auto port = port_from_digits(value);
  if (!port) fail(source + " 的端口不是 1–65535 的整数: " + value);
  return *port;
}

ConfigFile load_config_file(const std::filesystem::path& file) {
  ConfigFile config;
  std::error_code ec;
  // The error_code form keeps exists from throwing; a path whose existence cannot be checked is
  // treated like a missing one.
  if (!std::filesystem::exists(file, ec)) return config;

  std::string text;
  // A true result from read_file_chunks is treated as a read failure.
  if (platform::read_file_chunks(file, [&](const char* data, std::size_t size) { text.append(data, size); })) {
    fail("无法读取配置文件: " + file.string());
  }
  // Only one leading mark is removed, before the UTF-8 check and both parses see the text.
  if (std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom) text.erase(0, kUtf8Bom.size());

  // The parser would refuse such a file as no JSON at all; the usual cause
  // is an editor that saved it in the system's legacy code page.
  if (!is_valid_utf8(text)) fail("配置文件不是 UTF-8 编码，请用 UTF-8 重新保存: " + file.string());
  // With exceptions off, invalid JSON yields a discarded value instead of throwing; with comment
  // skipping off, a comment makes the text invalid. A valid array or scalar at the top is refused
  // by the object test.
  json root = json::parse(text, nullptr, false, false);
  if (root.is_discarded() || !root.is_object()) fail("配置文件必须是 JSON 对象: " + file.string());
  OversizedIntegers oversized;
  // This second pass reads the same text and only collects oversized keys for require_integer.
  json::sax_parse(text, &oversized);

  const auto& table = key_table();
  for (const auto& [key, value] : root.items()) {
    auto check = table.find(key);
    if (check == table.end()) fail("配置文件包含未知键: " + key);
    // The first failing check throws, so config is never returned half-filled.
    check->second.apply(key, value, oversized.keys.count(key) > 0, config);
  }
  config.loaded = true;
  return config;
}

ResolvedConfig resolve_config(const CliOptions& cli) {
  ResolvedConfig out;

  out.config_file = exe_dir() / kDefaultConfigName;
  out.config_source = "exe 同目录默认";
  // Only a file the user named must exist; the default file may be absent.
  bool named = true;
  if (cli.config) {
    out.config_file = from_program_dir(*cli.config);
    out.config_source = "命令行 --config";
  } else if (auto env = get_env("NORVANE_CONFIG")) {
    out.config_file = from_program_dir(platform::path_from_utf8(*env));
    out.config_source = "环境变量 NORVANE_CONFIG";
  } else {
    named = false;
  }
  ConfigFile file;
  std::error_code ec;
  // Checked here, not left to load_config_file, because that function returns an empty ConfigFile
  // for a missing path without failing.
  if (!std::filesystem::exists(out.config_file, ec)) {
    if (named) fail("配置文件不存在: " + out.config_file.string());
    // The note in the source text lets the banner show that the default file was looked for and
    // not found.
    out.config_source += "（不存在，未使用）";
  } else {
    file = load_config_file(out.config_file);
    out.config_used = file.loaded;
  }

  // Each of data_dir, listen and port takes the first source present. A source that is present but
  // invalid fails and never falls through to the next one.
  if (cli.data_dir) {
    out.data_dir = from_program_dir(platform::path_from_utf8(*cli.data_dir));
    out.data_dir_source = "命令行 --data-dir";
  } else if (auto env = get_env("NORVANE_DATA_DIR")) {
    out.data_dir = from_program_dir(platform::path_from_utf8(*env));
    out.data_dir_source = "环境变量 NORVANE_DATA_DIR";
  } else if (file.data_dir) {
    out.data_dir = from_program_dir(platform::path_from_utf8(*file.data_dir));
    out.data_dir_source = "配置文件 data_dir";
  } else {
    out.data_dir = default_data_dir();
    out.data_dir_source = "形态默认（" + installed_form_text() + "）";
  }

  // The listen text is kept as written, not resolved against the program folder. When no source
  // names it, it stays "" and settle_listen_address decides.
  if (cli.listen) {
    out.listen = *cli.listen;
    out.listen_source = "命令行 --listen";
  } else if (auto env = get_env("NORVANE_LISTEN")) {
    out.listen = *env;
    out.listen_source = "环境变量 NORVANE_LISTEN";
  } else if (file.listen) {
    out.listen = *file.listen;
    out.listen_source = "配置文件 listen";
  } else {
    out.listen_source = "自动选择私有网卡";
  }

  if (cli.port) {
    out.port = *cli.port;
    out.port_source = "命令行 --port";
  } else if (auto env = get_env("NORVANE_PORT")) {
    // An invalid variable such as NORVANE_PORT=8o80 is a bad_config error even when the file names
    // a valid port. The command-line port is used as given.
    out.port = parse_port_text(*env, "环境变量 NORVANE_PORT");
    out.port_source = "环境变量 NORVANE_PORT";
  } else if (file.port) {
    out.port = *file.port;
    out.port_source = "配置文件 port";
  } else {
    out.port = kDefaultPort;
    out.port_source = "默认";
  }

  out.allow_any = cli.allow_any;
  // Host names come only from the file, so with no file the list is empty.
  out.allowed_hosts = file.allowed_hosts;

  // Each throttle key present in the file overrides only its own field; the rest keep
  // RateLimitSettings' defaults. A file with only rate_limit_max_failures: 10 changes max_failures
  // to 10, and the source becomes "配置文件 rate_limit_*".
  const bool throttle_in_file = file.rate_limit_enabled.has_value() || file.max_failures.has_value() ||
                                file.window_seconds.has_value() || file.lock_seconds.has_value();
  if (throttle_in_file) {
    if (file.rate_limit_enabled) out.rate_limit.enabled = *file.rate_limit_enabled;
    if (file.max_failures) out.rate_limit.max_failures = *file.max_failures;
    if (file.window_seconds) out.rate_limit.window_seconds = *file.window_seconds;
    if (file.lock_seconds) out.rate_limit.lock_seconds = *file.lock_seconds;
    out.rate_limit_source = "配置文件 " + std::string(kRateLimitPrefix) + "*";
  } else {
    out.rate_limit_source = "默认（开启，5 次 / 300 秒 → 锁 60 秒）";
  }
  return out;
}

}  // namespace norvane
