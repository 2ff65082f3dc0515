// The desktop program's window, lifetime, page bridge, PDF export, printing
// and downloads (see shell.h). The browser runtime is reached only through
// web_runtime.h; the display-free rules come from shell_rules.h.
//
// Threads: the main thread runs GTK's main loop, on which every web view
// event, page message and dialog is handled, and starts and stops the
// server. The watcher thread only reads the server's exit flag and hands the
// quiet close to the main loop; nothing else is shared with it.
#include "apps/desktop/shell.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "apps/desktop/shell_rules.h"
#include "apps/desktop/test_seam.h"
#include "apps/desktop/web_runtime.h"
#include "core/paths.h"
#include "core/text.h"
#include "fonts/font_catalogue.h"
#include "platform/platform.h"
#include "server/server.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr char kLoopbackHost[] = "127.0.0.1";
// The program has no options: always this port, in local mode.
constexpr int kServerPort = 18080;
constexpr char kProfileFolder[] = "webview";
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

constexpr char kNoDisplay[] = "无法打开图形界面：未找到显示（DISPLAY / WAYLAND_DISPLAY）。";
constexpr char kOkButton[] = "确定";
constexpr char kCancelButton[] = "取消";
constexpr char kSaveButton[] = "保存";

// The process-wide shell state; one instance, reached from every handler.
struct Shell {
  GtkWindow* window = nullptr;
  bool devtools_enabled = false;
  bool export_busy = false;
  bool quiet_exit = false;
  std::atomic<bool> watcher_stop{false};
  std::string base_url;
  fs::path data_dir;
  std::unique_ptr<WebView> web;
  std::unique_ptr<ServerHandle> server;
  std::thread watcher;
};

Shell g_shell;

[[noreturn]] void show_fatal_and_exit(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), kOkButton, GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(box), kFatalCaption);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_present(GTK_WINDOW(box));
  gtk_dialog_run(GTK_DIALOG(box));
  // At once, without the shutdown: a server that started stays as the
  // system leaves it (its lock ends with the process).
  std::_Exit(EXIT_FAILURE);
}

// A message box owned by the main window; returns the button's response.
gint ask(GtkMessageType type, const char* caption, const std::string& text, bool with_cancel) {
  GtkWidget* box = gtk_message_dialog_new(g_shell.window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), kOkButton, GTK_RESPONSE_OK);
  if (with_cancel) {
    gtk_dialog_add_button(GTK_DIALOG(box), kCancelButton, GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  }
  gtk_window_set_title(GTK_WINDOW(box), caption);
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response;
}

// ---- Notices and the page bridge ----

void notify(NoticeId id, const std::string& detail = std::string()) {
  if (!g_shell.web) return;
  g_shell.web->run_script(notice_script(make_notice(id, detail)));
}

bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

// Opens a URI with the user's default application; false when none started.
bool launch_default(const std::string& uri) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok == TRUE;
}

void open_data_directory(const std::string& path) {
  if (path.empty()) {
    notify(NoticeId::kDataDirEmpty);
    return;
  }
  if (!is_plain_directory(utf8_to_path(path))) {
    notify(NoticeId::kDataDirMissing, path);
    return;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const bool opened = uri && launch_default(uri);
  g_free(uri);
  if (!opened) notify(NoticeId::kDataDirOpenFailed, path);
}

// Only http and https links leave the program, so a page can neither start
// programs nor open files through this.
void open_external_link(const std::string& url) {
  if (!is_http_url(url)) {
    notify(NoticeId::kLinkInvalid);
    return;
  }
  if (!launch_default(url)) notify(NoticeId::kLinkOpenFailed, url);
}

// ---- PDF export and the print dialog ----

struct SavePick {
  bool chosen = false;
  fs::path path;
  std::string error;  // empty with !chosen: the user cancelled
};

SavePick pick_pdf_save_path(const std::string& requested) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(kSaveDialogTitle, g_shell.window, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  kCancelButton, GTK_RESPONSE_CANCEL, kSaveButton,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, kPdfFilterName);
  gtk_file_filter_add_pattern(filter, kPdfPattern);
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  const SplitName split = split_requested_name(requested);
  if (!split.folder.empty() && is_plain_directory(utf8_to_path(split.folder))) {
    gtk_file_chooser_set_current_folder(chooser, split.folder.c_str());
  }
  gtk_file_chooser_set_current_name(chooser, sanitize_pdf_file_name(split.file).c_str());

  SavePick pick;
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(chooser);
    gchar* path = file ? g_file_get_path(file) : nullptr;
    if (file) g_object_unref(file);
    if (!file) {
      pick.error = save_dialog_error_text(SaveDialogError::kNoItem);
      break;
    }
    if (!path) {
      pick.error = save_dialog_error_text(SaveDialogError::kNoFileSystemPath);
      break;
    }
    const fs::path chosen = path;
    g_free(path);
    pick.path = with_pdf_extension(chosen);
    std::error_code ec;
    if (pick.path != chosen && fs::exists(fs::symlink_status(pick.path, ec))) {
      // The dialog asked about the name as typed, not about the file the
      // extension leads to: show it again with that name, so it asks.
      gtk_file_chooser_set_current_name(chooser, pick.path.filename().c_str());
      continue;
    }
    pick.chosen = true;
    break;
  }
  gtk_widget_destroy(dialog);
  return pick;
}

// The runtime writes beside the target first; only a complete, non-empty
// file replaces the target, so a failed export never leaves a broken PDF
// under the chosen name or destroys the file it was to replace.
fs::path partial_pdf_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

void finish_pdf(const fs::path& target, bool ok, RuntimeCode code) {
  g_shell.export_busy = false;
  const fs::path partial = partial_pdf_path(target);
  std::error_code ec;
  if (ok) {
    const auto size = fs::file_size(partial, ec);
    if (ec || size == 0) {
      ok = false;
      code = static_cast<RuntimeCode>(ec.value());
    } else {
      fs::rename(partial, target, ec);
      if (ec) {
        ok = false;
        code = static_cast<RuntimeCode>(ec.value());
      }
    }
  }
  if (!ok) {
    fs::remove(partial, ec);
    notify(NoticeId::kPdfFailed, format_code(code));
    return;
  }
  notify(NoticeId::kPdfWritten, path_to_utf8(target));
}

void on_export_page_count(const std::string& requested, const std::optional<std::string>& value) {
  if (!read_sheet_count(value)) {
    g_shell.export_busy = false;
    notify(NoticeId::kNoSheetsToExport);
    return;
  }
  const SavePick pick = pick_pdf_save_path(requested);
  if (!pick.chosen) {
    g_shell.export_busy = false;
    if (pick.error.empty()) {
      notify(NoticeId::kExportCancelled);
    } else {
      notify(NoticeId::kSaveDialogFailed, pick.error);
    }
    return;
  }
  const fs::path target = pick.path;
  const auto refused = g_shell.web->print_to_pdf(
      partial_pdf_path(target), [target](bool ok, RuntimeCode code) { finish_pdf(target, ok, code); });
  if (refused) {
    g_shell.export_busy = false;
    notify(NoticeId::kPdfFailed, format_code(*refused));
  }
}

void export_pdf(const std::string& requested) {
  if (g_shell.export_busy) return;
  g_shell.export_busy = true;
  g_shell.web->run_script(kSheetCountScript,
                          [requested](std::optional<std::string> value) { on_export_page_count(requested, value); });
}

void show_print_dialog() {
  if (!g_shell.web || g_shell.export_busy) return;
  if (!WebView::has_printer()) {
    notify(NoticeId::kNoPrinter);
    return;
  }
  g_shell.web->run_script(kSheetCountScript, [](std::optional<std::string> value) {
    if (!read_sheet_count(value)) {
      notify(NoticeId::kNoSheetsToPrint);
      return;
    }
    g_shell.web->show_print_dialog(g_shell.window);
  });
}

void handle_web_message(const std::string& json) {
  const PageActions actions{
      [](const std::string& file_name) {
        if (g_shell.web) export_pdf(file_name);
      },
      show_print_dialog,
      open_data_directory,
      open_external_link,
  };
  dispatch_page_message(json, actions);
}

// ---- Downloads ----

fs::path downloads_folder() {
  if (const gchar* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return special;
  if (const gchar* home = g_get_home_dir(); home && *home) return fs::path(home) / "Downloads";
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path download_destination(const std::string& proposed_name) {
  const fs::path folder = downloads_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  return download_target(folder / utf8_to_path(proposed_name).filename(), folder);
}

void download_finished(bool completed, const fs::path& file) {
  if (!completed) {
    notify(NoticeId::kDownloadInterrupted);
  } else if (file.empty()) {
    notify(NoticeId::kDownloadDone);
  } else {
    notify(NoticeId::kDownloaded, path_to_utf8(file));
  }
}

// ---- Window, menu and lifetime ----

bool navigation_starting(const std::string& uri) {
  if (navigation_allowed(uri, g_shell.base_url)) return true;
  open_external_link(uri);
  return false;
}

void new_window_requested(const std::string& uri) {
  if (!uri.empty()) open_external_link(uri);
}

void devtools_key() {
  if (g_shell.devtools_enabled && g_shell.web) g_shell.web->open_devtools();
}

void create_web_view(GtkBox* box) {
  const fs::path profile = g_shell.data_dir / kProfileFolder;
  std::error_code ignored;  // the runtime reports a real problem itself
  fs::create_directories(profile, ignored);
  WebViewEvents events;
  events.message = handle_web_message;
  events.navigation_starting = navigation_starting;
  events.new_window_requested = new_window_requested;
  events.download_starting = download_destination;
  events.download_finished = download_finished;
  events.devtools_key = devtools_key;
  g_shell.web = std::make_unique<WebView>(profile, g_shell.devtools_enabled, g_shell.window, box, std::move(events));
  g_shell.web->navigate(g_shell.base_url + "/");
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (g_shell.quiet_exit) return FALSE;
  return ask(GTK_MESSAGE_QUESTION, kExitCaption, kExitQuestion, true) == GTK_RESPONSE_OK ? FALSE : TRUE;
}

void on_check_update(GtkMenuItem*, gpointer) {
  if (g_shell.web) g_shell.web->run_script(kCheckUpdateScript);
}

void on_about(GtkMenuItem*, gpointer) { ask(GTK_MESSAGE_INFO, kAboutCaption, kAboutText, false); }

GtkWidget* build_menu_bar() {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* help = gtk_menu_item_new_with_label(kHelpMenu);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* check = gtk_menu_item_new_with_label(kCheckUpdateItem);
  GtkWidget* about = gtk_menu_item_new_with_label(kAboutItem);
  g_signal_connect(check, "activate", G_CALLBACK(on_check_update), nullptr);
  g_signal_connect(about, "activate", G_CALLBACK(on_about), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), check);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), about);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(help), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), help);
  return bar;
}

void create_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_shell.window = GTK_WINDOW(window);
  gtk_window_set_title(g_shell.window, kWindowTitle);
  gtk_window_set_default_size(g_shell.window, kClientWidth, kClientHeight);
  GdkRectangle screen{};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  if (monitor) gdk_monitor_get_geometry(monitor, &screen);
  gtk_window_move(g_shell.window, screen.x + centred_origin(screen.width, kClientWidth),
                  screen.y + centred_origin(screen.height, kClientHeight));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  create_web_view(GTK_BOX(box));
}

gboolean close_quietly(gpointer) {
  g_shell.quiet_exit = true;
  if (g_shell.window) gtk_window_close(g_shell.window);
  return G_SOURCE_REMOVE;
}

// Follows an update hand-off: once the server asks to end, the window
// closes without the exit question. The close itself runs on the main loop.
void server_stop_watcher() {
  while (!g_shell.watcher_stop.load()) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchInterval;
    std::this_thread::sleep_until(deadline);
    if (g_shell.watcher_stop.load()) return;
    if (g_shell.server && g_shell.server->exit_requested()) {
      g_idle_add(close_quietly, nullptr);
      return;
    }
  }
}

void start_server_or_exit() {
  try {
    ServerOptions options;
    options.data_dir = default_data_dir();
    options.host = kLoopbackHost;
    options.port = kServerPort;
    options.network_mode = false;
    g_shell.server = start_server(options);
    g_shell.data_dir = options.data_dir;
    g_shell.base_url = std::string("http://") + kLoopbackHost + ":" + std::to_string(g_shell.server->port);
  } catch (const std::exception& e) {
    show_fatal_and_exit(e.what());
  }
}

// The window's own texts (menu, boxes, dialogs) are Chinese; the print
// fonts the program ships cover them, so they show even where the system has
// no Chinese font. Failures leave the system's fonts alone.
void add_shipped_fonts_to_toolkit() {
  const fs::path folder = font_dir();
  for (const ExpectedFont& font : expected_fonts()) {
    const fs::path file = folder / std::string(font.file_name);
    FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(file.c_str()));
  }
}

}  // namespace

int run_shell(int argc, char** argv) {
  // A page that drops a connection mid-answer must not end the program.
  platform::ignore_broken_pipe();
  g_shell.devtools_enabled = devtools_requested(platform::get_env(kDevtoolsVariable));
  add_shipped_fonts_to_toolkit();
  if (!WebView::open_display(&argc, &argv)) {
    // No box can be shown without a display: standard error only.
    std::fputs((std::string(kNoDisplay) + "\n").c_str(), stderr);
    return EXIT_FAILURE;
  }
  test_seam::start();
  start_server_or_exit();
  create_window();
  gtk_widget_show_all(GTK_WIDGET(g_shell.window));
  test_seam::attach(g_shell.web.get(), g_shell.server.get());
  try {
    g_shell.watcher = std::thread(server_stop_watcher);
  } catch (const std::system_error& e) {
    show_fatal_and_exit(std::string(kWatcherFailed) + e.what());
  }

  gtk_main();

  g_shell.watcher_stop.store(true);
  g_shell.watcher.join();
  g_shell.web.reset();
  g_shell.server.reset();
  return EXIT_SUCCESS;
}

}  // namespace norvane::desktop
