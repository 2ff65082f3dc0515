// The desktop program's flow over its host (see shell_flow.h).
#include "apps/desktop/shell_flow.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
// The program has no options: always this port, in local mode.
constexpr int kServerPort = 18080;
// How often the watcher looks at the server's exit flag.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

// Fills the seams left empty with the real calls.
FlowSeams with_real_calls(FlowSeams seams) {
  if (!seams.start_server) seams.start_server = [](const ServerOptions& options) { return start_server(options); };
  if (!seams.stop_server) seams.stop_server = [](std::unique_ptr<ServerHandle>) {};
  if (!seams.data_dir) seams.data_dir = [] { return default_data_dir(); };
  if (!seams.get_env) seams.get_env = platform::get_env;
  if (!seams.is_plain_directory) seams.is_plain_directory = platform::is_plain_directory;
  if (!seams.open_folder) seams.open_folder = [](const fs::path& dir) { return platform::open_folder(dir); };
  if (!seams.open_link) seams.open_link = [](const std::string& url) { return platform::open_link(url); };
  if (!seams.downloads_folder) seams.downloads_folder = platform::user_download_dir;
  if (!seams.exit_process) seams.exit_process = [](int code) { std::_Exit(code); };
  return seams;
}

}  // namespace

ShellFlow::ShellFlow(ShellHost& host, std::string profile_folder, FlowSeams seams)
    : host_(host), profile_folder_(std::move(profile_folder)), seams_(with_real_calls(std::move(seams))) {}

ShellFlow::~ShellFlow() { shutdown(); }

int ShellFlow::run() {
  switch (host_.open_toolkit()) {
    case ToolkitStart::kReady:
      break;
    case ToolkitStart::kNoDisplay:
      // No box can be shown without a display: standard error only.
      std::fputs((std::string(kNoDisplay) + "\n").c_str(), stderr);
      return EXIT_FAILURE;
    case ToolkitStart::kNoComApartment:
      fatal(kComInitFailed);
      return EXIT_FAILURE;
  }
  const int code = start() ? (host_.run_loop(), EXIT_SUCCESS) : EXIT_FAILURE;
  shutdown();
  host_.close_toolkit();
  return code;
}

bool ShellFlow::start() {
  devtools_enabled_ = devtools_requested(seams_.get_env(kDevtoolsVariable));
  if (!host_.runtime_available()) return fail_start(kRuntimeMissing);
  try {
    ServerOptions options;
    options.data_dir = seams_.data_dir();
    options.host = kLoopbackHost;
    options.port = kServerPort;
    options.network_mode = false;
    server_ = seams_.start_server(options);
    data_dir_ = options.data_dir;
    base_url_ = std::string("http://") + kLoopbackHost + ":" + std::to_string(server_->port);
  } catch (const std::exception& e) {
    return fail_start(e.what());
  }

  WindowLayout window;
  window.title = kWindowTitle;
  window.client_width = kClientWidth;
  window.client_height = kClientHeight;
  window.menu_title = kHelpMenu;
  window.menu = {{kMenuCheckUpdate, kCheckUpdateItem}, {kMenuSeparator, ""}, {kMenuAbout, kAboutItem}};
  window.profile = data_dir_ / profile_folder_;
  window.start_url = base_url_ + "/";
  window.devtools = devtools_enabled_;
  std::error_code ignored;  // the runtime reports a real problem itself
  fs::create_directories(window.profile, ignored);
  started_ = true;
  const WindowStart shown = host_.create_window(window);
  switch (shown.result) {
    case WindowStart::Result::kShown:
      break;
    case WindowStart::Result::kClassNotRegistered:
      return fail_start(kWindowClassFailed);
    case WindowStart::Result::kNotCreated:
      return fail_start(kWindowCreateFailed);
    case WindowStart::Result::kWebViewRefused:
      return fail_start(webview_failure_text(WebViewStep::kRequest, shown.code));
  }
  try {
    watcher_ = std::thread([this] { watch_server(); });
  } catch (const std::system_error& e) {
    return fail_start(std::string(kWatcherFailed) + e.what());
  }
  return true;
}

void ShellFlow::shutdown() {
  watcher_stop_.store(true);
  if (watcher_.joinable()) watcher_.join();
  if (started_) host_.close_web_view();
  started_ = false;
  if (server_) seams_.stop_server(std::move(server_));
}

// The fatal box and the exit; false for a start whose exit returned.
bool ShellFlow::fail_start(const std::string& text) {
  fatal(text);
  return false;
}

// At once, without the shutdown: a server that started stays as the system
// leaves it (its lock file and mutex end with the process). The text also
// goes to standard error, where a terminal shows it.
void ShellFlow::fatal(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  host_.ask(Prompt{Prompt::Icon::kError, kFatalCaption, text, false, false});
  seams_.exit_process(EXIT_FAILURE);
}

// Follows an update hand-off: once the server asks to end, the window
// closes without the exit question. The first look comes one interval after
// the start.
void ShellFlow::watch_server() {
  while (!watcher_stop_.load()) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kWatchInterval);
    if (watcher_stop_.load()) return;
    if (server_ && server_->exit_requested()) {
      quiet_exit_.store(true);
      host_.request_close();
      return;
    }
  }
}

// ---- The window ----

bool ShellFlow::close_requested() {
  if (quiet_exit_.load()) return true;
  return host_.ask(Prompt{Prompt::Icon::kQuestion, kExitCaption, kExitQuestion, true, true});
}

void ShellFlow::menu_command(int command) {
  switch (command) {
    case kMenuCheckUpdate:
      host_.run_script(kCheckUpdateScript, ScriptDone());
      break;
    case kMenuAbout:
      host_.ask(Prompt{Prompt::Icon::kInformation, kAboutCaption, kAboutText, false, true});
      break;
    default:
      break;
  }
}

bool ShellFlow::key_down(const KeyPress& key) {
  if (!is_devtools_key(key)) return false;
  if (devtools_enabled_) host_.post([this] { host_.open_devtools(); });
  return true;
}

void ShellFlow::web_view_failed(WebViewStep step, std::uint32_t code) {
  host_.post([this, step, code] { fatal(webview_failure_text(step, code)); });
}

// ---- Notices, the page bridge and the navigation policy ----

void ShellFlow::notify(NoticeId id, const std::string& detail) {
  host_.run_script(notice_script(make_notice(id, detail)), ScriptDone());
}

bool ShellFlow::run_script_then(const std::string& script, std::function<void(std::optional<std::string>)> next) {
  return host_.run_script(script, [this, next = std::move(next)](std::optional<std::string> value) {
    host_.post([next, value = std::move(value)] { next(value); });
  });
}

void ShellFlow::web_message(const std::string& json) {
  host_.post([this, json] {
    const PageActions actions{
        [this](const std::string& file_name) { export_pdf(file_name); },
        [this] { show_print_dialog(); },
        [this](const std::string& path) { open_data_directory(path); },
        [this](const std::string& url) { open_external_link(url); },
    };
    try {
      dispatch_page_message(json, actions);
    } catch (const std::exception&) {
      // A message that cannot be handled ends without an answer.
    }
  });
}

void ShellFlow::open_data_directory(const std::string& path) {
  if (path.empty()) {
    notify(NoticeId::kDataDirEmpty);
    return;
  }
  const fs::path dir = platform::path_from_utf8(path);
  if (!seams_.is_plain_directory(dir)) {
    notify(NoticeId::kDataDirMissing, path);
    return;
  }
  if (!seams_.open_folder(dir)) notify(NoticeId::kDataDirOpenFailed, path);
}

// Only http and https links leave the program, so a page can neither start
// programs nor open files through this.
void ShellFlow::open_external_link(const std::string& url) {
  if (!is_http_url(url)) {
    notify(NoticeId::kLinkInvalid);
    return;
  }
  if (!seams_.open_link(url)) notify(NoticeId::kLinkOpenFailed, url);
}

// An address that cannot be read proceeds: there is nothing to open outside.
bool ShellFlow::navigation_starting(const std::string& uri) {
  if (uri.empty() || navigation_allowed(uri, base_url_)) return true;
  host_.post([this, uri] { open_external_link(uri); });
  return false;
}

void ShellFlow::new_window_requested(const std::string& uri) {
  if (!uri.empty()) host_.post([this, uri] { open_external_link(uri); });
}

// ---- PDF export and the print dialog ----

void ShellFlow::export_pdf(const std::string& requested) {
  if (export_busy_) return;
  export_busy_ = true;
  const bool started = run_script_then(
      kSheetCountScript, [this, requested](const std::optional<std::string>& value) {
        on_export_page_count(requested, value);
      });
  if (!started) export_busy_ = false;
}

void ShellFlow::on_export_page_count(const std::string& requested, const std::optional<std::string>& value) {
  if (!read_sheet_count(value)) {
    export_busy_ = false;
    notify(NoticeId::kNoSheetsToExport);
    return;
  }
  const SplitName split = split_requested_name(requested);
  SaveDialogRequest dialog{kSaveDialogTitle, kPdfFilterName, kPdfPattern, kPdfExtension, fs::path(),
                        sanitize_pdf_file_name(split.file)};
  if (!split.folder.empty() && seams_.is_plain_directory(platform::path_from_utf8(split.folder))) {
    dialog.folder = platform::path_from_utf8(split.folder);
  }
  const SavePick pick = host_.pick_save_path(dialog);
  switch (pick.result) {
    case SavePick::Result::kChosen:
      break;
    case SavePick::Result::kCancelled:
      export_busy_ = false;
      notify(NoticeId::kExportCancelled);
      return;
    case SavePick::Result::kFailed:
      export_busy_ = false;
      notify(NoticeId::kSaveDialogFailed, save_dialog_error_text(pick.error, pick.code));
      return;
  }
  const fs::path target = pick.path;
  const PrintStart start = host_.print_to_pdf(target, [this, target](bool ok, std::uint32_t code) {
    host_.post([this, target, ok, code] { on_pdf_printed(target, ok, code); });
  });
  switch (start.result) {
    case PrintStart::Result::kStarted:
      return;
    case PrintStart::Result::kUnsupported:
      export_busy_ = false;
      notify(NoticeId::kPdfUnsupported);
      return;
    case PrintStart::Result::kRefused:
      export_busy_ = false;
      notify(NoticeId::kPdfFailed, format_code(start.code));
      return;
  }
}

void ShellFlow::on_pdf_printed(const fs::path& target, bool ok, std::uint32_t code) {
  export_busy_ = false;
  if (ok) {
    notify(NoticeId::kPdfWritten, platform::utf8_from_path(target));
  } else {
    notify(NoticeId::kPdfFailed, format_code(code));
  }
}

// A count script that cannot start ends the print without a notice, as it
// ends an export.
void ShellFlow::show_print_dialog() {
  if (export_busy_) return;
  if (!host_.has_printer()) {
    notify(NoticeId::kNoPrinter);
    return;
  }
  if (!host_.print_dialog_offered()) {
    notify(NoticeId::kPrintDialogUnsupported);
    return;
  }
  run_script_then(kSheetCountScript, [this](const std::optional<std::string>& value) { on_print_page_count(value); });
}

void ShellFlow::on_print_page_count(const std::optional<std::string>& value) {
  if (!read_sheet_count(value)) {
    notify(NoticeId::kNoSheetsToPrint);
    return;
  }
  const PrintStart shown = host_.show_print_dialog();
  if (shown.result != PrintStart::Result::kStarted) notify(NoticeId::kPrintDialogRefused, format_code(shown.code));
}

// ---- Downloads ----

// The user's Downloads folder; the process's current folder when the system
// knows none.
fs::path ShellFlow::downloads_folder() {
  fs::path folder = seams_.downloads_folder();
  if (folder.empty()) {
    std::error_code ec;
    folder = fs::current_path(ec);
  }
  return folder;
}

std::optional<fs::path> ShellFlow::download_starting(const fs::path& proposed) {
  const fs::path folder = downloads_folder();
  std::error_code ignored;  // a folder that cannot be made fails the download itself
  fs::create_directories(folder, ignored);
  const fs::path target = download_target(proposed, folder);
  if (platform::path_taken(target)) {
    // Every numbered name is taken: nothing is replaced, the download ends
    // as interrupted and says so.
    notify(NoticeId::kDownloadInterrupted);
    return std::nullopt;
  }
  return target;
}

void ShellFlow::download_finished(bool completed, const fs::path& file) {
  if (!completed) {
    notify(NoticeId::kDownloadInterrupted);
  } else if (file.empty()) {
    notify(NoticeId::kDownloadDone);
  } else {
    notify(NoticeId::kDownloaded, platform::utf8_from_path(file));
  }
}

}  // namespace norvane::desktop
