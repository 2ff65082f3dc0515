// The desktop program's rules that need no window and no web view: which
// navigations stay inside the program, which keys open the developer tools,
// how page messages are read, the notices and the script that carries them,
// the PDF and download file names, where the window goes, the help menu's
// items and every text the program shows: the window's title and menu, its
// boxes (exit question, about box, fatal start-up boxes), the save dialog
// and the notices. The flow (shell_flow.h) applies them and hands the texts
// to its host; a host holds none of them, only its toolkit's own button
// labels. Keeping the rules apart lets them be tested without a display.
//
// Contract: none of these functions throws (bad input gives the documented
// fallback; dispatch_page_message passes on what a shell's action throws)
// and none keeps state. Texts are UTF-8; "characters" are Unicode
// code points. Paths are made from and read as UTF-8 on every system.
#ifndef NORVANE_APPS_DESKTOP_SHELL_RULES_H_
#define NORVANE_APPS_DESKTOP_SHELL_RULES_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::desktop {

// The window's client area in pixels, menu bar included.
inline constexpr int kClientWidth = 1080;
inline constexpr int kClientHeight = 720;

// The program's texts, the same on both systems.
inline constexpr char kWindowTitle[] = "设备管理卡";
inline constexpr char kFatalCaption[] = "Norvane 启动失败";
inline constexpr char kExitQuestion[] = "退出 Norvane 会同时停止本地服务，未保存的编辑将丢失。\n确定退出？";
inline constexpr char kExitCaption[] = "退出 Norvane";
inline constexpr char kAboutCaption[] = "关于 Norvane";
inline constexpr char kAboutText[] =
    "设备管理卡\n物业设备台账与设备管理卡打印工具\n\n菜单栏「帮助 → 检查更新」触发自动版本检测。";
inline constexpr char kHelpMenu[] = "帮助";
inline constexpr char kCheckUpdateItem[] = "检查更新";
inline constexpr char kAboutItem[] = "关于 Norvane";
inline constexpr char kSaveDialogTitle[] = "导出卡片 PDF";
inline constexpr char kPdfFilterName[] = "PDF 文件";
inline constexpr char kPdfPattern[] = "*.pdf";
inline constexpr char kPdfExtension[] = "pdf";
// The variable that switches the developer tools on.
inline constexpr char kDevtoolsVariable[] = "NORVANE_DEVTOOLS";

// Linux: no display to open (standard error only, no box can show).
inline constexpr char kNoDisplay[] = "无法打开图形界面：未找到显示（DISPLAY / WAYLAND_DISPLAY）。";
// The fatal start-up texts of the Windows program.
inline constexpr char kComInitFailed[] = "COM 初始化失败（需要 STA 线程）。";
inline constexpr char kRuntimeMissing[] =
    "未检测到 Microsoft Edge WebView2 Runtime。\n请先安装 Evergreen Runtime（Windows 10/11 通常已自带），再启动 Norvane。";
inline constexpr char kWindowClassFailed[] = "窗口类注册失败。";
inline constexpr char kWindowCreateFailed[] = "主窗口创建失败。";
// Both shells: the watcher thread could not start (the system's reason
// follows).
inline constexpr char kWatcherFailed[] = "监视线程无法启动：";
// The three steps of the browser control's creation, each with its fatal
// text: the request, the environment, the control.
enum class WebViewStep { kRequest, kEnvironment, kController };
std::string webview_failure_text(WebViewStep step, std::uint32_t code);

// The name the print view asks for, and the name of last resort.
inline constexpr char kDefaultPdfName[] = "设备管理卡.pdf";
// A download for which the web view proposes no name.
inline constexpr char kFallbackDownloadName[] = "download.bin";

// The help menu's commands, in the order of the menu, and its items: a
// command with its label, or a separator (command 0).
inline constexpr int kMenuCheckUpdate = 1001;
inline constexpr int kMenuAbout = 1002;
inline constexpr int kMenuSeparator = 0;
struct MenuItem {
  int command = kMenuSeparator;
  std::string label;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// A key that went down in the window, as far as the program cares: F12, the
// letter I (either case) or any other, with the Ctrl and Shift keys held.
struct KeyPress {
  enum class Key { kF12, kI, kOther };
  Key key = Key::kOther;
  bool ctrl = false;
  bool shift = false;
};
// F12, or I with Ctrl and Shift: the developer tools' keys, which the page
// never gets.
bool is_devtools_key(const KeyPress& key);

// The developer tools are on when the variable exists and its first
// character is 1, T, Y, t or y.
bool devtools_requested(const std::optional<std::string>& value);

// True when a lower-cased copy begins with "https://" or "http://".
bool is_http_url(std::string_view url);

// Whether a navigation to `uri` stays in the web view: it begins, compared
// case-sensitively, with base_url followed by its end, "/", "?" or "#", or
// with "about:", "data:", "blob:", "devtools:". Everything else is opened
// outside.
bool navigation_allowed(std::string_view uri, std::string_view base_url);

// "0x" and the eight upper-case hexadecimal digits of a 32-bit code.
std::string format_code(std::uint32_t code);

// The script that shows a notice in the page: kind is the JSON string of
// `kind` or null, the message a JSON string.
std::string notice_script(const std::optional<std::string>& kind, const std::string& message);

// A notice for the page: kind "error" or none, and its text.
struct Notice {
  std::optional<std::string> kind;
  std::string message;
};
inline constexpr char kErrorKind[] = "error";
// Every notice the shell gives. `detail` is what the text names: the path
// (data folder, PDF, download), the URL, the code as format_code gives it,
// or the save dialog's error text; the others take none.
enum class NoticeId {
  kDataDirEmpty,
  kDataDirMissing,     // detail: path
  kDataDirOpenFailed,  // detail: path
  kLinkInvalid,
  kLinkOpenFailed,  // detail: url
  kNoSheetsToExport,
  kExportCancelled,
  kSaveDialogFailed,  // detail: the save dialog's error text
  kPdfUnsupported,
  kPdfFailed,   // detail: code
  kPdfWritten,  // detail: path
  kNoPrinter,
  kPrintDialogUnsupported,
  kNoSheetsToPrint,
  kPrintDialogRefused,  // detail: code
  kDownloaded,          // detail: path
  kDownloadDone,
  kDownloadInterrupted,
};
Notice make_notice(NoticeId id, const std::string& detail = std::string());
std::string notice_script(const Notice& notice);

// The save dialog's error texts (shown through kSaveDialogFailed).
enum class SaveDialogError { kCreateFailed, kShowFailed, kNoItem, kNoFileSystemPath };
// `code` (format_code) is named by the first two only.
std::string save_dialog_error_text(SaveDialogError error, std::uint32_t code = 0);

// The script that asks the page for its number of card sheets.
inline constexpr char kSheetCountScript[] = "document.querySelectorAll('#print-stage .sheet').length";
// The script of the menu's update check.
inline constexpr char kCheckUpdateScript[] =
    "window.norvane && window.norvane.checkUpdate && window.norvane.checkUpdate();";

// A script's value, as JSON text, read as a count of sheets: nullopt when
// missing, not a decimal integer, out of range or below 1.
std::optional<int> read_sheet_count(const std::optional<std::string>& json_value);

// A page message as the shell acts on it. Anything that is not a JSON object
// with a text "action" the shell handles comes out as kIgnore.
struct PageMessage {
  enum class Action { kIgnore, kExportPdf, kPrint, kOpenDataDir, kOpenExternal };
  Action action = Action::kIgnore;
  // The file name of kExportPdf (defaulted), the path of kOpenDataDir or the
  // URL of kOpenExternal (empty when missing).
  std::string text;
};
PageMessage read_page_message(const std::string& json_text);

// What a shell does for each page message: its toolkit's calls, each given
// the message's text. dispatch_page_message reads a message and calls the
// one its action names (kIgnore calls none); it throws only what that call
// throws.
struct PageActions {
  std::function<void(const std::string& file_name)> export_pdf;
  std::function<void()> print;
  std::function<void(const std::string& path)> open_data_dir;
  std::function<void(const std::string& url)> open_external;
};
void dispatch_page_message(const std::string& json_text, const PageActions& actions);

// The name proposed in the PDF save dialog: control characters and
// \ / : * ? " < > | become "_", trailing dots and blanks go, reserved device
// names get a leading "_", a name without a dot gets ".pdf", and the name is
// cut to 255 characters keeping an extension of up to 8 characters.
std::string sanitize_pdf_file_name(const std::string& name);

// A requested export name split at its last "\" or "/": the folder (trailing
// separators removed) and the file name.
struct SplitName {
  std::string folder;
  std::string file;
};
SplitName split_requested_name(const std::string& name);

// The chosen save path with "." + `extension` appended when its file name
// has no extension.
std::filesystem::path with_extension(const std::filesystem::path& path, const std::string& extension);

// Where a download is written: the proposed path when it is absolute, a
// proposed bare name (its last part) in `downloads_folder`, or
// `downloads_folder` + "download.bin" when none (or no file name) was
// proposed; replaced by its first free numbered variant.
std::filesystem::path download_target(const std::filesystem::path& proposed,
                                      const std::filesystem::path& downloads_folder);

// The first free numbered variant of a path: the path itself when nothing is
// there (or its state cannot be read), else stem + " (n)" + extension for
// n = 1..999; a symbolic link or junction counts as existing, even when its
// target is missing (platform::path_taken). When all are taken, the
// path unchanged.
std::filesystem::path unique_file_path(const std::filesystem::path& path);

// Where a window of `window` pixels starts on a screen of `screen` pixels:
// centred, never before 0.
int centred_origin(int screen, int window);

}  // namespace norvane::desktop

#endif  // NORVANE_APPS_DESKTOP_SHELL_RULES_H_
