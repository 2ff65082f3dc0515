// The Linux host of the desktop program (see shell.h): GTK's window, menu
// and dialogs and the WebKitGTK web view (web_runtime.h) under the
// toolkit-neutral flow of shell_flow.h, which makes every decision and
// chooses every text; this file only shows what the flow asks for and
// reports GTK's events to it.
//
// Threads: the main thread runs GTK's main loop, on which every web view
// event, page message and dialog is handled. The flow's watcher thread only
// calls request_close, which hands the close to the main loop.
#include "apps/desktop/shell.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "apps/desktop/shell_flow.h"
#include "apps/desktop/shell_rules.h"
#include "apps/desktop/test_seam.h"
#include "apps/desktop/web_runtime.h"
#include "core/paths.h"
#include "fonts/font_catalogue.h"
#include "platform/platform.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

// The browser profile's folder in the data directory.
constexpr char kProfileFolder[] = "webview";

// GTK's boxes and dialogs carry their button labels themselves.
constexpr char kOkButton[] = "确定";
constexpr char kCancelButton[] = "取消";
constexpr char kSaveButton[] = "保存";

// The partial file a PDF is printed into before it replaces the target
// (see GtkHost::print_to_pdf).
fs::path partial_pdf_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

GtkMessageType message_type(Prompt::Icon icon) {
  if (icon == Prompt::Icon::kError) return GTK_MESSAGE_ERROR;
  return icon == Prompt::Icon::kQuestion ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
}

KeyPress key_of(const GdkEventKey& event) {
  KeyPress key;
  if (event.keyval == GDK_KEY_F12) {
    key.key = KeyPress::Key::kF12;
  } else if (event.keyval == GDK_KEY_I || event.keyval == GDK_KEY_i) {
    key.key = KeyPress::Key::kI;
  }
  key.ctrl = (event.state & GDK_CONTROL_MASK) != 0;
  key.shift = (event.state & GDK_SHIFT_MASK) != 0;
  return key;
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

class GtkHost final : public ShellHost {
 public:
  GtkHost(int* argc, char*** argv) : argc_(argc), argv_(argv) {}

  void set_flow(ShellFlow* flow) { flow_ = flow; }

  ToolkitStart open_toolkit() override {
    // A page that drops a connection mid-answer must not end the program.
    platform::ignore_broken_pipe();
    add_shipped_fonts_to_toolkit();
    if (!WebView::open_display(argc_, argv_)) return ToolkitStart::kNoDisplay;
    // Right after the display opened, so that even a fatal box can be read.
    test_seam::start();
    return ToolkitStart::kReady;
  }

  bool runtime_available() override { return true; }

  WindowStart create_window(const WindowLayout& layout) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, layout.title.c_str());
    // GTK sizes in logical pixels: the same size at every display scale.
    gtk_window_set_default_size(window_, layout.client_width, layout.client_height);
    GdkRectangle screen{};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (monitor) gdk_monitor_get_geometry(monitor, &screen);
    gtk_window_move(window_, screen.x + centred_origin(screen.width, layout.client_width),
                    screen.y + centred_origin(screen.height, layout.client_height));
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       return static_cast<GtkHost*>(data)->flow_->close_requested() ? FALSE : TRUE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(layout), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    WebViewEvents events;
    events.message = [this](const std::string& json) { flow_->web_message(json); };
    events.navigation_starting = [this](const std::string& uri) { return flow_->navigation_starting(uri); };
    events.new_window_requested = [this](const std::string& uri) { flow_->new_window_requested(uri); };
    events.download_starting = [this](const std::string& name) {
      return flow_->download_starting(platform::path_from_utf8(name));
    };
    events.download_finished = [this](bool completed, const fs::path& file) {
      flow_->download_finished(completed, file);
    };
    events.key_down = [this](const GdkEventKey& key) { return flow_->key_down(key_of(key)); };
    web_ = std::make_unique<WebView>(layout.profile, layout.devtools, window_, GTK_BOX(box), std::move(events));
    web_->navigate(layout.start_url);
    gtk_widget_show_all(window);
    test_seam::attach_web_view(web_.get());
    return WindowStart{};
  }

  void run_loop() override { gtk_main(); }

  void close_web_view() override { web_.reset(); }

  void close_toolkit() override {}

  bool ask(const Prompt& prompt) override {
    GtkWidget* box = gtk_message_dialog_new(prompt.owned ? window_ : nullptr, GTK_DIALOG_MODAL,
                                            message_type(prompt.icon), GTK_BUTTONS_NONE, "%s", prompt.text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), kOkButton, GTK_RESPONSE_OK);
    if (prompt.with_cancel) {
      gtk_dialog_add_button(GTK_DIALOG(box), kCancelButton, GTK_RESPONSE_CANCEL);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    }
    gtk_window_set_title(GTK_WINDOW(box), prompt.caption.c_str());
    if (!prompt.owned) {
      gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
      gtk_window_present(GTK_WINDOW(box));
    }
    const gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return response == GTK_RESPONSE_OK;
  }

  void post(std::function<void()> work) override {
    g_idle_add(
        [](gpointer data) -> gboolean {
          const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
          (*task)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
  }

  void request_close() override {
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkHost*>(data);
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

  bool has_printer() override { return WebView::has_printer(); }

  bool print_dialog_offered() override { return web_ != nullptr; }

  PrintStart show_print_dialog() override {
    web_->show_print_dialog(window_);
    return PrintStart{};
  }

  // GTK's chooser adds no extension itself: a name typed without one gets
  // the dialog's, and when a file of that name exists the dialog comes back
  // with it, so that it asks before replacing.
  SavePick pick_save_path(const SaveDialogRequest& request) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    kCancelButton, GTK_RESPONSE_CANCEL, kSaveButton,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.type_name.c_str());
    gtk_file_filter_add_pattern(filter, request.type_pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
    gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());

    SavePick pick;
    while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(chooser);
      gchar* path = file ? g_file_get_path(file) : nullptr;
      if (file) g_object_unref(file);
      if (!file || !path) {
        pick.result = SavePick::Result::kFailed;
        pick.error = file ? SaveDialogError::kNoFileSystemPath : SaveDialogError::kNoItem;
        break;
      }
      const fs::path chosen = path;
      g_free(path);
      pick.path = with_extension(chosen, request.extension);
      if (pick.path != chosen && platform::path_taken(pick.path)) {
        gtk_file_chooser_set_current_name(chooser, pick.path.filename().c_str());
        continue;
      }
      pick.result = SavePick::Result::kChosen;
      break;
    }
    gtk_widget_destroy(dialog);
    return pick;
  }

 private:
  GtkWidget* build_menu_bar(const WindowLayout& layout) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* popup = gtk_menu_item_new_with_label(layout.menu_title.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : layout.menu) {
      if (item.command == kMenuSeparator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data(G_OBJECT(entry), kCommandKey, GINT_TO_POINTER(item.command));
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                         const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(chosen), kCommandKey));
                         static_cast<GtkHost*>(data)->flow_->menu_command(command);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(popup), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), popup);
    return bar;
  }

  // The menu item's data key that holds its command.
  static constexpr char kCommandKey[] = "norvane-command";

  int* argc_;
  char*** argv_;
  ShellFlow* flow_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<WebView> web_;
};

}  // namespace

int run_shell(int argc, char** argv) {
  GtkHost host(&argc, &argv);
  FlowSeams seams;
#ifdef NORVANE_DESKTOP_TEST_SEAM
  seams.start_server = [](const ServerOptions& options) {
    std::unique_ptr<ServerHandle> server = start_server(options);
    test_seam::attach_server(server.get());
    return server;
  };
#endif
  ShellFlow flow(host, kProfileFolder, std::move(seams));
  host.set_flow(&flow);
  return flow.run();
}

}  // namespace norvane::desktop
