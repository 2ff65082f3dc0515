// The desktop shell's display-free rules (see shell_rules.h).
#include "apps/desktop/shell_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/platform.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

// Longest file name the file systems we write to accept, in characters.
constexpr std::size_t kMaxFileNameChars = 255;
// Longest extension (dot included) kept when a long name is cut.
constexpr std::size_t kMaxKeptExtensionChars = 8;
// Numbered variants tried before a download keeps its proposed path.
constexpr int kMaxNumberedVariants = 999;

// Schemes that stay in the web view besides the program's own server.
constexpr std::array<std::string_view, 4> kAllowedSchemes = {"about:", "data:", "blob:", "devtools:"};

std::string encode(const std::vector<uint32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_utf8(out, cps[i]);
  return out;
}

bool is_reserved_device_stem(const std::vector<uint32_t>& cps) {
  std::string stem;
  for (uint32_t cp : cps) {
    if (cp == '.') break;
    append_utf8(stem, cp);
  }
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}


}  // namespace

bool is_devtools_key(const KeyPress& key) {
  return key.key == KeyPress::Key::kF12 || (key.key == KeyPress::Key::kI && key.ctrl && key.shift);
}

bool devtools_requested(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  const char c = (*value)[0];
  return c == '1' || c == 'T' || c == 'Y' || c == 't' || c == 'y';
}

bool is_http_url(std::string_view url) {
  const std::string lower = to_lower_ascii(std::string(url));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

bool navigation_allowed(std::string_view uri, std::string_view base_url) {
  // The base address must end where the authority ends: as a bare prefix it
  // would also admit "http://127.0.0.1:18080@elsewhere/" and port 180800.
  if (uri.starts_with(base_url) &&
      (uri.size() == base_url.size() || std::string_view("/?#").find(uri[base_url.size()]) != std::string_view::npos)) {
    return true;
  }
  return std::any_of(kAllowedSchemes.begin(), kAllowedSchemes.end(),
                     [&](std::string_view prefix) { return uri.starts_with(prefix); });
}

std::string format_code(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

std::string notice_script(const std::optional<std::string>& kind, const std::string& message) {
  const std::string kind_json = kind ? "\"" + json_escape(*kind) + "\"" : "null";
  return "window.__norvaneNotify && window.__norvaneNotify(" + kind_json + ",\"" + json_escape(message) + "\");";
}

Notice make_notice(NoticeId id, const std::string& detail) {
  const std::optional<std::string> error = std::string(kErrorKind);
  switch (id) {
    case NoticeId::kDataDirEmpty:
      return {error, "数据目录为空"};
    case NoticeId::kDataDirMissing:
      return {error, "数据目录不存在：" + detail};
    case NoticeId::kDataDirOpenFailed:
      return {error, "无法打开数据目录：" + detail};
    case NoticeId::kLinkInvalid:
      return {error, "链接地址无效"};
    case NoticeId::kLinkOpenFailed:
      return {error, "无法打开链接：" + detail};
    case NoticeId::kNoSheetsToExport:
      return {error, "没有可导出的卡片"};
    case NoticeId::kExportCancelled:
      return {std::nullopt, "已取消导出"};
    case NoticeId::kSaveDialogFailed:
      return {error, detail};
    case NoticeId::kPdfUnsupported:
      return {error, "当前 WebView2 运行时不支持导出 PDF"};
    case NoticeId::kPdfFailed:
      return {error, "导出 PDF 失败（" + detail + "）"};
    case NoticeId::kPdfWritten:
      return {std::nullopt, "已导出 PDF：" + detail};
    case NoticeId::kNoPrinter:
      return {error, "系统未添加打印机，请先在「设置 › 蓝牙和其他设备 › 打印机和扫描仪」中添加，或改用导出 PDF"};
    case NoticeId::kPrintDialogUnsupported:
      return {error,
              "当前 WebView2 Runtime 版本过低，不支持打印对话框；请更新 WebView2 Runtime，或改用「导出 PDF」"};
    case NoticeId::kNoSheetsToPrint:
      return {error, "没有可打印的卡片"};
    case NoticeId::kPrintDialogRefused:
      return {error, "无法打开打印对话框（" + detail + "）"};
    case NoticeId::kDownloaded:
      return {std::nullopt, "已下载到：" + detail};
    case NoticeId::kDownloadDone:
      return {std::nullopt, "下载完成"};
    case NoticeId::kDownloadInterrupted:
      return {error, "下载中断，请重试"};
  }
  return {error, detail};
}

std::string notice_script(const Notice& notice) { return notice_script(notice.kind, notice.message); }

std::string save_dialog_error_text(SaveDialogError error, std::uint32_t code) {
  switch (error) {
    case SaveDialogError::kCreateFailed:
      return "保存对话框创建失败（" + format_code(code) + "）";
    case SaveDialogError::kShowFailed:
      return "保存对话框打不开（" + format_code(code) + "）";
    case SaveDialogError::kNoItem:
      return "保存对话框没有返回路径";
    case SaveDialogError::kNoFileSystemPath:
      return "保存路径无法解析为文件系统路径";
  }
  return std::string();
}

std::string webview_failure_text(WebViewStep step, std::uint32_t code) {
  const char* what = step == WebViewStep::kRequest       ? "无法初始化 WebView2（"
                     : step == WebViewStep::kEnvironment ? "无法创建 WebView2 环境（"
                                                         : "无法创建 WebView2 控件（";
  return what + format_code(code) + "）。\n请确认已安装 Microsoft Edge WebView2 Runtime。";
}

std::optional<int> read_sheet_count(const std::optional<std::string>& json_value) {
  if (!json_value || json_value->empty()) return std::nullopt;
  const std::string& text = *json_value;
  int count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count < 1) return std::nullopt;
  return count;
}

PageMessage read_page_message(const std::string& json_text) {
  PageMessage out;
  try {
    const nlohmann::json message = nlohmann::json::parse(json_text);
    if (!message.is_object()) return out;
    const std::string action = message.value("action", std::string());
    if (action == "exportPdf") {
      out.text = message.value("filename", std::string(kDefaultPdfName));
      out.action = PageMessage::Action::kExportPdf;
    } else if (action == "print") {
      out.action = PageMessage::Action::kPrint;
    } else if (action == "openDataDir") {
      out.text = message.value("path", std::string());
      out.action = PageMessage::Action::kOpenDataDir;
    } else if (action == "openExternal") {
      out.text = message.value("url", std::string());
      out.action = PageMessage::Action::kOpenExternal;
    }
  } catch (const std::exception&) {
    return PageMessage{};
  }
  return out;
}

void dispatch_page_message(const std::string& json_text, const PageActions& actions) {
  const PageMessage message = read_page_message(json_text);
  switch (message.action) {
    case PageMessage::Action::kExportPdf:
      actions.export_pdf(message.text);
      break;
    case PageMessage::Action::kPrint:
      actions.print();
      break;
    case PageMessage::Action::kOpenDataDir:
      actions.open_data_dir(message.text);
      break;
    case PageMessage::Action::kOpenExternal:
      actions.open_external(message.text);
      break;
    case PageMessage::Action::kIgnore:
      break;
  }
}

std::string sanitize_pdf_file_name(const std::string& name) {
  std::vector<uint32_t> cps = decode_utf8(name);
  for (uint32_t& cp : cps) {
    if (cp < 0x20 || (cp < 0x80 && std::string_view("\\/:*?\"<>|").find(static_cast<char>(cp)) != std::string_view::npos)) {
      cp = '_';
    }
  }
  while (!cps.empty() && (cps.back() == '.' || cps.back() == ' ')) cps.pop_back();
  if (cps.empty()) return kDefaultPdfName;
  if (is_reserved_device_stem(cps)) cps.insert(cps.begin(), '_');
  if (std::find(cps.begin(), cps.end(), static_cast<uint32_t>('.')) == cps.end()) {
    for (char c : std::string_view(".pdf")) cps.push_back(static_cast<uint32_t>(c));
  }
  if (cps.size() <= kMaxFileNameChars) return encode(cps, 0, cps.size());
  const auto dot = std::find(cps.rbegin(), cps.rend(), static_cast<uint32_t>('.'));
  const std::size_t ext_len = static_cast<std::size_t>(dot - cps.rbegin()) + 1;
  const std::size_t kept_ext = ext_len <= kMaxKeptExtensionChars ? ext_len : 0;
  return encode(cps, 0, kMaxFileNameChars - kept_ext) + encode(cps, cps.size() - kept_ext, cps.size());
}

SplitName split_requested_name(const std::string& name) {
  const std::size_t cut = name.find_last_of("\\/");
  if (cut == std::string::npos) return {"", name};
  std::string folder = name.substr(0, cut);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return {folder, name.substr(cut + 1)};
}

fs::path with_extension(const fs::path& path, const std::string& extension) {
  if (platform::utf8_from_path(path.filename()).find('.') != std::string::npos) return path;
  return path.parent_path() / platform::path_from_utf8(platform::utf8_from_path(path.filename()) + "." + extension);
}

fs::path download_target(const fs::path& proposed, const fs::path& downloads_folder) {
  const std::string name = platform::utf8_from_path(proposed.filename());
  if (name.empty() || name == "." || name == "..") {
    return unique_file_path(downloads_folder / platform::path_from_utf8(kFallbackDownloadName));
  }
  return unique_file_path(proposed.is_absolute() ? proposed : downloads_folder / proposed.filename());
}

fs::path unique_file_path(const fs::path& path) {
  if (!platform::path_taken(path)) return path;
  const std::string file = platform::utf8_from_path(path.filename());
  const std::size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  for (int n = 1; n <= kMaxNumberedVariants; ++n) {
    const fs::path candidate = path.parent_path() / platform::path_from_utf8(stem + " (" + std::to_string(n) + ")" + ext);
    if (!platform::path_taken(candidate)) return candidate;
  }
  return path;
}

int centred_origin(int screen, int window) { return std::max(0, (screen - window) / 2); }

}  // namespace norvane::desktop
