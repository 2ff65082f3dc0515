// The desktop program's flow over its host (see shell_flow.h).
#include "apps/desktop/shell_flow.h"

#include <chrono>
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

}  // namespace

ShellFlow::ShellFlow(ShellHost& host, std::string profile_folder, FlowSeams seams)
    : host_(host), profile_folder_(std::move(profile_folder)), seams_(std::move(seams)) {
  if (!seams_.start_server) seams_.start_server = [](const ServerOptions& options) { return start_server(options); };
  if (!seams_.data_dir) seams_.data_dir = [] { return default_data_dir(); };
  if (!seams_.get_env) seams_.get_env = platform::get_env;
}

ShellFlow::~ShellFlow() { shutdown(); }

int ShellFlow::run() {
  if (!start()) {
    shutdown();
    return EXIT_FAILURE;
  }
  host_.run_loop();
  shutdown();
  return EXIT_SUCCESS;
}

bool ShellFlow::start() {
  devtools_enabled_ = devtools_requested(seams_.get_env(kDevtoolsVariable));
  if (!host_.runtime_available()) {
    host_.fatal(kRuntimeMissing);
    return false;
  }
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
    host_.fatal(e.what());
    return false;
  }
  const fs::path profile = data_dir_ / profile_folder_;
  std::error_code ignored;  // the runtime reports a real problem itself
  fs::create_directories(profile, ignored);
  started_ = true;
  host_.create_window(profile, base_url_ + "/");
  try {
    watcher_ = std::thread([this] { watch_server(); });
  } catch (const std::system_error& e) {
    host_.fatal(std::string(kWatcherFailed) + e.what());
    return false;
  }
  return true;
}

void ShellFlow::shutdown() {
  watcher_stop_.store(true);
  if (watcher_.joinable()) watcher_.join();
  if (started_) host_.close_web_view();
  started_ = false;
  server_.reset();
}

// Follows an update hand-off: once the server asks to end, the window
// closes without the exit question. The first look comes one interval after
// the start.
void ShellFlow::watch_server() {
  while (!watcher_stop_.load()) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kWatchInterval);
    if (watcher_stop_.load()) return;
    if (server_ && server_->exit_requested()) {
      host_.close_quietly();
      return;
    }
  }
}

// ---- Notices and the page bridge ----

void ShellFlow::notify(NoticeId id, const std::string& detail) {
  host_.run_script(notice_script(make_notice(id, detail)), ScriptDone());
}

void ShellFlow::handle_web_message(const std::string& json) {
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
}

void ShellFlow::open_data_directory(const std::string& path) {
  if (path.empty()) {
    notify(NoticeId::kDataDirEmpty);
    return;
  }
  const fs::path dir = utf8_to_path(path);
  if (!host_.is_plain_directory(dir)) {
    notify(NoticeId::kDataDirMissing, path);
    return;
  }
  if (!host_.open_folder(dir)) notify(NoticeId::kDataDirOpenFailed, path);
}

// Only http and https links leave the program, so a page can neither start
// programs nor open files through this.
void ShellFlow::open_external_link(const std::string& url) {
  if (!is_http_url(url)) {
    notify(NoticeId::kLinkInvalid);
    return;
  }
  if (!host_.open_link(url)) notify(NoticeId::kLinkOpenFailed, url);
}

bool ShellFlow::keeps_navigation(const std::string& uri) const { return navigation_allowed(uri, base_url_); }

void ShellFlow::new_window_requested(const std::string& uri) {
  if (!uri.empty()) open_external_link(uri);
}

void ShellFlow::devtools_key() {
  if (devtools_enabled_) host_.open_devtools();
}

void ShellFlow::check_update() { host_.run_script(kCheckUpdateScript, ScriptDone()); }

// ---- PDF export and the print dialog ----

void ShellFlow::export_pdf(const std::string& requested) {
  if (export_busy_) return;
  export_busy_ = true;
  const bool started = host_.run_script(
      kSheetCountScript, [this, requested](std::optional<std::string> value) { on_export_page_count(requested, value); });
  if (!started) export_busy_ = false;
}

void ShellFlow::on_export_page_count(const std::string& requested, const std::optional<std::string>& value) {
  if (!read_sheet_count(value)) {
    export_busy_ = false;
    notify(NoticeId::kNoSheetsToExport);
    return;
  }
  const SplitName split = split_requested_name(requested);
  fs::path folder;
  if (!split.folder.empty() && host_.is_plain_directory(utf8_to_path(split.folder))) {
    folder = utf8_to_path(split.folder);
  }
  const SavePick pick = host_.pick_pdf_save_path(folder, sanitize_pdf_file_name(split.file));
  if (!pick.chosen) {
    export_busy_ = false;
    if (pick.error.empty()) {
      notify(NoticeId::kExportCancelled);
    } else {
      notify(NoticeId::kSaveDialogFailed, pick.error);
    }
    return;
  }
  const fs::path target = pick.path;
  const PrintStart start =
      host_.print_to_pdf(target, [this, target](bool ok, std::uint32_t code) { on_pdf_printed(target, ok, code); });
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
    notify(NoticeId::kPdfWritten, path_to_utf8(target));
  } else {
    notify(NoticeId::kPdfFailed, format_code(code));
  }
}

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
  host_.run_script(kSheetCountScript, [this](std::optional<std::string> value) { on_print_page_count(value); });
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

std::optional<fs::path> ShellFlow::download_destination(const fs::path& proposed) {
  const fs::path folder = host_.downloads_folder();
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
    notify(NoticeId::kDownloaded, path_to_utf8(file));
  }
}

}  // namespace norvane::desktop
