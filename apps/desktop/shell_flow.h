// The desktop program's flow, written once for both systems: the order of
// start-up and shutdown, the window's menu and its commands, the exit
// question, the fatal box, the watcher that follows an update hand-off, the
// developer-tools keys, the navigation policy, the page bridge, PDF export
// and the print dialog, the naming of downloads, and every text and notice
// that answers them. It makes every decision and holds no toolkit call: each
// system supplies a ShellHost (GTK and WebKitGTK in shell.cpp, Win32 and
// WebView2 in shell_win32.cpp) that offers primitives (a window built from
// the flow's description, a box that asks or tells, scripts in the page,
// printing, the save dialog) and reports its toolkit's events to the flow.
// OS questions (folders, links, the Downloads folder) go to platform/
// through FlowSeams. The display-free rules come from shell_rules.h.
//
// Contract: every ShellFlow call and every ShellHost call runs on the main
// thread, except ShellHost::request_close, which the watcher thread makes.
// A host calls the flow's event functions straight from its toolkit's
// events, even where the toolkit allows no dialog there (WebView2): the
// flow defers to the main loop, through ShellHost::post, everything that
// may open a dialog or a window or start another program, including what
// follows a script's value or a PDF's end. ShellFlow::run returns the
// program's exit code: 0 after a normal shutdown, 1 when start-up failed and
// the fatal exit returned (the real one never does).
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
#include <vector>

#include "apps/desktop/shell_rules.h"
#include "server/server.h"

namespace norvane::desktop {

// A script's value as JSON text, or nullopt when it failed or gave none.
using ScriptDone = std::function<void(std::optional<std::string> json_value)>;
// The end of a PDF print: ok, or the failure's code (0 when none was given).
using PdfDone = std::function<void(bool ok, std::uint32_t code)>;

// The PDF save dialog the flow asks for: its title, its one file type (name
// and pattern), the extension it adds, the folder it starts in (its own
// choice when empty) and the file name it proposes.
struct SaveDialogRequest {
  std::string title;
  std::string type_name;
  std::string type_pattern;
  std::string extension;
  std::filesystem::path folder;
  std::string file_name;
  friend bool operator==(const SaveDialogRequest&, const SaveDialogRequest&) = default;
};

// The save dialog's answer: a path chosen, the user's cancel, or the
// dialog's failure (which one, with the system's code where it names one).
struct SavePick {
  enum class Result { kChosen, kCancelled, kFailed };
  Result result = Result::kCancelled;
  std::filesystem::path path;
  SaveDialogError error = SaveDialogError::kNoItem;
  std::uint32_t code = 0;
};

// How the web view took a request to print to PDF or to open the print
// dialog: started, not offered by this runtime, or refused with a code.
struct PrintStart {
  enum class Result { kStarted, kUnsupported, kRefused };
  Result result = Result::kStarted;
  std::uint32_t code = 0;
};

// How the toolkit opened: ready, no display to show anything on (Linux), or
// no single-threaded COM apartment for the browser control (Windows).
enum class ToolkitStart { kReady, kNoDisplay, kNoComApartment };

// How the window's creation went: shown, or not, for one of three reasons:
// the window class or the window could not be made, or the runtime refused
// to start the browser control (with its code). A later failure of the
// control comes through ShellFlow::web_view_failed.
struct WindowStart {
  enum class Result { kShown, kClassNotRegistered, kNotCreated, kWebViewRefused };
  Result result = Result::kShown;
  std::uint32_t code = 0;
};

// The window the flow asks for: its title and client area, one popup menu
// on its menu bar with its items in order, and the web view with its
// profile folder, first address and developer-tools switch.
struct WindowLayout {
  std::string title;
  int client_width = 0;
  int client_height = 0;
  std::string menu_title;
  std::vector<MenuItem> menu;
  std::filesystem::path profile;
  std::string start_url;
  bool devtools = false;
};

// A message box: its icon, caption and text, OK alone or OK and Cancel
// (Cancel the default), and either owned by the main window or, for the
// fatal box, without an owner, on top and in the foreground.
struct Prompt {
  enum class Icon { kError, kQuestion, kInformation };
  Icon icon = Icon::kInformation;
  std::string caption;
  std::string text;
  bool with_cancel = false;
  bool owned = true;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// What each system supplies.
class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Start-up, in the order the flow calls them.
  virtual ToolkitStart open_toolkit() = 0;
  // Whether the browser runtime can be used at all.
  virtual bool runtime_available() = 0;
  // Creates the window with its menu (each item reported through
  // ShellFlow::menu_command) and starts the web view (which may finish
  // later, on the main loop), then shows the window; shows nothing when a
  // step failed.
  virtual WindowStart create_window(const WindowLayout& layout) = 0;
  // Runs the main loop until the window is destroyed.
  virtual void run_loop() = 0;
  // Closes the web view and releases its browser objects (shutdown).
  virtual void close_web_view() = 0;
  // Leaves what open_toolkit entered (after shutdown).
  virtual void close_toolkit() = 0;

  // Shows a box and waits for it; true when OK was chosen.
  virtual bool ask(const Prompt& prompt) = 0;
  // Runs `work` on the main loop after the current event.
  virtual void post(std::function<void()> work) = 0;
  // From the watcher thread: the window's close, on the main loop, which
  // then reports it through ShellFlow::close_requested.
  virtual void request_close() = 0;

  // The web view. Runs a script in the page; `done` (may be empty) gets its
  // value. False when the script could not be started (done is not called).
  virtual bool run_script(const std::string& script, ScriptDone done) = 0;
  virtual void open_devtools() = 0;
  // Prints the page to a PDF at `target` (A4, no margins, scale 1, with
  // backgrounds); `done` is called once when kStarted was returned.
  virtual PrintStart print_to_pdf(const std::filesystem::path& target, PdfDone done) = 0;
  // Whether the print runtime knows any printer.
  virtual bool has_printer() = 0;
  // Whether the runtime offers the system print dialog at all.
  virtual bool print_dialog_offered() = 0;
  // Opens the system print dialog for the page (kUnsupported is not used).
  virtual PrintStart show_print_dialog() = 0;
  // The save dialog, owned by the main window; an existing file is replaced
  // only after the dialog asked.
  virtual SavePick pick_save_path(const SaveDialogRequest& request) = 0;
};

// What the flow takes from outside besides its host, for the tests to
// replace; an empty one stands for the real call: start_server, the
// destruction of the handle (which stops the server), the program's
// default data directory (core/paths.h), platform::get_env,
// platform::is_plain_directory, platform::open_folder, platform::open_link,
// platform::user_download_dir, and std::_Exit.
struct FlowSeams {
  std::function<std::unique_ptr<ServerHandle>(const ServerOptions&)> start_server;
  std::function<void(std::unique_ptr<ServerHandle>)> stop_server;
  std::function<std::filesystem::path()> data_dir;
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  std::function<bool(const std::filesystem::path&)> is_plain_directory;
  std::function<bool(const std::filesystem::path&)> open_folder;
  std::function<bool(const std::string& url)> open_link;
  // Empty when the system knows no Downloads folder.
  std::function<std::filesystem::path()> downloads_folder;
  std::function<void(int code)> exit_process;
};

class ShellFlow {
 public:
  // `profile_folder` is the browser profile's folder name in the data
  // directory ("webview2" on Windows).
  ShellFlow(ShellHost& host, std::string profile_folder, FlowSeams seams = FlowSeams());
  ~ShellFlow();
  ShellFlow(const ShellFlow&) = delete;
  ShellFlow& operator=(const ShellFlow&) = delete;

  // The whole program: the toolkit, start(), the host's loop, shutdown();
  // the exit code.
  int run();
  // Start-up: the developer-tools switch, the runtime check, the server on
  // 127.0.0.1:18080 in local mode, the window, the watcher. False after a
  // fatal exit that returned.
  bool start();
  // Shutdown, after the loop: the watcher joined, the web view closed, the
  // server stopped, in this order. Safe after a failed start.
  void shutdown();

  // Whether a PDF export is running (for the tests).
  bool export_busy() const { return export_busy_; }

  // ---- The host's events ----

  // The window is asked to close (its close button, or request_close):
  // true when it may go.
  bool close_requested();
  // A menu item was chosen.
  void menu_command(int command);
  // A key went down in the window before the page saw it: true when the
  // flow took it, and the page must not get it.
  bool key_down(const KeyPress& key);
  // The browser control could not be made after its start (its environment
  // or its controller): the fatal box with the step's text and the failing
  // code.
  void web_view_failed(WebViewStep step, std::uint32_t code);

  // A message the page posted, as JSON text.
  void web_message(const std::string& json);
  // A navigation of the web view to `uri` ("" when unreadable) starts:
  // false when the host must cancel it (the flow opens it outside).
  bool navigation_starting(const std::string& uri);
  // A new window asked for at `uri` ("" when unreadable); the host never
  // opens one.
  void new_window_requested(const std::string& uri);

  // A download starts: `proposed` is the path the runtime proposes, or only
  // the file name the page gave, or empty. Returns where it is written;
  // nullopt when every numbered name is taken, in which case the host
  // cancels it (the flow has reported the interruption).
  std::optional<std::filesystem::path> download_starting(const std::filesystem::path& proposed);
  // A download ended: completed into `file` ("" when unknown), or interrupted.
  void download_finished(bool completed, const std::filesystem::path& file);

 private:
  bool fail_start(const std::string& text);
  void fatal(const std::string& text);
  void notify(NoticeId id, const std::string& detail = std::string());
  // Runs a script whose value `next` takes up on the main loop; false when
  // the script could not start.
  bool run_script_then(const std::string& script, std::function<void(std::optional<std::string>)> next);
  void export_pdf(const std::string& requested);
  void on_export_page_count(const std::string& requested, const std::optional<std::string>& value);
  void on_pdf_printed(const std::filesystem::path& target, bool ok, std::uint32_t code);
  void show_print_dialog();
  void on_print_page_count(const std::optional<std::string>& value);
  void open_data_directory(const std::string& path);
  void open_external_link(const std::string& url);
  std::filesystem::path downloads_folder();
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

  // Set by the watcher before it asks for the close, read by
  // close_requested on the main thread: the close asks nothing.
  std::atomic<bool> quiet_exit_{false};
  // The watcher reads server_ (set before it starts, reset after it is
  // joined) and watcher_stop_; it writes quiet_exit_ and calls only
  // host_.request_close.
  std::atomic<bool> watcher_stop_{false};
  std::thread watcher_;
};

}  // namespace norvane::desktop

#endif  // NORVANE_APPS_DESKTOP_SHELL_FLOW_H_
