// The embedded browser of the Linux host (shell.cpp): one WebKitGTK web view
// (web_runtime_gtk.cpp) with its persistent profile, the page's message
// channel, the navigation, new-window, download and key events, scripts run
// in the page, printing to a PDF file and the print dialog. Only the Linux
// host uses it and only web_runtime_gtk.cpp implements it: it is a GTK
// interface (the view is packed into the host's GtkWindow and GtkBox), and
// the Windows host (shell_win32.cpp) drives WebView2 itself. The program's
// policies (what may load, which keys count, where downloads go, what the
// page's messages do) live in the toolkit-neutral flow of shell_flow.h; this
// interface only reports the events and carries out the calls.
//
// Contract: every callback runs on the main thread, from the GTK main loop
// (also inside a modal dialog's loop). A WebView lives from the shell's
// start-up to its shutdown; destroying it closes the view and releases its
// browser objects.
#ifndef NORVANE_APPS_DESKTOP_WEB_RUNTIME_H_
#define NORVANE_APPS_DESKTOP_WEB_RUNTIME_H_

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace norvane::desktop {

// What the web view reports to the shell.
struct WebViewEvents {
  // A message the page posted, as JSON text.
  std::function<void(const std::string& json)> message;
  // A navigation of the view is about to start ("" when its address cannot
  // be read); false cancels it.
  std::function<bool(const std::string& uri)> navigation_starting;
  // The page asked for a new window at `uri` ("" when unreadable). The view
  // never opens one.
  std::function<void(const std::string& uri)> new_window_requested;
  // A download starts; `proposed_name` is the file name the page gave ("" when
  // none). Returns the file to write, or nullopt to cancel the download
  // without a further event.
  std::function<std::optional<std::filesystem::path>(const std::string& proposed_name)> download_starting;
  // A download ended: completed into `file`, or interrupted.
  std::function<void(bool completed, const std::filesystem::path& file)> download_finished;
  // A key went down in the window, before the view sees it; true keeps it
  // from the view.
  std::function<bool(const GdkEventKey& key)> key_down;
};

// The code of a runtime failure, as the notices show it.
using RuntimeCode = std::uint32_t;

class WebView {
 public:
  // Opens the display; false when there is none (the runtime cannot run).
  static bool open_display(int* argc, char*** argv);

  // Creates the view with its profile (cookies, local storage, caches) in
  // `user_data_dir`, the page's message channel, the script every document
  // runs first, the developer tools switched on or off, and the key events
  // of `window`, into which it is packed below its menu bar (`box`).
  WebView(const std::filesystem::path& user_data_dir, bool devtools, GtkWindow* window, GtkBox* box,
          WebViewEvents events);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void navigate(const std::string& url);
  // Runs a script in the page; `done` (optional) gets its value as JSON text,
  // or nullopt when the script failed or gave no value.
  void run_script(const std::string& script, std::function<void(std::optional<std::string>)> done = {});
  void open_devtools();

  // Prints the page to a PDF file on A4 paper without margins, at scale 1,
  // with backgrounds, without a dialog. Returns nullopt when printing
  // started, else the code of the refusal; later `done` gets true once the
  // file is complete, or false with the failure's code.
  std::optional<RuntimeCode> print_to_pdf(const std::filesystem::path& file,
                                          std::function<void(bool ok, RuntimeCode code)> done);
  // Opens the system print dialog for the page (A4 without margins
  // preselected), owned by `parent`; returns when the dialog is closed, the
  // printing itself goes on in the background.
  void show_print_dialog(GtkWindow* parent);

  // Whether the system knows any printer.
  static bool has_printer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::desktop

#endif  // NORVANE_APPS_DESKTOP_WEB_RUNTIME_H_
