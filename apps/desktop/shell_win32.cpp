// Norvane.exe, the desktop program for Windows: one window "设备管理卡" that
// shows the web client in a Microsoft Edge WebView2 control, with the HTTP
// server running inside the same process on 127.0.0.1:18080 in local mode.
// This file holds the program's Win32, COM and WebView2 calls: the entry
// point and its start order, the window with its menu and exit question,
// the fatal start-up box, the watcher that follows an update hand-off, the
// browser control with its settings and navigation policy, the page bridge,
// PDF export, the print dialog and downloads. What both desktop shells share
// (the navigation rule, page messages, notices, file names, texts) comes
// from shell_rules.h; other system calls go through platform/.
//
// Threads: the main thread is a single-threaded COM apartment; it runs the
// message loop, on which every WebView2 completion and event, every page
// message and every dialog is handled, and it starts and stops the server.
// The watcher thread only asks the server handle whether an exit was
// requested (and, in the test build, requests one when its time has come),
// reads its own stop flag, sets the quiet-exit flag and posts one WM_CLOSE;
// the main thread joins it before the server stops.
//
// The test build (norvane-test-shell.exe, NORVANE_DESKTOP_TEST_SEAM) takes
// the runtime probe's answer as "installed", so that on a machine without
// the runtime the start goes on to the server and the control's creation,
// whose failure the tests then see; with NORVANE_TEST_NO_WEBVIEW set it
// leaves the control out, so that the window, its menu and its lifetime can
// be tested without the runtime, and with NORVANE_TEST_REQUEST_EXIT set to
// a number of milliseconds it requests the server's exit that long after
// the window is shown, as the install route does after an update hand-off.
#include <windows.h>
#include <shobjidl.h>

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/desktop/com_win32.h"
#include "apps/desktop/shell_rules.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/desktop_win32.h"
#include "platform/platform.h"
#include "server/server.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kWindowClass[] = L"NorvaneShellWindow";
constexpr UINT kMenuCheckUpdate = 1001;
constexpr UINT kMenuAbout = 1002;
constexpr char kLoopbackHost[] = "127.0.0.1";
// The program has no options: always this port, in local mode.
constexpr int kServerPort = 18080;
constexpr char kUserDataFolder[] = "webview2";
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

// PDF export: A4 portrait in inches, no margins, at scale 1.
constexpr double kA4WidthInches = 8.27;
constexpr double kA4HeightInches = 11.69;
constexpr double kNoMargin = 0.0;
constexpr double kFullScale = 1.0;

// Runs in every document before its own scripts: marks the shell, and lets
// a page written for a WebKit message handler reach the WebView2 channel.
constexpr wchar_t kShimScript[] =
    L"(function(){window.__norvaneShell=true;"
    L"if(window.chrome&&window.chrome.webview){"
    L"window.webkit=window.webkit||{};"
    L"window.webkit.messageHandlers=window.webkit.messageHandlers||{};"
    L"if(!window.webkit.messageHandlers.norvane){"
    L"window.webkit.messageHandlers.norvane={postMessage:function(message){"
    L"window.chrome.webview.postMessage(message);}};}}})();";

// One download the shell took over, until its final state is reported.
struct DownloadWatch {
  Com<ICoreWebView2DownloadOperation> operation;
  EventRegistrationToken token{};
  bool done = false;
};

// The process-wide shell state; one instance, reached from every handler.
struct Shell {
  HWND window = nullptr;
  bool devtools_enabled = false;
  bool export_busy = false;
  std::atomic<bool> quiet_exit{false};
  std::atomic<bool> watcher_stop{false};
  // The test build's requested exit: set before the watcher starts, then
  // the watcher's alone.
  std::optional<std::chrono::steady_clock::time_point> test_exit_at;
  std::string base_url;
  fs::path data_dir;
  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> web;
  std::unique_ptr<ServerHandle> server;
  std::vector<std::shared_ptr<DownloadWatch>> downloads;
  std::thread watcher;
};

Shell g_shell;

std::wstring wide(const std::string& utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string utf8(const wchar_t* text) {
  if (!text) return std::string();
  return utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(text)));
}

// A text the runtime allocated, as UTF-8; the runtime's copy is freed.
std::string take_text(LPWSTR text) {
  std::string out = utf8(text);
  if (text) CoTaskMemFree(text);
  return out;
}

std::uint32_t code_of(HRESULT result) { return static_cast<std::uint32_t>(result); }

[[noreturn]] void show_fatal_and_exit(const std::string& text) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(kFatalCaption).c_str(),
              MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
  // At once, without the shutdown: a server that started stays as the
  // system leaves it (its lock file and named mutex end with the process).
  std::_Exit(EXIT_FAILURE);
}

// ---- Scripts, notices and the page bridge ----

using ScriptDone = std::function<void(std::optional<std::string> value)>;

// Runs a script in the page; `done` (optional) gets its value as JSON text.
// The result of starting it.
HRESULT run_script(const std::string& script, ScriptDone done = nullptr) {
  if (!g_shell.web) return E_POINTER;
  const auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [done](HRESULT, LPCWSTR value) {
        if (done) done(value ? std::optional<std::string>(utf8(value)) : std::nullopt);
        return S_OK;
      });
  return g_shell.web->ExecuteScript(wide(script).c_str(), handler.get());
}

void notify(NoticeId id, const std::string& detail = std::string()) {
  if (!g_shell.web) return;
  run_script(notice_script(make_notice(id, detail)));
}

void open_data_directory(const std::string& path) {
  if (path.empty()) {
    notify(NoticeId::kDataDirEmpty);
    return;
  }
  const fs::path dir = utf8_to_path(path);
  if (!platform::is_plain_directory(dir)) {
    notify(NoticeId::kDataDirMissing, path);
    return;
  }
  if (!platform::shell_open(dir.wstring(), g_shell.window)) notify(NoticeId::kDataDirOpenFailed, path);
}

// Only http and https links leave the program, so a page can neither start
// programs nor open files through this.
void open_external_link(const std::string& url) {
  if (!is_http_url(url)) {
    notify(NoticeId::kLinkInvalid);
    return;
  }
  if (!platform::shell_open(wide(url), g_shell.window)) notify(NoticeId::kLinkOpenFailed, url);
}

// ---- PDF export and the print dialog ----

struct SavePick {
  bool chosen = false;
  fs::path path;
  std::string error;  // empty with !chosen: the user cancelled
};

SavePick save_dialog_failure(SaveDialogError error, HRESULT code = S_OK) {
  return SavePick{false, fs::path(), save_dialog_error_text(error, code_of(code))};
}

SavePick pick_pdf_save_path(const std::string& requested) {
  Com<IFileSaveDialog> dialog;
  HRESULT result = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                    reinterpret_cast<void**>(dialog.put()));
  if (FAILED(result) || !dialog) return save_dialog_failure(SaveDialogError::kCreateFailed, result);

  const std::wstring filter_name = wide(kPdfFilterName);
  const std::wstring pattern = wide(kPdfPattern);
  const COMDLG_FILTERSPEC file_type{filter_name.c_str(), pattern.c_str()};
  dialog->SetFileTypes(1, &file_type);
  dialog->SetDefaultExtension(wide(kPdfExtension).c_str());
  dialog->SetTitle(wide(kSaveDialogTitle).c_str());

  const SplitName split = split_requested_name(requested);
  if (!split.folder.empty()) {
    const fs::path folder = utf8_to_path(split.folder);
    Com<IShellItem> start;
    if (platform::is_plain_directory(folder) &&
        SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(start.put()))) &&
        start) {
      dialog->SetFolder(start.get());
    }
  }
  dialog->SetFileName(wide(sanitize_pdf_file_name(split.file)).c_str());

  result = dialog->Show(g_shell.window);
  if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return SavePick{};
  if (FAILED(result)) return save_dialog_failure(SaveDialogError::kShowFailed, result);
  Com<IShellItem> item;
  if (FAILED(dialog->GetResult(item.put())) || !item) return save_dialog_failure(SaveDialogError::kNoItem);
  LPWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) {
    if (path) CoTaskMemFree(path);
    return save_dialog_failure(SaveDialogError::kNoFileSystemPath);
  }
  SavePick pick{true, fs::path(path), std::string()};
  CoTaskMemFree(path);
  return pick;
}

void on_pdf_printed(const fs::path& target, HRESULT result, BOOL succeeded) {
  g_shell.export_busy = false;
  if (SUCCEEDED(result) && succeeded) {
    notify(NoticeId::kPdfWritten, path_to_utf8(target));
  } else {
    notify(NoticeId::kPdfFailed, format_code(code_of(result)));
  }
}

// A4 without margins at scale 1, with backgrounds, without header and
// footer; empty when the runtime cannot make print settings (it then prints
// with its defaults).
Com<ICoreWebView2PrintSettings> pdf_print_settings() {
  Com<ICoreWebView2PrintSettings> settings;
  const auto environment6 = g_shell.environment.query<ICoreWebView2Environment6>(IID_ICoreWebView2Environment6);
  if (!environment6 || FAILED(environment6->CreatePrintSettings(settings.put())) || !settings) {
    return Com<ICoreWebView2PrintSettings>();
  }
  settings->put_Orientation(COREWEBVIEW2_PRINT_ORIENTATION_PORTRAIT);
  settings->put_PageWidth(kA4WidthInches);
  settings->put_PageHeight(kA4HeightInches);
  settings->put_MarginTop(kNoMargin);
  settings->put_MarginBottom(kNoMargin);
  settings->put_MarginLeft(kNoMargin);
  settings->put_MarginRight(kNoMargin);
  settings->put_ScaleFactor(kFullScale);
  settings->put_ShouldPrintBackgrounds(TRUE);
  settings->put_ShouldPrintHeaderAndFooter(FALSE);
  return settings;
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
  const auto web7 = g_shell.web.query<ICoreWebView2_7>(IID_ICoreWebView2_7);
  if (!web7) {
    g_shell.export_busy = false;
    notify(NoticeId::kPdfUnsupported);
    return;
  }
  const Com<ICoreWebView2PrintSettings> settings = pdf_print_settings();
  const fs::path target = pick.path;
  const auto handler = make_handler<ICoreWebView2PrintToPdfCompletedHandler>(
      IID_ICoreWebView2PrintToPdfCompletedHandler, [target](HRESULT result, BOOL succeeded) {
        on_pdf_printed(target, result, succeeded);
        return S_OK;
      });
  const HRESULT started = web7->PrintToPdf(target.c_str(), settings.get(), handler.get());
  if (FAILED(started)) {
    g_shell.export_busy = false;
    notify(NoticeId::kPdfFailed, format_code(code_of(started)));
  }
}

void export_pdf(const std::string& requested) {
  if (g_shell.export_busy) return;
  g_shell.export_busy = true;
  const HRESULT started = run_script(
      kSheetCountScript, [requested](std::optional<std::string> value) { on_export_page_count(requested, value); });
  if (FAILED(started)) g_shell.export_busy = false;
}

void on_print_page_count(const std::optional<std::string>& value) {
  if (!read_sheet_count(value)) {
    notify(NoticeId::kNoSheetsToPrint);
    return;
  }
  const auto web16 = g_shell.web.query<ICoreWebView2_16>(IID_ICoreWebView2_16);
  if (!web16) return;
  const HRESULT shown = web16->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_SYSTEM);
  if (FAILED(shown)) notify(NoticeId::kPrintDialogRefused, format_code(code_of(shown)));
}

void show_print_dialog() {
  if (!g_shell.web || g_shell.export_busy) return;
  if (!platform::has_any_printer()) {
    notify(NoticeId::kNoPrinter);
    return;
  }
  if (!g_shell.web.query<ICoreWebView2_16>(IID_ICoreWebView2_16)) {
    notify(NoticeId::kPrintDialogUnsupported);
    return;
  }
  run_script(kSheetCountScript, on_print_page_count);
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

void on_download_state_changed(DownloadWatch& watch, ICoreWebView2DownloadOperation* operation) {
  if (watch.done || !operation) return;
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  if (FAILED(operation->get_State(&state)) || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
  if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    LPWSTR path = nullptr;
    const std::string file = SUCCEEDED(operation->get_ResultFilePath(&path)) ? take_text(path) : std::string();
    if (file.empty()) {
      notify(NoticeId::kDownloadDone);
    } else {
      notify(NoticeId::kDownloaded, file);
    }
  } else {
    notify(NoticeId::kDownloadInterrupted);
  }
  watch.done = true;
  operation->remove_StateChanged(watch.token);
}

void watch_download(ICoreWebView2DownloadOperation* operation) {
  auto watch = std::make_shared<DownloadWatch>();
  watch->operation.assign(operation);
  const auto handler = make_handler<ICoreWebView2StateChangedEventHandler>(
      IID_ICoreWebView2StateChangedEventHandler, [watch](ICoreWebView2DownloadOperation* sender, IUnknown*) {
        on_download_state_changed(*watch, sender);
        return S_OK;
      });
  if (SUCCEEDED(operation->add_StateChanged(handler.get(), &watch->token))) g_shell.downloads.push_back(watch);
}

bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  Com<ICoreWebView2DownloadOperation> operation;
  args->get_DownloadOperation(operation.put());
  LPWSTR proposed = nullptr;
  const fs::path offered =
      SUCCEEDED(args->get_ResultFilePath(&proposed)) && proposed ? utf8_to_path(take_text(proposed)) : fs::path();
  const fs::path target = download_target(offered, platform::downloads_dir());
  args->put_Handled(TRUE);
  if (occupied(target)) {
    // Every numbered name is taken: nothing is replaced, the download ends
    // as interrupted and says so.
    args->put_Cancel(TRUE);
    notify(NoticeId::kDownloadInterrupted);
    return;
  }
  args->put_ResultFilePath(target.c_str());
  if (operation) watch_download(operation.get());
}

// ---- The browser control ----

void fit_web_view_to_window() {
  if (!g_shell.controller || !g_shell.window) return;
  RECT bounds{};
  GetClientRect(g_shell.window, &bounds);
  g_shell.controller->put_Bounds(bounds);
}

void apply_settings() {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(g_shell.web->get_Settings(settings.put())) || !settings) return;
  const BOOL devtools = g_shell.devtools_enabled ? TRUE : FALSE;
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreDevToolsEnabled(devtools);
  settings->put_AreDefaultContextMenusEnabled(devtools);
  if (const auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
    settings3->put_AreBrowserAcceleratorKeysEnabled(devtools);
  }
}

void register_handlers() {
  ICoreWebView2* web = g_shell.web.get();
  EventRegistrationToken token{};

  web->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR json = nullptr;
            if (SUCCEEDED(args->get_WebMessageAsJson(&json)) && json) handle_web_message(take_text(json));
            return S_OK;
          })
          .get(),
      &token);

  web->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            LPWSTR uri = nullptr;
            if (SUCCEEDED(args->get_Uri(&uri)) && uri) open_external_link(take_text(uri));
            args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);

  web->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Uri(&uri)) || !uri) return S_OK;
            const std::string target = take_text(uri);
            if (navigation_allowed(target, g_shell.base_url)) return S_OK;
            args->put_Cancel(TRUE);
            open_external_link(target);
            return S_OK;
          })
          .get(),
      &token);

  if (const auto web4 = g_shell.web.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    web4->add_DownloadStarting(make_handler<ICoreWebView2DownloadStartingEventHandler>(
                                   IID_ICoreWebView2DownloadStartingEventHandler,
                                   [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                     on_download_starting(args);
                                     return S_OK;
                                   })
                                   .get(),
                               &token);
  }

  g_shell.controller->add_AcceleratorKeyPressed(
      make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
          [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
            UINT key = 0;
            if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return S_OK;
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
              return S_OK;
            }
            const bool held_ctrl_shift = GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_SHIFT) < 0;
            if (key != VK_F12 && !(key == 'I' && held_ctrl_shift)) return S_OK;
            if (g_shell.devtools_enabled && g_shell.web) g_shell.web->OpenDevToolsWindow();
            args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);
}

void inject_shim() {
  g_shell.web->AddScriptToExecuteOnDocumentCreated(
      kShimScript, make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                       IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                       [](HRESULT, LPCWSTR) { return S_OK; })
                       .get());
}

void on_controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    show_fatal_and_exit(webview_failure_text(WebViewStep::kController, code_of(result)));
  }
  g_shell.controller.assign(controller);
  controller->get_CoreWebView2(g_shell.web.put());
  controller->put_IsVisible(TRUE);
  fit_web_view_to_window();
  if (!g_shell.web) return;
  apply_settings();
  register_handlers();
  inject_shim();
  g_shell.web->Navigate(wide(g_shell.base_url + "/").c_str());
}

void on_environment_created(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    show_fatal_and_exit(webview_failure_text(WebViewStep::kEnvironment, code_of(result)));
  }
  g_shell.environment.assign(environment);
  environment->CreateCoreWebView2Controller(
      g_shell.window, make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                          [](HRESULT created, ICoreWebView2Controller* controller) {
                            on_controller_created(created, controller);
                            return S_OK;
                          })
                          .get());
}

// Starts the control's creation; its steps complete on the message loop.
void create_web_view() {
  const fs::path folder = g_shell.data_dir / kUserDataFolder;
  std::error_code ignored;  // the runtime reports a real problem itself
  fs::create_directories(folder, ignored);
  const auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [](HRESULT result, ICoreWebView2Environment* environment) {
        on_environment_created(result, environment);
        return S_OK;
      });
  const HRESULT requested = CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.c_str(), nullptr, handler.get());
  if (FAILED(requested)) show_fatal_and_exit(webview_failure_text(WebViewStep::kRequest, code_of(requested)));
}

// ---- Window, menu and lifetime ----

void trigger_frontend_check_update() {
  if (g_shell.web) run_script(kCheckUpdateScript);
}

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      fit_web_view_to_window();
      return 0;
    case WM_CLOSE:
      if (g_shell.quiet_exit.load() ||
          MessageBoxW(window, wide(kExitQuestion).c_str(), wide(kExitCaption).c_str(),
                      MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2) == IDOK) {
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case kMenuCheckUpdate:
          trigger_frontend_check_update();
          break;
        case kMenuAbout:
          MessageBoxW(window, wide(kAboutText).c_str(), wide(kAboutCaption).c_str(), MB_OK | MB_ICONINFORMATION);
          break;
        default:
          break;
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Follows an update hand-off: once the server asks to end, the window
// closes without the exit question.
void server_stop_watcher() {
  while (!g_shell.watcher_stop.load()) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kWatchInterval);
    if (g_shell.watcher_stop.load()) return;
    if (g_shell.test_exit_at && std::chrono::steady_clock::now() >= *g_shell.test_exit_at) {
      g_shell.test_exit_at.reset();
      if (g_shell.server) g_shell.server->request_exit();
    }
    if (g_shell.server && g_shell.server->exit_requested()) {
      g_shell.quiet_exit.store(true);
      PostMessageW(g_shell.window, WM_CLOSE, 0, 0);
      return;
    }
  }
}

// The test build's switch that leaves the browser control out.
bool webview_left_out() {
#ifdef NORVANE_DESKTOP_TEST_SEAM
  return platform::get_env("NORVANE_TEST_NO_WEBVIEW").has_value();
#else
  return false;
#endif
}

// The test build's stand-in for an update hand-off, which the watcher
// carries out; runs before the watcher starts.
void schedule_test_exit_request() {
#ifdef NORVANE_DESKTOP_TEST_SEAM
  const std::optional<std::string> delay = platform::get_env("NORVANE_TEST_REQUEST_EXIT");
  if (!delay) return;
  g_shell.test_exit_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(delay->c_str()));
#endif
}

bool runtime_installed() {
#ifdef NORVANE_DESKTOP_TEST_SEAM
  return true;
#else
  LPWSTR version = nullptr;
  const HRESULT probed = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  const bool found = SUCCEEDED(probed) && version;
  if (version) CoTaskMemFree(version);
  return found;
#endif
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

void register_window_class(HINSTANCE instance) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = main_window_proc;
  window_class.hInstance = instance;
  // IDC_ARROW is a resource number, the same for both character widths.
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&window_class)) show_fatal_and_exit(kWindowClassFailed);
}

void create_main_window(HINSTANCE instance) {
  // The client area is sized without the menu bar, which then takes its
  // height from it.
  RECT frame{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int x = centred_origin(GetSystemMetrics(SM_CXSCREEN), width);
  const int y = centred_origin(GetSystemMetrics(SM_CYSCREEN), height);
  g_shell.window = CreateWindowExW(0, kWindowClass, wide(kWindowTitle).c_str(), WS_OVERLAPPEDWINDOW, x, y, width,
                                   height, nullptr, nullptr, instance, nullptr);
  if (!g_shell.window) show_fatal_and_exit(kWindowCreateFailed);

  HMENU bar = CreateMenu();
  HMENU help = CreatePopupMenu();
  AppendMenuW(help, MF_STRING, kMenuCheckUpdate, wide(kCheckUpdateItem).c_str());
  AppendMenuW(help, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(help, MF_STRING, kMenuAbout, wide(kAboutItem).c_str());
  AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(help), wide(kHelpMenu).c_str());
  SetMenu(g_shell.window, bar);
  DrawMenuBar(g_shell.window);
}

int run_shell(HINSTANCE instance) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) show_fatal_and_exit(kComInitFailed);
  g_shell.devtools_enabled = devtools_requested(platform::get_env(kDevtoolsVariable));
  if (!runtime_installed()) show_fatal_and_exit(kRuntimeMissing);
  start_server_or_exit();
  register_window_class(instance);
  create_main_window(instance);
  if (!webview_left_out()) create_web_view();
  ShowWindow(g_shell.window, SW_SHOWNORMAL);
  UpdateWindow(g_shell.window);
  schedule_test_exit_request();
  try {
    g_shell.watcher = std::thread(server_stop_watcher);
  } catch (const std::system_error& e) {
    show_fatal_and_exit(std::string(kWatcherFailed) + e.what());
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  g_shell.watcher_stop.store(true);
  g_shell.watcher.join();
  if (g_shell.controller) g_shell.controller->Close();
  g_shell.web.reset();
  g_shell.controller.reset();
  g_shell.environment.reset();
  g_shell.downloads.clear();
  g_shell.server.reset();
  CoUninitialize();
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace norvane::desktop

// The command line and the requested show mode are ignored: the program has
// no options and always shows its window normally.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return norvane::desktop::run_shell(instance); }
