// The Linux host of the desktop program (see shell.h): GTK's window, menu
// and dialogs and the WebKitGTK web view (web_runtime.h) under the
// toolkit-neutral flow of shell_flow.h, which holds the start-up order, the
// page bridge, PDF export, printing and downloads.
//
// Threads: the main thread runs GTK's main loop, on which every web view
// event, page message and dialog is handled. The flow's watcher thread only
// calls close_quietly, which hands the quiet close to the main loop.
#include "apps/desktop/shell.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "apps/desktop/shell_flow.h"
#include "apps/desktop/shell_rules.h"
#include "apps/desktop/test_seam.h"
#include "apps/desktop/web_runtime.h"
#include "core/paths.h"
#include "core/text.h"
#include "fonts/font_catalogue.h"
#include "platform/platform.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

// The browser profile's folder in the data directory.
constexpr char kProfileFolder[] = "webview";

constexpr char kNoDisplay[] = "无法打开图形界面：未找到显示（DISPLAY / WAYLAND_DISPLAY）。";
constexpr char kOkButton[] = "确定";
constexpr char kCancelButton[] = "取消";
constexpr char kSaveButton[] = "保存";

// The partial file a PDF is printed into before it replaces the target
// (see GtkHost::print_to_pdf).
fs::path partial_pdf_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

bool is_plain_directory_path(const fs::path& path) {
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

class GtkHost final : public ShellHost {
 public:
  void set_flow(ShellFlow* flow) { flow_ = flow; }

  bool runtime_available() override { return true; }

  void create_window(const fs::path& profile, const std::string& start_url) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, kWindowTitle);
    // GTK sizes in logical pixels: the same size at every display scale.
    gtk_window_set_default_size(window_, kClientWidth, kClientHeight);
    GdkRectangle screen{};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (monitor) gdk_monitor_get_geometry(monitor, &screen);
    gtk_window_move(window_, screen.x + centred_origin(screen.width, kClientWidth),
                    screen.y + centred_origin(screen.height, kClientHeight));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    WebViewEvents events;
    events.message = [this](const std::string& json) { flow_->handle_web_message(json); };
    events.navigation_starting = [this](const std::string& uri) {
      if (flow_->keeps_navigation(uri)) return true;
      flow_->open_external_link(uri);
      return false;
    };
    events.new_window_requested = [this](const std::string& uri) { flow_->new_window_requested(uri); };
    events.download_starting = [this](const std::string& name) {
      return flow_->download_destination(downloads_folder() / utf8_to_path(name).filename());
    };
    events.download_finished = [this](bool completed, const fs::path& file) {
      flow_->download_finished(completed, file);
    };
    events.devtools_key = [this] { flow_->devtools_key(); };
    web_ = std::make_unique<WebView>(profile, flow_->devtools_enabled(), window_, GTK_BOX(box), std::move(events));
    web_->navigate(start_url);
    gtk_widget_show_all(window);
    test_seam::attach(web_.get(), flow_->server());
  }

  void run_loop() override { gtk_main(); }

  void close_web_view() override { web_.reset(); }

  void fatal(const std::string& text) override {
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

  void close_quietly() override {
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkHost*>(data);
          self->quiet_exit_ = true;
          if (self->window_) gtk_window_close(self->window_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  bool run_script(const std::string& script, ScriptDone done) override {
    if (!web_) return false;
    web_->run_script(script, std::move(done));
    return true;
  }

  void open_devtools() override {
    if (web_) web_->open_devtools();
  }

  // The runtime writes beside the target first; only a complete, non-empty
  // file replaces the target, so a failed export never leaves a broken PDF
  // under the chosen name or destroys the file it was to replace.
  PrintStart print_to_pdf(const fs::path& target, PdfDone done) override {
    if (!web_) return PrintStart{PrintStart::Result::kUnsupported};
    const fs::path partial = partial_pdf_path(target);
    const auto refused = web_->print_to_pdf(partial, [target, partial, done](bool ok, RuntimeCode code) {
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
      if (!ok) fs::remove(partial, ec);
      done(ok, code);
    });
    if (refused) return PrintStart{PrintStart::Result::kRefused, *refused};
    return PrintStart{};
  }

  bool print_dialog_offered() override { return web_ != nullptr; }

  PrintStart show_print_dialog() override {
    web_->show_print_dialog(window_);
    return PrintStart{};
  }

  SavePick pick_pdf_save_path(const fs::path& folder, const std::string& file_name) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(kSaveDialogTitle, window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    kCancelButton, GTK_RESPONSE_CANCEL, kSaveButton,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, kPdfFilterName);
    gtk_file_filter_add_pattern(filter, kPdfPattern);
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, file_name.c_str());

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
      if (pick.path != chosen && platform::path_taken(pick.path)) {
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

  bool has_printer() override { return WebView::has_printer(); }

  bool is_plain_directory(const fs::path& path) override { return is_plain_directory_path(path); }

  bool open_folder(const fs::path& folder) override {
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    const bool opened = uri && launch_default(uri);
    g_free(uri);
    return opened;
  }

  bool open_link(const std::string& url) override { return launch_default(url); }

  fs::path downloads_folder() override {
    if (const gchar* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return special;
    if (const gchar* home = g_get_home_dir(); home && *home) return fs::path(home) / "Downloads";
    std::error_code ec;
    return fs::current_path(ec);
  }

 private:
  // A message box owned by the main window; returns the button's response.
  gint ask(GtkMessageType type, const char* caption, const std::string& text, bool with_cancel) {
    GtkWidget* box = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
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

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    if (self->quiet_exit_) return FALSE;
    return self->ask(GTK_MESSAGE_QUESTION, kExitCaption, kExitQuestion, true) == GTK_RESPONSE_OK ? FALSE : TRUE;
  }

  GtkWidget* build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* help = gtk_menu_item_new_with_label(kHelpMenu);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* check = gtk_menu_item_new_with_label(kCheckUpdateItem);
    GtkWidget* about = gtk_menu_item_new_with_label(kAboutItem);
    g_signal_connect(check, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer data) { static_cast<GtkHost*>(data)->flow_->check_update(); }),
                     this);
    g_signal_connect(about, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       static_cast<GtkHost*>(data)->ask(GTK_MESSAGE_INFO, kAboutCaption, kAboutText, false);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), check);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), about);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(help), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), help);
    return bar;
  }

  ShellFlow* flow_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<WebView> web_;
  // Set on the main loop by close_quietly: the next close asks nothing.
  bool quiet_exit_ = false;
};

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
  add_shipped_fonts_to_toolkit();
  if (!WebView::open_display(&argc, &argv)) {
    // No box can be shown without a display: standard error only.
    std::fputs((std::string(kNoDisplay) + "\n").c_str(), stderr);
    return EXIT_FAILURE;
  }
  test_seam::start();
  GtkHost host;
  ShellFlow flow(host, kProfileFolder);
  host.set_flow(&flow);
  return flow.run();
}

}  // namespace norvane::desktop
