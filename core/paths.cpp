// Install form, default data directory with its write probe, and the font
// folder.
#include "core/paths.h"

#include <cwctype>
#include <iostream>

#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

// The setup program's uninstaller: its presence marks an installed copy.
constexpr char kUninstallerName[] = "unins000.exe";
// The process id ends the probe name (see ensure_dir_writable), so two processes probing the same
// directory at once write separate files and neither deletes the other's.
constexpr char kProbePrefix[] = ".norvane-write-probe-";
constexpr char kProbeContent[] = "norvane";
constexpr char kDatabaseName[] = "devicedb.db";
// font_dir takes a candidate folder only when this file is in it.
constexpr char kFontMarker[] = "NotoSansSC-Regular.subset.ttf";
constexpr char kFontDirVariable[] = "NORVANE_FONT_DIR";
// Shown where the local application data folder would be named.
constexpr char kLocalAppDataText[] = "%LOCALAPPDATA%";

// A program folder strictly below this root counts as installed even when the uninstaller is
// absent.
std::filesystem::path install_root(const std::filesystem::path& local) { return local / "Programs" / "Norvane"; }
std::filesystem::path installed_data_dir(const std::filesystem::path& local) { return local / "Norvane" / "data"; }
// Where data lay by default before the current layout.
std::filesystem::path early_data_dir(const std::filesystem::path& local) { return local / "Velt" / "Norvane"; }

// Falls back to the path as given when canonicalizing fails, so a filesystem error never turns a
// path empty.
std::filesystem::path weakly_canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : out;
}

// Lowercases each UTF-16 unit on its own through towlower, which lets path_strictly_inside compare
// paths without regard to letter case.
std::u16string folded(const std::filesystem::path& p) {
  std::u16string text = utf8_to_utf16(platform::utf8_from_path(weakly_canonical_or_same(p)));
  for (char16_t& unit : text) unit = static_cast<char16_t>(std::towlower(static_cast<wint_t>(unit)));
  return text;
}

// symlink_status does not follow links, so a dangling link or an entry of any type counts as
// present; a failed query counts as absent.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Unlike entry_exists this follows links; a failed query counts as absent.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

// current_path with an error code gives an empty path when it fails as well.
std::filesystem::path exe_dir() {
  auto dir = platform::program_dir();
  if (!dir.empty()) return dir;
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

// Example: parent C:\Apps and child c:\apps\tool fold to a shared prefix followed by a backslash,
// so true; c:\appsX fails the separator test, and c:\apps itself fails the size test.
bool path_strictly_inside(const std::filesystem::path& child, const std::filesystem::path& parent) {
  const std::u16string c = folded(child);
  const std::u16string p = folded(parent);
  if (p.size() >= c.size()) return false;
  if (c.compare(0, p.size(), p) != 0) return false;
  const char16_t next = c[p.size()];
  return next == u'\\' || next == u'/';
}

// The uninstaller test comes first; the location test runs only when local application data is
// known.
bool is_installed_form(const std::filesystem::path& program_dir) {
  if (entry_exists(program_dir / kUninstallerName)) return true;
  const auto local = platform::local_app_data_dir();
  return !local.empty() && path_strictly_inside(program_dir, install_root(local));
}

bool is_installed_form_here() { return is_installed_form(exe_dir()); }

// Declared [[noreturn]]; default_data_dir relies on that, since it uses local right after the
// empty check.
void throw_data_dir_unwritable(const std::string& reason, const std::filesystem::path& target, bool installed,
                               const std::filesystem::path& program_dir) {
  std::string msg = "数据目录不可用，已停止启动（不会自动改用其他目录，避免出现空台账）：\n  目标目录: ";
  msg += platform::utf8_from_path(target);
  msg += "\n  原因: ";
  msg += reason;
  msg += "\n  形态: ";
  msg += installed ? "安装版" : "便携版";
  msg += "（程序目录 ";
  msg += platform::utf8_from_path(program_dir);
  msg +=
      "）\n请修正该目录权限，或显式指定以下任一来源：\n  1) 命令行 --data-dir <目录>\n  2) 环境变量 "
      "NORVANE_DATA_DIR=<目录>\n  3) 配置文件 norvane-server.json 的 data_dir\n  形态默认: ";
  msg += installed ? "%LOCALAPPDATA%\\Norvane\\data" : "<exe 同级>\\data";
  throw AppError(err::kDataDirUnwritable, msg);
}

// Creation and probe failures give different reasons, and opened tells the two probe failures
// apart; the removal result is ignored, so a probe left behind does not stop the start.
void ensure_dir_writable(const std::filesystem::path& dir, bool installed, const std::filesystem::path& program_dir) {
  if (auto ec = platform::create_private_dirs(dir)) {
    throw_data_dir_unwritable("无法创建目录：" + ec.message(), dir, installed, program_dir);
  }
  const auto probe = dir / (kProbePrefix + std::to_string(platform::process_id()));
  bool opened = false;
  if (platform::write_private_file(probe, kProbeContent, &opened)) {
    throw_data_dir_unwritable(opened ? "探测文件写入失败" : "无法创建探测文件", dir, installed, program_dir);
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
}

std::filesystem::path default_data_dir() { return default_data_dir(exe_dir()); }

// Both branches reach ensure_dir_writable, so any directory returned has passed the probe.
std::filesystem::path default_data_dir(const std::filesystem::path& program_dir) {
  const bool installed = is_installed_form(program_dir);
  const auto local = platform::local_app_data_dir();
  std::filesystem::path result;
  if (installed) {
    if (local.empty()) {
      // The message shows the placeholder text where the unknown folder would be.
      throw_data_dir_unwritable("环境变量 LOCALAPPDATA 未设置", installed_data_dir(kLocalAppDataText), installed,
                                program_dir);
    }
    result = installed_data_dir(local);
  } else {
    result = program_dir / "data";
  }
  ensure_dir_writable(result, installed, program_dir);
  // The early directory is only reported, and only while the current default holds no database, so
  // once a database exists there the notice stops.
  if (installed) {
    const auto early = early_data_dir(local);
    if (file_exists(early / kDatabaseName) && !file_exists(result / kDatabaseName)) {
      std::cerr << "提示：检测到早期默认数据目录 " << platform::utf8_from_path(early)
                << " 内有 devicedb.db；本次不会自动使用。如需沿用，请加 --data-dir 指向该目录。" << std::endl;
    }
  }
  return result;
}

std::filesystem::path font_dir() { return font_dir(exe_dir()); }

// The environment value is returned as given, without checking that it exists or holds the marker.
std::filesystem::path font_dir(const std::filesystem::path& program_dir) {
  auto named = platform::get_env(kFontDirVariable);
  if (named && !named->empty()) return platform::path_from_utf8(*named);
  const std::filesystem::path candidates[] = {
      program_dir / "fonts",
      program_dir / "resources" / "fonts",
      program_dir / ".." / "resources" / "fonts",
  };
  for (const auto& dir : candidates) {
    if (file_exists(dir / kFontMarker)) return weakly_canonical_or_same(dir);
  }
  // With no marker found, the first candidate is returned unchecked and not canonicalized.
  return candidates[0];
}

}  // namespace norvane
