// Norvane.exe, the desktop program for Windows: one window "设备管理卡" that
// shows the web client in a Microsoft Edge WebView2 control, with the HTTP
// server running inside the same process on 127.0.0.1:18080 in local mode.
// This file is the Windows host of the program's flow (shell_flow.h, which
// makes every decision and chooses every text): the entry point, the COM
// apartment, the window built from the flow's description with its menu and
// display scaling, the message boxes, the WebView2 loader taken at run time,
// the browser control with its settings, printing and the save dialog. It
// reports the window's and the control's events to the flow; OS questions
// go through platform/.
//
// WebView2 supports no nested message loop and no modal UI inside its event
// and completion handlers. The handlers here answer what must be answered
// at once (cancel, handled, the download's path) with what the flow returns
// and leave the rest to the flow, which defers anything that may show a
// dialog to the message loop through post (a private message, kRunTask,
// carrying the work). No exception leaves a handler or the window
// procedure.
//
// Threads: the main thread is a single-threaded COM apartment; it runs the
// message loop, on which every WebView2 completion and event, every page
// message and every dialog is handled, and it starts and stops the server.
// The flow's watcher thread only calls request_close, which posts one
// WM_CLOSE.
//
// The test build (norvane-test-shell.exe, NORVANE_DESKTOP_TEST_SEAM) takes
// the runtime as installed once its loader is loaded, so that on a machine
// without the runtime the start goes on to the server and the control's
// creation, whose failure the tests then see; with NORVANE_TEST_NO_WEBVIEW
// set it leaves the control out, so that the window, its menu and its
// lifetime can be tested without the runtime, and with
// NORVANE_TEST_REQUEST_EXIT set to a number of milliseconds it requests the
// server's exit that long after the window is shown, as the install route
// does after an update hand-off.
#include <windows.h>
#include <shobjidl.h>

#include <WebView2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/com_win32.h"
#include "apps/desktop/shell_flow.h"
#include "apps/desktop/shell_rules.h"
#include "platform/desktop_win32.h"
#include "platform/platform.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kWindowClass[] = L"NorvaneShellWindow";
// The private message that carries work out of a WebView2 handler; its
// LPARAM owns a heap-allocated std::function<void()>.
constexpr UINT kRunTask = WM_APP + 1;
// The test build's timer that stands in for an update hand-off.
constexpr UINT_PTR kTestExitTimer = 1;
constexpr char kUserDataFolder[] = "webview2";
// The window's size is given at this DPI, and scaled to the monitor's.
constexpr int kBaseDpi = USER_DEFAULT_SCREEN_DPI;

// The SDK's loader, taken from the program's folder at run time.
constexpr wchar_t kLoaderLibrary[] = L"WebView2Loader.dll";
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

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

using platform::utf8_from_wide;
using platform::wide_from_utf8;

// A text the runtime allocated, as UTF-8 ("" for none); the runtime's copy
// is freed.
std::string take_text(LPWSTR text) {
  if (!text) return std::string();
  std::string out = utf8_from_wide(text);
  CoTaskMemFree(text);
  return out;
}

UINT icon_of(Prompt::Icon icon) {
  switch (icon) {
    case Prompt::Icon::kError:
      return MB_ICONERROR;
    case Prompt::Icon::kQuestion:
      return MB_ICONQUESTION;
    case Prompt::Icon::kInformation:
      break;
  }
  return MB_ICONINFORMATION;
}

KeyPress key_of(UINT virtual_key) {
  KeyPress key;
  if (virtual_key == VK_F12) {
    key.key = KeyPress::Key::kF12;
  } else if (virtual_key == 'I') {
    key.key = KeyPress::Key::kI;
  }
  key.ctrl = GetKeyState(VK_CONTROL) < 0;
  key.shift = GetKeyState(VK_SHIFT) < 0;
  return key;
}

std::uint32_t code_of(HRESULT result) { return static_cast<std::uint32_t>(result); }

// One download the shell took over, until its final state is reported.
struct DownloadWatch {
  Com<ICoreWebView2DownloadOperation> operation;
  EventRegistrationToken token{};
  bool done = false;
};

// The test build's switches (see the top of this file).
bool webview_left_out() {
#ifdef NORVANE_DESKTOP_TEST_SEAM
  return platform::get_env("NORVANE_TEST_NO_WEBVIEW").has_value();
#else
  return false;
#endif
}

std::optional<UINT> test_exit_delay_ms() {
#ifdef NORVANE_DESKTOP_TEST_SEAM
  const std::optional<std::string> delay = platform::get_env("NORVANE_TEST_REQUEST_EXIT");
  if (delay) return static_cast<UINT>(std::atoi(delay->c_str()));
#endif
  return std::nullopt;
}

class Win32Host final : public ShellHost {
 public:
  explicit Win32Host(HINSTANCE instance) : instance_(instance) {}

  void set_flow(ShellFlow* flow) { flow_ = flow; }
  // The main window, as the owner of what the system shows for it.
  void* window() const { return window_; }
  // The test build's stand-in for an update hand-off acts on this server.
  void set_test_server(ServerHandle* server) { test_server_ = server; }

  // ---- Start-up and lifetime ----

  ToolkitStart open_toolkit() override {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return ToolkitStart::kNoComApartment;
    return ToolkitStart::kReady;
  }

  // The loader must lie beside the program and carry its two entry points;
  // the program users run then asks it for an installed runtime.
  bool runtime_available() override {
    void* loader = platform::load_program_library(kLoaderLibrary);
    create_environment_ = reinterpret_cast<CreateEnvironmentFunction>(
        platform::library_entry(loader, "CreateCoreWebView2EnvironmentWithOptions"));
    const auto browser_version = reinterpret_cast<BrowserVersionFunction>(
        platform::library_entry(loader, "GetAvailableCoreWebView2BrowserVersionString"));
    if (!create_environment_ || !browser_version) return false;
#ifdef NORVANE_DESKTOP_TEST_SEAM
    return true;
#else
    LPWSTR version = nullptr;
    const HRESULT probed = browser_version(nullptr, &version);
    const bool found = SUCCEEDED(probed) && version;
    if (version) CoTaskMemFree(version);
    return found;
#endif
  }

  WindowStart create_window(const WindowLayout& layout) override {
    layout_ = layout;
    if (!register_window_class()) return WindowStart{WindowStart::Result::kClassNotRegistered};
    if (!create_main_window()) return WindowStart{WindowStart::Result::kNotCreated};
    if (!webview_left_out()) {
      const HRESULT requested = create_web_view();
      if (FAILED(requested)) return WindowStart{WindowStart::Result::kWebViewRefused, code_of(requested)};
    }
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    if (const auto delay = test_exit_delay_ms()) SetTimer(window_, kTestExitTimer, *delay, nullptr);
    return WindowStart{};
  }

  void run_loop() override {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void close_web_view() override {
    if (controller_) controller_->Close();
    web_.reset();
    controller_.reset();
    environment_.reset();
    downloads_.clear();
  }

  void close_toolkit() override { CoUninitialize(); }

  // ---- Boxes and the message loop ----

  bool ask(const Prompt& prompt) override {
    UINT style = icon_of(prompt.icon) | (prompt.with_cancel ? MB_OKCANCEL | MB_DEFBUTTON2 : MB_OK);
    if (!prompt.owned) style |= MB_TOPMOST | MB_SETFOREGROUND;
    return MessageBoxW(prompt.owned ? window_ : nullptr, wide_from_utf8(prompt.text).c_str(),
                       wide_from_utf8(prompt.caption).c_str(), style) == IDOK;
  }

  // Runs after what was posted before it. Work posted after the window is
  // gone is dropped with it.
  void post(std::function<void()> work) override {
    auto* task = new std::function<void()>(std::move(work));
    if (!window_ || !PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(task))) delete task;
  }

  void request_close() override { PostMessageW(window_, WM_CLOSE, 0, 0); }

  // ---- The web view ----

  bool run_script(const std::string& script, ScriptDone done) override {
    if (!web_) return false;
    const auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [done](HRESULT, LPCWSTR value) {
          if (done) done(value ? std::optional<std::string>(utf8_from_wide(value)) : std::nullopt);
          return S_OK;
        });
    return SUCCEEDED(web_->ExecuteScript(wide_from_utf8(script).c_str(), handler.get()));
  }

  void open_devtools() override {
    if (web_) web_->OpenDevToolsWindow();
  }

  PrintStart print_to_pdf(const fs::path& target, PdfDone done) override {
    const auto web7 = web_.query<ICoreWebView2_7>(IID_ICoreWebView2_7);
    if (!web7) return PrintStart{PrintStart::Result::kUnsupported};
    const Com<ICoreWebView2PrintSettings> settings = pdf_print_settings();
    const auto handler = make_handler<ICoreWebView2PrintToPdfCompletedHandler>(
        IID_ICoreWebView2PrintToPdfCompletedHandler, [done](HRESULT result, BOOL succeeded) {
          done(SUCCEEDED(result) && succeeded, code_of(result));
          return S_OK;
        });
    const HRESULT started = web7->PrintToPdf(target.c_str(), settings.get(), handler.get());
    if (FAILED(started)) return PrintStart{PrintStart::Result::kRefused, code_of(started)};
    return PrintStart{};
  }

  bool has_printer() override { return platform::has_any_printer(); }

  bool print_dialog_offered() override {
    return static_cast<bool>(web_.query<ICoreWebView2_16>(IID_ICoreWebView2_16));
  }

  PrintStart show_print_dialog() override {
    const auto web16 = web_.query<ICoreWebView2_16>(IID_ICoreWebView2_16);
    if (!web16) return PrintStart{PrintStart::Result::kUnsupported};
    const HRESULT shown = web16->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_SYSTEM);
    if (FAILED(shown)) return PrintStart{PrintStart::Result::kRefused, code_of(shown)};
    return PrintStart{};
  }

  SavePick pick_save_path(const SaveDialogRequest& request) override {
    Com<IFileSaveDialog> dialog;
    HRESULT result = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                      reinterpret_cast<void**>(dialog.put()));
    if (FAILED(result) || !dialog) return save_dialog_failure(SaveDialogError::kCreateFailed, result);

    const std::wstring type_name = wide_from_utf8(request.type_name);
    const std::wstring type_pattern = wide_from_utf8(request.type_pattern);
    const COMDLG_FILTERSPEC file_type{type_name.c_str(), type_pattern.c_str()};
    dialog->SetFileTypes(1, &file_type);
    dialog->SetDefaultExtension(wide_from_utf8(request.extension).c_str());
    dialog->SetTitle(wide_from_utf8(request.title).c_str());
    if (!request.folder.empty()) {
      Com<IShellItem> start;
      if (SUCCEEDED(SHCreateItemFromParsingName(request.folder.c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(start.put()))) &&
          start) {
        dialog->SetFolder(start.get());
      }
    }
    dialog->SetFileName(wide_from_utf8(request.file_name).c_str());

    result = dialog->Show(window_);
    if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return SavePick{};
    if (FAILED(result)) return save_dialog_failure(SaveDialogError::kShowFailed, result);
    Com<IShellItem> item;
    if (FAILED(dialog->GetResult(item.put())) || !item) return save_dialog_failure(SaveDialogError::kNoItem);
    LPWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) {
      if (path) CoTaskMemFree(path);
      return save_dialog_failure(SaveDialogError::kNoFileSystemPath);
    }
    SavePick pick;
    pick.result = SavePick::Result::kChosen;
    pick.path = fs::path(path);
    CoTaskMemFree(path);
    return pick;
  }

  // ---- The window ----

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Win32Host*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
      self = static_cast<Win32Host*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (!self) return DefWindowProcW(window, message, wparam, lparam);
    try {
      return self->handle_message(window, message, wparam, lparam);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
    }
    return 0;
  }

 private:
  LRESULT handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kRunTask: {
        const std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
        (*task)();
        return 0;
      }
      case WM_SIZE:
        fit_web_view_to_window();
        return 0;
      case WM_DPICHANGED: {
        // The window moved to a monitor of another scale: take the size and
        // place Windows suggests, which keeps the size at 96 DPI.
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_TIMER:
        if (wparam == kTestExitTimer) {
          KillTimer(window, kTestExitTimer);
          if (test_server_) test_server_->request_exit();
        }
        return 0;
      case WM_CLOSE:
        if (flow_->close_requested()) DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      case WM_COMMAND:
        flow_->menu_command(LOWORD(wparam));
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  bool register_window_class() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance_;
    // IDC_ARROW is a resource number, the same for both character widths.
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.lpszClassName = kWindowClass;
    return RegisterClassExW(&window_class) != 0;
  }

  // The window's frame for the client area of the description at 96 DPI,
  // scaled to `dpi`; the client area is sized without the menu bar, which
  // then takes its height from it.
  SIZE frame_size(UINT dpi) const {
    RECT frame{0, 0, MulDiv(layout_.client_width, static_cast<int>(dpi), kBaseDpi),
               MulDiv(layout_.client_height, static_cast<int>(dpi), kBaseDpi)};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return SIZE{frame.right - frame.left, frame.bottom - frame.top};
  }

  bool create_main_window() {
    // Made at the 96-DPI size on the primary screen, then sized for the
    // scale of the monitor it is on and centred there.
    const SIZE base = frame_size(kBaseDpi);
    window_ = CreateWindowExW(0, kWindowClass, wide_from_utf8(layout_.title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0,
                              base.cx, base.cy, nullptr, nullptr, instance_, this);
    if (!window_) return false;
    const SIZE size = frame_size(GetDpiForWindow(window_));
    const int x = centred_origin(GetSystemMetrics(SM_CXSCREEN), size.cx);
    const int y = centred_origin(GetSystemMetrics(SM_CYSCREEN), size.cy);
    SetWindowPos(window_, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);

    HMENU bar = CreateMenu();
    HMENU popup = CreatePopupMenu();
    for (const MenuItem& item : layout_.menu) {
      if (item.command == kMenuSeparator) {
        AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(popup, MF_STRING, static_cast<UINT_PTR>(item.command), wide_from_utf8(item.label).c_str());
      }
    }
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), wide_from_utf8(layout_.menu_title).c_str());
    SetMenu(window_, bar);
    DrawMenuBar(window_);
    return true;
  }

  static SavePick save_dialog_failure(SaveDialogError error, HRESULT code = S_OK) {
    SavePick pick;
    pick.result = SavePick::Result::kFailed;
    pick.error = error;
    pick.code = code_of(code);
    return pick;
  }

  // A4 without margins at scale 1, with backgrounds, without header and
  // footer; empty when the runtime cannot make print settings (it then
  // prints with its defaults).
  Com<ICoreWebView2PrintSettings> pdf_print_settings() {
    Com<ICoreWebView2PrintSettings> settings;
    const auto environment6 = environment_.query<ICoreWebView2Environment6>(IID_ICoreWebView2Environment6);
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

  // ---- The browser control ----

  // Starts the control's creation; its steps complete on the message loop.
  // The result of the request.
  HRESULT create_web_view() {
    const auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT result, ICoreWebView2Environment* environment) {
          on_environment_created(result, environment);
          return S_OK;
        });
    return create_environment_(nullptr, layout_.profile.c_str(), nullptr, handler.get());
  }

  void on_environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) {
      flow_->web_view_failed(WebViewStep::kEnvironment, code_of(result));
      return;
    }
    environment_.assign(environment);
    environment->CreateCoreWebView2Controller(
        window_, make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                     [this](HRESULT created, ICoreWebView2Controller* controller) {
                       on_controller_created(created, controller);
                       return S_OK;
                     })
                     .get());
  }

  void on_controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) {
      flow_->web_view_failed(WebViewStep::kController, code_of(result));
      return;
    }
    controller_.assign(controller);
    controller->get_CoreWebView2(web_.put());
    controller->put_IsVisible(TRUE);
    fit_web_view_to_window();
    if (!web_) return;
    apply_settings();
    register_handlers();
    web_->AddScriptToExecuteOnDocumentCreated(
        kShimScript, make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                         IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                         [](HRESULT, LPCWSTR) { return S_OK; })
                         .get());
    web_->Navigate(wide_from_utf8(layout_.start_url).c_str());
  }

  void fit_web_view_to_window() {
    if (!controller_ || !window_) return;
    RECT bounds{};
    GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
  }

  void apply_settings() {
    Com<ICoreWebView2Settings> settings;
    if (FAILED(web_->get_Settings(settings.put())) || !settings) return;
    const BOOL devtools = layout_.devtools ? TRUE : FALSE;
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(devtools);
    settings->put_AreDefaultContextMenusEnabled(devtools);
    if (const auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(devtools);
    }
  }

  void register_handlers() {
    EventRegistrationToken token{};
    web_->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
              LPWSTR json = nullptr;
              if (SUCCEEDED(args->get_WebMessageAsJson(&json)) && json) flow_->web_message(take_text(json));
              return S_OK;
            })
            .get(),
        &token);

    // The control never opens a window of its own.
    web_->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              args->put_Handled(TRUE);
              LPWSTR uri = nullptr;
              flow_->new_window_requested(SUCCEEDED(args->get_Uri(&uri)) ? take_text(uri) : std::string());
              return S_OK;
            })
            .get(),
        &token);

    web_->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              LPWSTR uri = nullptr;
              const std::string target = SUCCEEDED(args->get_Uri(&uri)) ? take_text(uri) : std::string();
              if (!flow_->navigation_starting(target)) args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);

    if (const auto web4 = web_.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
      web4->add_DownloadStarting(make_handler<ICoreWebView2DownloadStartingEventHandler>(
                                     IID_ICoreWebView2DownloadStartingEventHandler,
                                     [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                       on_download_starting(args);
                                       return S_OK;
                                     })
                                     .get(),
                                 &token);
    }

    controller_->add_AcceleratorKeyPressed(
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
              COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
              UINT key = 0;
              if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return S_OK;
              const bool down =
                  kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
              if (down && flow_->key_down(key_of(key))) args->put_Handled(TRUE);
              return S_OK;
            })
            .get(),
        &token);
  }

  // The path is chosen inside the handler: the runtime takes it only from
  // there.
  void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
    Com<ICoreWebView2DownloadOperation> operation;
    args->get_DownloadOperation(operation.put());
    LPWSTR proposed = nullptr;
    const fs::path offered = SUCCEEDED(args->get_ResultFilePath(&proposed))
                                 ? platform::path_from_utf8(take_text(proposed))
                                 : fs::path();
    args->put_Handled(TRUE);
    const std::optional<fs::path> target = flow_->download_starting(offered);
    if (!target) {
      args->put_Cancel(TRUE);
      return;
    }
    args->put_ResultFilePath(target->c_str());
    if (operation) watch_download(operation.get());
  }

  void watch_download(ICoreWebView2DownloadOperation* operation) {
    auto watch = std::make_shared<DownloadWatch>();
    watch->operation.assign(operation);
    const auto handler = make_handler<ICoreWebView2StateChangedEventHandler>(
        IID_ICoreWebView2StateChangedEventHandler, [this, watch](ICoreWebView2DownloadOperation* sender, IUnknown*) {
          on_download_state_changed(*watch, sender);
          return S_OK;
        });
    if (SUCCEEDED(operation->add_StateChanged(handler.get(), &watch->token))) downloads_.push_back(watch);
  }

  void on_download_state_changed(DownloadWatch& watch, ICoreWebView2DownloadOperation* operation) {
    if (watch.done || !operation) return;
    COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    if (FAILED(operation->get_State(&state)) || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
    const bool completed = state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
    fs::path file;
    LPWSTR path = nullptr;
    if (completed && SUCCEEDED(operation->get_ResultFilePath(&path))) file = platform::path_from_utf8(take_text(path));
    watch.done = true;
    operation->remove_StateChanged(watch.token);
    flow_->download_finished(completed, file);
  }

  HINSTANCE instance_;
  ShellFlow* flow_ = nullptr;
  ServerHandle* test_server_ = nullptr;
  HWND window_ = nullptr;
  WindowLayout layout_;
  CreateEnvironmentFunction create_environment_ = nullptr;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> web_;
  std::vector<std::shared_ptr<DownloadWatch>> downloads_;
};

int run_shell(HINSTANCE instance) {
  Win32Host host(instance);
  FlowSeams seams;
  // What the system shows for a folder or link it opens belongs to the window.
  seams.open_folder = [&host](const fs::path& dir) { return platform::open_folder(dir, host.window()); };
  seams.open_link = [&host](const std::string& url) { return platform::open_link(url, host.window()); };
#ifdef NORVANE_DESKTOP_TEST_SEAM
  seams.start_server = [&host](const ServerOptions& options) {
    std::unique_ptr<ServerHandle> server = start_server(options);
    host.set_test_server(server.get());
    return server;
  };
#endif
  ShellFlow flow(host, kUserDataFolder, std::move(seams));
  host.set_flow(&flow);
  return flow.run();
}

}  // namespace
}  // namespace norvane::desktop

// The command line and the requested show mode are ignored: the program has
// no options and always shows its window normally.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return norvane::desktop::run_shell(instance); }
