// The desktop shell's rules that need no window and no web view: which
// navigations stay inside the program, how page messages are read, how the
// notice script and the PDF and download file names are formed, and where the
// window goes. The GTK shell calls these; keeping them apart lets them be
// tested without a display and lets a shell on another toolkit share them.
//
// Contract: none of these functions throws (bad input gives the documented
// fallback) and none keeps state. Texts are UTF-8; "characters" are Unicode
// code points.
#ifndef NORVANE_APPS_DESKTOP_SHELL_RULES_H_
#define NORVANE_APPS_DESKTOP_SHELL_RULES_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::desktop {

// The window's client area in pixels, menu bar included.
inline constexpr int kClientWidth = 1080;
inline constexpr int kClientHeight = 720;

// The name the print view asks for, and the name of last resort.
inline constexpr char kDefaultPdfName[] = "设备管理卡.pdf";
// A download for which the web view proposes no name.
inline constexpr char kFallbackDownloadName[] = "download.bin";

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

// The chosen save path with ".pdf" appended when its file name has no
// extension.
std::filesystem::path with_pdf_extension(const std::filesystem::path& path);

// The first free numbered variant of a path: the path itself when nothing is
// there (or its state cannot be read), else stem + " (n)" + extension for
// n = 1..999; a symbolic link counts as existing. When all are taken, the
// path unchanged.
std::filesystem::path unique_file_path(const std::filesystem::path& path);

// Where a window of `window` pixels starts on a screen of `screen` pixels:
// centred, never before 0.
int centred_origin(int screen, int window);

}  // namespace norvane::desktop

#endif  // NORVANE_APPS_DESKTOP_SHELL_RULES_H_
