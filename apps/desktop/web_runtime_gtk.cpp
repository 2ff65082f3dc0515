// The embedded browser of the Linux host on WebKitGTK 4.1 (GTK 3), the one
// implementation of web_runtime.h.
//
// Each operation the desktop program needs from its browser runtime, as the
// Windows host (shell_win32.cpp) calls it on WebView2 in the left column,
// and what carries it out here, for a reader who follows one host into the
// other:
//
//   GetAvailableCoreWebView2BrowserVersionString   gtk_init_check: WebKitGTK is linked, so the
//                                                  runtime is usable exactly when a display opens
//   CreateCoreWebView2EnvironmentWithOptions       webkit_website_data_manager_new (base data and
//     (user-data folder)                           cache folders) + webkit_web_context_new_with_
//                                                  website_data_manager + webkit_cookie_manager_set_
//                                                  persistent_storage (SQLite file in the folder)
//   CreateCoreWebView2Controller, get_CoreWebView2 g_object_new(WEBKIT_TYPE_WEB_VIEW) packed into
//                                                  the window's box
//   put_IsVisible, put_Bounds                      gtk_widget_show; the box keeps the view at the
//                                                  window's size, so no bounds are set by hand
//   add_AcceleratorKeyPressed                      "key-press-event" of the toplevel window, which
//                                                  runs before the view sees the key
//   ICoreWebView2Settings (dev tools, menus)       WebKitSettings "enable-developer-extras"; the
//                                                  view's "context-menu" signal answered TRUE
//   ICoreWebView2Settings (status bar), Settings3  nothing: WebKitGTK has no status bar and no
//     (browser keys)                               browser shortcut keys of its own
//   AddScriptToExecuteOnDocumentCreated            webkit_user_content_manager_add_script with a
//                                                  WebKitUserScript injected at document start in
//                                                  all frames
//   add_WebMessageReceived                         webkit_user_content_manager_register_script_
//                                                  message_handler("norvane") + its
//                                                  "script-message-received::norvane" signal;
//                                                  jsc_value_to_json gives the JSON text
//   add_NavigationStarting                         "decide-policy" for navigation actions;
//                                                  webkit_policy_decision_ignore cancels
//   add_NewWindowRequested                         "create" returning no view
//   Navigate                                       webkit_web_view_load_uri
//   ExecuteScript                                  webkit_web_view_evaluate_javascript +
//                                                  jsc_value_to_json
//   OpenDevToolsWindow                             webkit_web_inspector_show; its "attach" is
//                                                  followed by webkit_web_inspector_detach, so the
//                                                  inspector opens in a window of its own
//   add_DownloadStarting, ResultFilePath           WebKitWebContext "download-started" and the
//                                                  download's "decide-destination" with
//                                                  webkit_download_set_destination
//   download StateChanged / State                  the download's "failed" and "finished" signals
//   PrintToPdf + CreatePrintSettings               WebKitPrintOperation with GtkPrintSettings naming
//                                                  the print-to-file printer (found by enumerating
//                                                  printers), OUTPUT_URI and OUTPUT_FILE_FORMAT
//                                                  "pdf", an A4 GtkPageSetup with zero margins,
//                                                  webkit_print_operation_print
//   ShowPrintUI                                    webkit_print_operation_run_dialog
//   EnumPrintersW, default printer                 gtk_enumerate_printers
//   Controller Close and Release                   gtk_widget_destroy of the view, g_object_unref
//                                                  of the context and data manager
#include "apps/desktop/web_runtime.h"

#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr char kMessageHandlerName[] = "norvane";
constexpr char kCookieFileName[] = "cookies.sqlite";
constexpr char kCacheFolderName[] = "cache";
constexpr double kFullScale = 100.0;

// Runs in every document before its own scripts: marks the page as running
// in the desktop shell and gives it the message bridge it looks for first
// (window.chrome.webview), forwarding to this runtime's message handler.
constexpr char kDocumentStartScript[] = R"JS((function () {
  window.__norvaneShell = true;
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.norvane) return;
  var chrome = window.chrome || (window.chrome = {});
  if (chrome.webview) return;
  var listeners = [];
  chrome.webview = {
    postMessage: function (message) { window.webkit.messageHandlers.norvane.postMessage(message); },
    addEventListener: function (type, listener) {
      if (type === 'message' && listeners.indexOf(listener) < 0) listeners.push(listener);
    },
    removeEventListener: function (type, listener) {
      var i = listeners.indexOf(listener);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    }
  };
})();)JS";

std::string take_gchar(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string uri_of(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

struct PrinterSearch {
  bool any = false;
  std::string file_printer;  // the virtual printer that writes files
};

gboolean visit_printer(GtkPrinter* printer, gpointer data) {
  auto* search = static_cast<PrinterSearch*>(data);
  search->any = true;
  if (search->file_printer.empty() && gtk_printer_is_virtual(printer) && gtk_printer_accepts_pdf(printer)) {
    search->file_printer = gtk_printer_get_name(printer);
  }
  return FALSE;
}

PrinterSearch search_printers() {
  PrinterSearch search;
  gtk_enumerate_printers(visit_printer, &search, nullptr, TRUE);
  return search;
}

GtkPageSetup* a4_without_margins() {
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(setup, a4);
  gtk_paper_size_free(a4);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_MM);
  return setup;
}

// One PDF print in flight; freed when the operation finishes.
struct PdfJob {
  std::function<void(bool, RuntimeCode)> done;
  bool failed = false;
  RuntimeCode code = 0;
};

}  // namespace

struct WebView::Impl {
  WebViewEvents events;
  bool devtools = false;
  WebKitWebsiteDataManager* data_manager = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  gulong key_handler = 0;

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* json = value ? jsc_value_to_json(value, 0) : nullptr;
    if (json && self->events.message) self->events.message(json);
    g_free(json);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->events.navigation_starting) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = uri_of(action);
    if (self->events.navigation_starting(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->events.new_window_requested) self->events.new_window_requested(uri_of(action));
    return nullptr;
  }

  // The inspector always gets a window of its own, like the other runtime's
  // developer tools window, instead of squeezing into the page's window.
  static gboolean on_inspector_attach(WebKitWebInspector* inspector, gpointer) {
    g_idle_add(+[](gpointer data) -> gboolean {
      webkit_web_inspector_detach(WEBKIT_WEB_INSPECTOR(data));
      return G_SOURCE_REMOVE;
    }, inspector);
    return FALSE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
    return static_cast<Impl*>(data)->devtools ? FALSE : TRUE;
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    return self->events.key_down && self->events.key_down(*event) ? TRUE : FALSE;
  }

  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::optional<fs::path> file = self->events.download_starting(suggested ? suggested : "");
    if (!file) {
      // Refused: the shell has reported it, the cancel's failure stays quiet.
      g_object_set_data(G_OBJECT(download), "norvane-failed", GINT_TO_POINTER(1));
      webkit_download_cancel(download);
      return TRUE;
    }
    gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
    if (uri) webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_object_get_data(G_OBJECT(download), "norvane-failed")) return;
    g_object_set_data(G_OBJECT(download), "norvane-failed", GINT_TO_POINTER(1));
    if (self->events.download_finished) self->events.download_finished(false, {});
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_object_get_data(G_OBJECT(download), "norvane-failed")) return;
    const gchar* uri = webkit_download_get_destination(download);
    std::string path = uri ? take_gchar(g_filename_from_uri(uri, nullptr, nullptr)) : "";
    if (self->events.download_finished) self->events.download_finished(true, path);
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->events.download_starting) return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), self);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
  }
};

bool WebView::open_display(int* argc, char*** argv) { return gtk_init_check(argc, argv) == TRUE; }

WebView::WebView(const fs::path& user_data_dir, bool devtools, GtkWindow* window, GtkBox* box,
                 WebViewEvents events)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.events = std::move(events);
  m.devtools = devtools;
  // Held until the view is gone: the window may be destroyed first, and its
  // key handler is disconnected here.
  m.window = GTK_WINDOW(g_object_ref(window));

  const std::string data_dir = user_data_dir.string();
  const std::string cache_dir = (user_data_dir / kCacheFolderName).string();
  m.data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                   cache_dir.c_str(), nullptr);
  m.context = webkit_web_context_new_with_website_data_manager(m.data_manager);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(m.data_manager),
                                               (user_data_dir / kCookieFileName).c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_signal_connect(m.context, "download-started", G_CALLBACK(Impl::on_download_started), &m);

  m.content = webkit_user_content_manager_new();
  g_signal_connect(m.content, "script-message-received::norvane", G_CALLBACK(Impl::on_message), &m);
  webkit_user_content_manager_register_script_message_handler(m.content, kMessageHandlerName);
  WebKitUserScript* script =
      webkit_user_script_new(kDocumentStartScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m.content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.context, "user-content-manager",
                                        m.content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(m.view);

  g_signal_connect(m.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &m);
  g_signal_connect(m.view, "create", G_CALLBACK(Impl::on_create), &m);
  g_signal_connect(m.view, "context-menu", G_CALLBACK(Impl::on_context_menu), &m);
  g_signal_connect(webkit_web_view_get_inspector(m.view), "attach", G_CALLBACK(Impl::on_inspector_attach), &m);
  m.key_handler = g_signal_connect(window, "key-press-event", G_CALLBACK(Impl::on_key), &m);

  gtk_box_pack_start(box, GTK_WIDGET(m.view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(m.view));
}

WebView::~WebView() {
  Impl& m = *impl_;
  // A destroyed window has already dropped its handlers.
  if (m.key_handler && g_signal_handler_is_connected(m.window, m.key_handler)) {
    g_signal_handler_disconnect(m.window, m.key_handler);
  }
  g_object_unref(m.window);
  if (m.view) {
    g_signal_handlers_disconnect_by_data(m.view, &m);
    gtk_widget_destroy(GTK_WIDGET(m.view));
    g_object_unref(m.view);
  }
  if (m.content) g_object_unref(m.content);
  if (m.context) {
    g_signal_handlers_disconnect_by_data(m.context, &m);
    g_object_unref(m.context);
  }
  if (m.data_manager) g_object_unref(m.data_manager);
}

void WebView::navigate(const std::string& url) { webkit_web_view_load_uri(impl_->view, url.c_str()); }

void WebView::run_script(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>)>> callback(
            static_cast<std::function<void(std::optional<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> json;
        if (value) {
          gchar* text = jsc_value_to_json(value, 0);
          if (text) json = take_gchar(text);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        if (*callback) (*callback)(json);
      },
      callback);
}

void WebView::open_devtools() { webkit_web_inspector_show(webkit_web_view_get_inspector(impl_->view)); }

std::optional<RuntimeCode> WebView::print_to_pdf(const fs::path& file, std::function<void(bool, RuntimeCode)> done) {
  const PrinterSearch printers = search_printers();
  if (printers.file_printer.empty()) return static_cast<RuntimeCode>(GTK_PRINT_ERROR_INTERNAL_ERROR);
  const std::string uri = take_gchar(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  if (uri.empty()) return static_cast<RuntimeCode>(GTK_PRINT_ERROR_INVALID_FILE);

  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, printers.file_printer.c_str());
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
  gtk_print_settings_set_orientation(settings, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_print_settings_set_scale(settings, kFullScale);
  GtkPageSetup* setup = a4_without_margins();

  WebKitPrintOperation* operation = webkit_print_operation_new(impl_->view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(settings);
  g_object_unref(setup);

  auto* job = new PdfJob{std::move(done)};
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                     auto* job = static_cast<PdfJob*>(data);
                     job->failed = true;
                     job->code = error ? static_cast<RuntimeCode>(error->code) : 0;
                   }),
                   job);
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* operation, gpointer data) {
                     std::unique_ptr<PdfJob> job(static_cast<PdfJob*>(data));
                     if (job->done) job->done(!job->failed, job->code);
                     g_object_unref(operation);
                   }),
                   job);
  webkit_print_operation_print(operation);
  return std::nullopt;
}

void WebView::show_print_dialog(GtkWindow* parent) {
  WebKitPrintOperation* operation = webkit_print_operation_new(impl_->view);
  GtkPageSetup* setup = a4_without_margins();
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(setup);
  // The operation lives until its printing (or the cancelled dialog) ends.
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* operation, gpointer) {
                     g_object_unref(operation);
                   }),
                   nullptr);
  if (webkit_print_operation_run_dialog(operation, parent) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    g_object_unref(operation);
  }
}

bool WebView::has_printer() { return search_printers().any; }

}  // namespace norvane::desktop
