// Atomic whole-file writes for the program's JSON state files.
//
// A failed rename never leads to deleting the target and trying again: that
// would leave no file at all if the second rename failed too.
#include "core/json_file.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr int kJsonIndent = 2;
constexpr char kTempSuffix[] = ".tmp";

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string indented(const nlohmann::json& value) {
  return value.dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes, std::string* error,
                       std::error_code* cause) {
  const auto folder = target.parent_path();
  // A failure here shows up as the open failure below.
  (void)platform::create_private_dirs(folder);

  auto temp = target;
  temp += kTempSuffix;
  std::error_code ignored;
  bool opened = false;
  if (auto ec = platform::write_private_file(temp, std::string(bytes), &opened)) {
    if (cause) *cause = ec;
    if (!opened) {
      set_error(error, "无法写入 " + platform::utf8_from_path(temp));
      return false;
    }
    set_error(error, "写入失败 " + platform::utf8_from_path(temp));
    std::filesystem::remove(temp, ignored);
    return false;
  }

  if (auto ec = platform::replace_file(temp, target)) {
    if (cause) *cause = ec;
    set_error(error, "无法替换 " + platform::utf8_from_path(target) + "：" + ec.message());
    std::filesystem::remove(temp, ignored);
    return false;
  }
  // Until the folder is flushed the rename itself may not survive a crash.
  if (auto sync = platform::sync_dir(folder)) {
    if (cause) *cause = sync;
    set_error(error, "无法替换 " + platform::utf8_from_path(target) + "：" + sync.message());
    return false;
  }
  return true;
}

bool write_json_atomic(const std::filesystem::path& target, const nlohmann::json& value, std::string* error,
                       std::error_code* cause) {
  return write_file_atomic(target, indented(value), error, cause);
}

bool write_json_replace(const std::filesystem::path& target, const nlohmann::json& value) {
  return write_file_atomic(target, indented(value), nullptr);
}

}  // namespace norvane
