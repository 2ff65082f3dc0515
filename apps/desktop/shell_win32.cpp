// Norvane.exe, the desktop program for Windows: one window "设备管理卡" that
// shows the web client in a Microsoft Edge WebView2 control, with the HTTP
// server running inside the same process on 127.0.0.1:18080 in local mode.
// This file is the Windows host of the program's flow (shell_flow.h, which
// holds the start-up order, the watcher, the page bridge, PDF export, the
// print dialog and the naming of downloads): the entry point, the window
// with its menu, exit question and display scaling, the fatal start-up box,
// the WebView2 loader taken at run time, the browser control with its
// settings, and the Win32 and COM calls the flow asks for. Other system
// calls go through platform/.
//
// WebView2 supports no nested message loop and no modal UI inside its event
// and completion handlers. So every handler here reads what its arguments
// hold, answers what must be answered at once (cancel, handled, the
// download's path), posts the rest to the window as a private message
// (kRunTask, carrying the work to do) and returns; the window procedure
// runs the work in the order it was posted. No exception leaves a handler
// or the window procedure.
//
// Threads: the main thread is a single-threaded COM apartment; it runs the
// message loop, on which every WebView2 completion and event, every page
// message and every dialog is handled, and it starts and stops the server.
// The flow's watcher thread only calls close_quietly, which sets the
// quiet-exit flag and posts one WM_CLOSE.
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

#include <atomic>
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
#include "core/text.h"
#include "platform/desktop_win32.h"
#include "platform/platform.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kWindowClass[] = L"NorvaneShellWindow";
constexpr UINT kMenuCheckUpdate = 1001;
constexpr UINT kMenuAbout = 1002;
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

// A further reference to a COM object, shareable by the posted work.
template <typename T>
std::shared_ptr<Com<T>> hold(T* object) {
  auto held = std::make_shared<Com<T>>();
  held->assign(object);
  return held;
}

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

  // ---- Start-up and lifetime ----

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

  void create_window(const fs::path& profile, const std::string& start_url) override {
    start_url_ = start_url;
    register_window_class();
    create_main_window();
    if (!webview_left_out()) create_web_view(profile);
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    if (const auto delay = test_exit_delay_ms()) SetTimer(window_, kTestExitTimer, *delay, nullptr);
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

  void fatal(const std::string& text) override {
    MessageBoxW(nullptr, wide(text).c_str(), wide(kFatalCaption).c_str(),
                MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
    // At once, without the shutdown: a server that started stays as the
    // system leaves it (its lock file and named mutex end with the process).
    std::_Exit(EXIT_FAILURE);
  }

  void close_quietly() override {
    quiet_exit_.store(true);
    PostMessageW(window_, WM_CLOSE, 0, 0);
  }

  // ---- The web view ----

  bool run_script(const std::string& script, ScriptDone done) override {
    if (!web_) return false;
    const auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [this, done](HRESULT, LPCWSTR value) {
          if (!done) return S_OK;
          std::optional<std::string> json = value ? std::optional<std::string>(utf8(value)) : std::nullopt;
          post([done, json] { done(json); });
          return S_OK;
        });
    return SUCCEEDED(web_->ExecuteScript(wide(script).c_str(), handler.get()));
  }

  void open_devtools() override {
    if (web_) web_->OpenDevToolsWindow();
  }

  PrintStart print_to_pdf(const fs::path& target, PdfDone done) override {
    const auto web7 = web_.query<ICoreWebView2_7>(IID_ICoreWebView2_7);
    if (!web7) return PrintStart{PrintStart::Result::kUnsupported};
    const Com<ICoreWebView2PrintSettings> settings = pdf_print_settings();
    const auto handler = make_handler<ICoreWebView2PrintToPdfCompletedHandler>(
        IID_ICoreWebView2PrintToPdfCompletedHandler, [this, done](HRESULT result, BOOL succeeded) {
          const bool ok = SUCCEEDED(result) && succeeded;
          post([done, ok, result] { done(ok, code_of(result)); });
          return S_OK;
        });
    const HRESULT started = web7->PrintToPdf(target.c_str(), settings.get(), handler.get());
    if (FAILED(started)) return PrintStart{PrintStart::Result::kRefused, code_of(started)};
    return PrintStart{};
  }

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

  // ---- Dialogs and the system ----

  SavePick pick_pdf_save_path(const fs::path& folder, const std::string& file_name) override {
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
    if (!folder.empty()) {
      Com<IShellItem> start;
      if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(start.put()))) &&
          start) {
        dialog->SetFolder(start.get());
      }
    }
    dialog->SetFileName(wide(file_name).c_str());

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
    SavePick pick{true, fs::path(path), std::string()};
    CoTaskMemFree(path);
    return pick;
  }

  bool has_printer() override { return platform::has_any_printer(); }
  bool is_plain_directory(const fs::path& path) override { return platform::is_plain_directory(path); }
  bool open_folder(const fs::path& folder) override { return platform::shell_open(folder.wstring(), window_); }
  bool open_link(const std::string& url) override { return platform::shell_open(wide(url), window_); }
  fs::path downloads_folder() override { return platform::downloads_dir(); }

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
  // Hands work to the window procedure; it runs after what was posted
  // before it. Work posted after the window is gone is dropped with it.
  void post(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    if (!window_ || !PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(task))) delete task;
  }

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
          if (flow_->server()) flow_->server()->request_exit();
        }
        return 0;
      case WM_CLOSE:
        if (quiet_exit_.load() || MessageBoxW(window, wide(kExitQuestion).c_str(), wide(kExitCaption).c_str(),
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
            flow_->check_update();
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

  void register_window_class() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance_;
    // IDC_ARROW is a resource number, the same for both character widths.
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class)) fatal(kWindowClassFailed);
  }

  // The window's frame for a client area of kClientWidth x kClientHeight at
  // 96 DPI, scaled to `dpi`; the client area is sized without the menu bar,
  // which then takes its height from it.
  static SIZE frame_size(UINT dpi) {
    RECT frame{0, 0, MulDiv(kClientWidth, static_cast<int>(dpi), kBaseDpi),
               MulDiv(kClientHeight, static_cast<int>(dpi), kBaseDpi)};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return SIZE{frame.right - frame.left, frame.bottom - frame.top};
  }

  void create_main_window() {
    // Made at the 96-DPI size on the primary screen, then sized for the
    // scale of the monitor it is on and centred there.
    const SIZE base = frame_size(kBaseDpi);
    window_ = CreateWindowExW(0, kWindowClass, wide(kWindowTitle).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, base.cx,
                              base.cy, nullptr, nullptr, instance_, this);
    if (!window_) fatal(kWindowCreateFailed);
    const SIZE size = frame_size(GetDpiForWindow(window_));
    const int x = centred_origin(GetSystemMetrics(SM_CXSCREEN), size.cx);
    const int y = centred_origin(GetSystemMetrics(SM_CYSCREEN), size.cy);
    SetWindowPos(window_, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);

    HMENU bar = CreateMenu();
    HMENU help = CreatePopupMenu();
    AppendMenuW(help, MF_STRING, kMenuCheckUpdate, wide(kCheckUpdateItem).c_str());
    AppendMenuW(help, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(help, MF_STRING, kMenuAbout, wide(kAboutItem).c_str());
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(help), wide(kHelpMenu).c_str());
    SetMenu(window_, bar);
    DrawMenuBar(window_);
  }

  static SavePick save_dialog_failure(SaveDialogError error, HRESULT code = S_OK) {
    return SavePick{false, fs::path(), save_dialog_error_text(error, code_of(code))};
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
  void create_web_view(const fs::path& profile) {
    const auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT result, ICoreWebView2Environment* environment) {
          post([this, result, held = hold(environment)] { on_environment_created(result, held->get()); });
          return S_OK;
        });
    const HRESULT requested = create_environment_(nullptr, profile.c_str(), nullptr, handler.get());
    if (FAILED(requested)) fatal(webview_failure_text(WebViewStep::kRequest, code_of(requested)));
  }

  void on_environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) fatal(webview_failure_text(WebViewStep::kEnvironment, code_of(result)));
    environment_.assign(environment);
    environment->CreateCoreWebView2Controller(
        window_, make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                     [this](HRESULT created, ICoreWebView2Controller* controller) {
                       post([this, created, held = hold(controller)] { on_controller_created(created, held->get()); });
                       return S_OK;
                     })
                     .get());
  }

  void on_controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) fatal(webview_failure_text(WebViewStep::kController, code_of(result)));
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
    web_->Navigate(wide(start_url_).c_str());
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
    const BOOL devtools = flow_->devtools_enabled() ? TRUE : FALSE;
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
              if (FAILED(args->get_WebMessageAsJson(&json)) || !json) return S_OK;
              post([this, message = take_text(json)] { flow_->handle_web_message(message); });
              return S_OK;
            })
            .get(),
        &token);

    web_->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              args->put_Handled(TRUE);
              LPWSTR uri = nullptr;
              if (SUCCEEDED(args->get_Uri(&uri)) && uri) {
                post([this, target = take_text(uri)] { flow_->new_window_requested(target); });
              }
              return S_OK;
            })
            .get(),
        &token);

    web_->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              LPWSTR uri = nullptr;
              if (FAILED(args->get_Uri(&uri)) || !uri) return S_OK;
              std::string target = take_text(uri);
              if (flow_->keeps_navigation(target)) return S_OK;
              args->put_Cancel(TRUE);
              post([this, target = std::move(target)] { flow_->open_external_link(target); });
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
              if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
                return S_OK;
              }
              const bool held_ctrl_shift = GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_SHIFT) < 0;
              if (key != VK_F12 && !(key == 'I' && held_ctrl_shift)) return S_OK;
              args->put_Handled(TRUE);
              post([this] { flow_->devtools_key(); });
              return S_OK;
            })
            .get(),
        &token);
  }

  // The path is chosen inside the handler, which needs no dialog for it:
  // the runtime takes it only from there.
  void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
    Com<ICoreWebView2DownloadOperation> operation;
    args->get_DownloadOperation(operation.put());
    LPWSTR proposed = nullptr;
    const fs::path offered =
        SUCCEEDED(args->get_ResultFilePath(&proposed)) && proposed ? utf8_to_path(take_text(proposed)) : fs::path();
    args->put_Handled(TRUE);
    const std::optional<fs::path> target = flow_->download_destination(offered);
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
    std::string file;
    LPWSTR path = nullptr;
    if (completed && SUCCEEDED(operation->get_ResultFilePath(&path))) file = take_text(path);
    post([this, completed, file] { flow_->download_finished(completed, utf8_to_path(file)); });
    watch.done = true;
    operation->remove_StateChanged(watch.token);
  }

  HINSTANCE instance_;
  ShellFlow* flow_ = nullptr;
  HWND window_ = nullptr;
  std::string start_url_;
  CreateEnvironmentFunction create_environment_ = nullptr;
  // Written by the watcher thread, read by the window procedure.
  std::atomic<bool> quiet_exit_{false};
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> web_;
  std::vector<std::shared_ptr<DownloadWatch>> downloads_;
};

int run_shell(HINSTANCE instance) {
  Win32Host host(instance);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) host.fatal(kComInitFailed);
  int code = EXIT_SUCCESS;
  {
    ShellFlow flow(host, kUserDataFolder);
    host.set_flow(&flow);
    code = flow.run();
  }
  CoUninitialize();
  return code;
}

}  // namespace
}  // namespace norvane::desktop

// The command line and the requested show mode are ignored: the program has
// no options and always shows its window normally.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return norvane::desktop::run_shell(instance); }
