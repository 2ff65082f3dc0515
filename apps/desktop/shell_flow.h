// The desktop program's flow, written once for both systems: the order of
// start-up and shutdown, the watcher that follows an update hand-off, the
// page bridge, PDF export and the print dialog, the naming of downloads and
// the notices that answer all of them. It holds no toolkit call: each system
// supplies a ShellHost (GTK and WebKitGTK in shell.cpp, Win32 and WebView2 in
// shell_win32.cpp) for its window, web view, dialogs and the opening of
// folders and links, and calls the flow's handlers from its events. The
// display-free rules the flow applies come from shell_rules.h.
//
// Contract: every ShellFlow call and every ShellHost call runs on the main
// thread, except ShellHost::close_quietly, which the watcher thread makes.
// A host runs each completion it is given (script values, PDF results) later
// on the main loop, never inside the call that starts it, and calls the
// flow only where its toolkit allows a modal dialog or the start of another
// program (the Windows host from its window procedure, never from inside a
// WebView2 handler); so the flow may do both from any handler it has. The
// two exceptions, keeps_navigation and download_destination, do neither:
// their answer is needed inside the browser's event. ShellFlow::run returns
// the program's exit code: 0 after a normal shutdown, 1 when start-up failed
// and the host's fatal box returned (a real host's never returns).
#ifndef NORVANE_APPS_DESKTOP_SHELL_FLOW_H_
#define NORVANE_APPS_DESKTOP_SHELL_FLOW_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apps/desktop/shell_rules.h"
#include "server/server.h"

namespace norvane::desktop {

// A script's value as JSON text, or nullopt when it failed or gave none.
using ScriptDone = std::function<void(std::optional<std::string> json_value)>;
// The end of a PDF print: ok, or the failure's code (0 when none was given).
using PdfDone = std::function<void(bool ok, std::uint32_t code)>;

// The save dialog's answer: a path chosen, the user's cancel (no error), or
// the dialog's failure (its error text).
struct SavePick {
  bool chosen = false;
  std::filesystem::path path;
  std::string error;
};

// How the web view took a request to print to PDF or to open the print
// dialog: started, not offered by this runtime, or refused with a code.
struct PrintStart {
  enum class Result { kStarted, kUnsupported, kRefused };
  Result result = Result::kStarted;
  std::uint32_t code = 0;
};

// What each system supplies.
class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Start-up, in the order the flow calls them. Whether the browser runtime
  // can be used at all.
  virtual bool runtime_available() = 0;
  // Creates the window, its menu and the web view (which may finish later,
  // on the main loop), with the browser profile in `profile_parent`, loading
  // `start_url`; failures end in fatal(). Then shows the window.
  virtual void create_window(const std::filesystem::path& profile_parent, const std::string& start_url) = 0;
  // Runs the main loop until the window is closed.
  virtual void run_loop() = 0;
  // Closes the web view and releases its browser objects (shutdown).
  virtual void close_web_view() = 0;
  // The fatal start-up box with `text`; a real host ends the process with
  // code 1 and never returns.
  virtual void fatal(const std::string& text) = 0;
  // From the watcher thread: closes the window without the exit question,
  // on the main loop.
  virtual void close_quietly() = 0;

  // The web view. Runs a script in the page; `done` (may be empty) gets its
  // value. False when the script could not be started (done is not called).
  virtual bool run_script(const std::string& script, ScriptDone done) = 0;
  virtual void open_devtools() = 0;
  // Prints the page to a PDF at `target` (A4, no margins, scale 1, with
  // backgrounds); `done` is called once when kStarted was returned.
  virtual PrintStart print_to_pdf(const std::filesystem::path& target, PdfDone done) = 0;
  // Whether the runtime offers the system print dialog at all.
  virtual bool print_dialog_offered() = 0;
  // Opens the system print dialog for the page (kUnsupported is not used).
  virtual PrintStart show_print_dialog() = 0;

  // Dialogs and the system. The PDF save dialog, starting in `folder` when
  // it is not empty, proposing `file_name`.
  virtual SavePick pick_pdf_save_path(const std::filesystem::path& folder, const std::string& file_name) = 0;
  virtual bool has_printer() = 0;
  // Whether `path` is an existing folder itself (not a file, link or junction).
  virtual bool is_plain_directory(const std::filesystem::path& path) = 0;
  // Opens a folder in the file manager / a link in the default browser;
  // false when nothing started.
  virtual bool open_folder(const std::filesystem::path& folder) = 0;
  virtual bool open_link(const std::string& url) = 0;
  // The user's Downloads folder.
  virtual std::filesystem::path downloads_folder() = 0;
};

// What the flow takes from outside besides its host, for the tests to
// replace; an empty one stands for the real call: start_server, the
// program's default data directory (core/paths.h), platform::get_env.
struct FlowSeams {
  std::function<std::unique_ptr<ServerHandle>(const ServerOptions&)> start_server;
  std::function<std::filesystem::path()> data_dir;
  std::function<std::optional<std::string>(const std::string& name)> get_env;
};

class ShellFlow {
 public:
  // `profile_folder` is the browser profile's folder name in the data
  // directory ("webview2" on Windows).
  ShellFlow(ShellHost& host, std::string profile_folder, FlowSeams seams = FlowSeams());
  ~ShellFlow();
  ShellFlow(const ShellFlow&) = delete;
  ShellFlow& operator=(const ShellFlow&) = delete;

  // The whole program: start(), the host's loop, shutdown(); the exit code.
  int run();
  // Start-up: the developer-tools switch, the runtime check, the server on
  // 127.0.0.1:18080 in local mode, the window, the watcher. False after a
  // fatal() that returned.
  bool start();
  // Shutdown, after the loop: the watcher joined, the web view closed, the
  // server stopped, in this order. Safe after a failed start.
  void shutdown();

  // The server while it runs (null before start and after shutdown).
  ServerHandle* server() const { return server_.get(); }
  bool devtools_enabled() const { return devtools_enabled_; }
  const std::string& base_url() const { return base_url_; }
  bool export_busy() const { return export_busy_; }

  // The page bridge: a page message as JSON text.
  void handle_web_message(const std::string& json);
  // The navigation policy: whether a navigation to `uri` stays in the web
  // view. The host cancels any other and then hands it to
  // open_external_link (the Windows host outside the control's handler).
  bool keeps_navigation(const std::string& uri) const;
  // A new window asked for at `uri` ("" when unreadable); the host never
  // opens one.
  void new_window_requested(const std::string& uri);
  // F12 or Ctrl+Shift+I reached the window.
  void devtools_key();
  // The menu's update check.
  void check_update();

  // Downloads: where one proposed at `proposed` ("" when none) is written;
  // nullopt when every numbered name is taken, in which case the host
  // cancels the download (the flow has reported the interruption).
  std::optional<std::filesystem::path> download_destination(const std::filesystem::path& proposed);
  // A download ended: completed into `file` ("" when unknown), or interrupted.
  void download_finished(bool completed, const std::filesystem::path& file);

  // The bridge's actions, also reached from the policy above.
  void export_pdf(const std::string& requested);
  void show_print_dialog();
  void open_data_directory(const std::string& path);
  void open_external_link(const std::string& url);

 private:
  void notify(NoticeId id, const std::string& detail = std::string());
  void on_export_page_count(const std::string& requested, const std::optional<std::string>& value);
  void on_pdf_printed(const std::filesystem::path& target, bool ok, std::uint32_t code);
  void on_print_page_count(const std::optional<std::string>& value);
  void watch_server();

  ShellHost& host_;
  const std::string profile_folder_;
  FlowSeams seams_;

  // Main thread only.
  bool devtools_enabled_ = false;
  bool export_busy_ = false;
  bool started_ = false;
  std::string base_url_;
  std::filesystem::path data_dir_;
  std::unique_ptr<ServerHandle> server_;

  // The watcher reads server_ (set before it starts, reset after it is
  // joined) and watcher_stop_; it calls only host_.close_quietly.
  std::atomic<bool> watcher_stop_{false};
  std::thread watcher_;
};

}  // namespace norvane::desktop

#endif  // NORVANE_APPS_DESKTOP_SHELL_FLOW_H_
