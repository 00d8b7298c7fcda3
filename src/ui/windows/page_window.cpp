// Page windows: a native window with one WebView2 view. The view is thin: the page host
// answers WebResourceRequested from the bundle, an initialisation script gives the pages
// window.ipc.postMessage, WebMessageReceived and NavigationCompleted become shell events,
// and scripts go to the page with ExecuteScript.
#include <windows.h>
// After windows.h.
#include <shlwapi.h>

#include <mutex>
#include <vector>

#include "WebView2.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/windows/text_windows.h"
#include "ui/icon.h"
#include "ui/pages.h"
#include "ui/windows/com.h"
#include "ui/windows/parts.h"

namespace tessary::ui::win {

namespace {

using platform::utf8_from_wide;
using platform::wide_from_utf8;

// Class names registered by register_classes; open_page_window picks the panel class when
// look.panel is set and the page class otherwise.
constexpr wchar_t kWindowClass[] = L"Tessary.Pagina";
constexpr wchar_t kPanelClass[] = L"Tessary.Painel";

// The pages post with window.ipc.postMessage, as they do on every system.
constexpr wchar_t kIpcShim[] =
    L"window.ipc = { postMessage: function (m) { window.chrome.webview.postMessage(String(m)); } "
    L"};";

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using ReadVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// WebView2Loader.dll beside the program, loaded once. mingw cannot link the loader's static
// library, so its two entry points are looked up.
struct Loader {
  // Null when the DLL or this entry point was not found; Environment::create then fails every view
  // with ERROR_MOD_NOT_FOUND.
  CreateEnvironment create = nullptr;
  // Null in the same cases; runtime_installed then answers false.
  ReadVersion version = nullptr;
};

// The lambda runs once per process and its result is kept, so a missing DLL is not looked for
// again. The library is never freed, so the two pointers stay valid for the rest of the run.
const Loader& loader() {
  static const Loader loaded = [] {
    Loader l;
    auto exe = platform::executable_path();
    if (!exe) return l;
    std::wstring file = (exe->parent_path() / L"WebView2Loader.dll").wstring();
    // An absolute path with LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the DLL's own
    // dependencies in its folder first.
    HMODULE dll = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) return l;
    // Each lookup can fail on its own, so callers test each pointer separately rather than the DLL
    // handle.
    l.create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
    l.version = reinterpret_cast<ReadVersion>(reinterpret_cast<void*>(
        GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
    return l;
  }();
  return loaded;
}

// The HRESULT's bits are passed unchanged as an unsigned long, so the text comes from the same
// lookup as a Win32 error code.
std::string hresult_text(HRESULT hr) {
  return platform::windows_error(static_cast<unsigned long>(hr)).text();
}

// One environment for the process, created on first use; the views wait for it.
class Environment {
 public:
  using Use = std::function<void(ICoreWebView2Environment*, HRESULT)>;

  // A function-local static: built on first call and shared by every view, so the process has one
  // environment.
  static Environment& get() {
    static Environment environment;
    return environment;
  }

  // Once creation has finished, whether it succeeded or failed, `use` runs at once, before with
  // returns. Until then callbacks queue, and only the first queued one starts creation. With two
  // windows opened before the runtime answers, the first push makes the size 1 and calls create,
  // the second only queues, and finish serves both. A failure is kept, so later windows get the
  // same error and no new attempt.
  void with(Use use) {
    if (env_ || failure_) {
      use(env_.get(), failure_);
      return;
    }
    waiting_.push_back(std::move(use));
    if (waiting_.size() == 1) create();
  }

 private:
  void create() {
    // finish returns void, so this reports the missing loader to every waiter and leaves create.
    if (!loader().create) return finish(nullptr, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    // The pages keep nothing between runs; the runtime still wants a folder, and one under
    // the temporary folder is never left behind in the user's own folders, nor in the way of
    // the uninstaller that removes the installation folder.
    std::wstring data;
    // The error_code overload keeps temp_directory_path from throwing; on failure data stays empty
    // and nullptr is passed instead of an empty string.
    std::error_code ec;
    if (auto temporary = std::filesystem::temp_directory_path(ec); !ec)
      data = (temporary / "Tessary-WebView2").wstring();
    // Capturing this is sound because the Environment is a process-lifetime static. The handler
    // always answers S_OK; the outcome goes through finish.
    auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                         ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT hr, ICoreWebView2Environment* env) {
          // A failed hr is passed on as it is; a success with no environment becomes E_FAIL.
          // finish therefore always gets a failure code whenever env is null, which is what with
          // needs to tell "failed" from "not done yet".
          finish(env, FAILED(hr) ? hr : (env ? S_OK : E_FAIL));
          return S_OK;
        });
    HRESULT hr =
        loader().create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done.get());
    // A call that fails outright finishes with its code at once, so the waiters are not left
    // queued with creation never started again.
    if (FAILED(hr)) finish(nullptr, hr);
  }

  // env is borrowed from the caller, so it is AddRef'd before being adopted. The queue is moved
  // out before the callbacks run: a callback that calls with again finds env_ or failure_ set and
  // is served at once rather than queued.
  void finish(ICoreWebView2Environment* env, HRESULT hr) {
    if (env) {
      env->AddRef();
      env_ = Com<ICoreWebView2Environment>::adopt(env);
    }
    failure_ = env ? S_OK : hr;
    auto waiting = std::move(waiting_);
    for (auto& use : waiting) use(env_.get(), failure_);
  }

  // Set only when creation succeeded.
  Com<ICoreWebView2Environment> env_;
  // S_OK means either success or not finished; together with a null env_ it means creation is
  // still pending.
  HRESULT failure_ = S_OK;
  // Callbacks waiting for the first creation to finish; empty again after finish.
  std::vector<Use> waiting_;
};

// Shared by one view: WebPage owns it through the only long-lived shared_ptr, the window keeps a
// raw pointer in GWLP_USERDATA, and the runtime's handlers hold weak pointers or copies of id and
// hooks. controller and web stay null until set_up_view runs, so members that use them must allow
// for that.
struct ViewState {
  HWND window = nullptr;
  std::uint64_t id = 0;
  bool panel = false;
  std::shared_ptr<ViewHooks> hooks;
  Com<ICoreWebView2Environment> env;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> web;
};

// Before the controller arrives this does nothing; set_up_view calls it once the controller
// exists, and WM_SIZE calls it after that. The bounds are the client rectangle, whose origin is
// 0,0.
void fit_view(ViewState& state) {
  if (!state.controller) return;
  RECT client{};
  GetClientRect(state.window, &client);
  state.controller->put_Bounds(client);
}

// state is null until open_page_window stores it and again once ~WebPage clears it, so messages
// sent during creation and destruction get no shell handling.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* state = reinterpret_cast<ViewState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    // DefWindowProc is not reached for WM_CLOSE, so the window is never destroyed here; without a
    // close handler the close is simply ignored.
    case WM_CLOSE:
      // The shell decides: removing the window's record destroys it.
      if (state && state->hooks->close_requested) state->hooks->close_requested(state->id);
      return 0;
    case WM_SIZE:
      if (state) fit_view(*state);
      return 0;
    // Clicking the panel does not activate it; page windows take the default activation.
    case WM_MOUSEACTIVATE:
      if (state && state->panel) return MA_NOACTIVATE;
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, w, l);
}

// Runs once per process. RegisterClassExW's result is not checked; a failed registration shows up
// later as a failed CreateWindowExW, which open_page_window logs.
void register_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW page{};
    page.cbSize = sizeof page;
    page.lpfnWndProc = window_proc;
    page.hInstance = GetModuleHandleW(nullptr);
    page.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // COLOR_WINDOW + 1 is the Win32 convention for asking the class to paint with that system
    // colour.
    page.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    page.lpszClassName = kWindowClass;
    RegisterClassExW(&page);
    // The panel class copies everything from the page class, procedure included, and changes only
    // the style and the name.
    WNDCLASSEXW panel = page;
    panel.style = CS_DROPSHADOW;  // the system's shadow around the frameless panel
    panel.lpszClassName = kPanelClass;
    RegisterClassExW(&panel);
  });
}

// Serves one request of the page host from the bundle.
HRESULT serve(ViewState& state, ICoreWebView2WebResourceRequestedEventArgs* args) {
  // Each early return answers S_OK without setting a response, so a malformed request is left to
  // the runtime and the handler still reports success.
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw_uri = nullptr;
  if (FAILED(request->get_Uri(&raw_uri)) || !raw_uri) return S_OK;
  std::wstring uri = raw_uri;
  CoTaskMemFree(raw_uri);
  // Everything after the origin, query string included, goes to serve_page: the origin followed by
  // "/a.html" gives "/a.html". A URI from another origin is served as "/".
  std::wstring path = uri.starts_with(kPageOrigin) ? uri.substr(kPageOrigin.size()) : L"/";
  PageResponse page = serve_page(utf8_from_wide(path), state.hooks->host);
  // Adopted because SHCreateMemStream returns a stream that already carries a reference for the
  // caller.
  Com<IStream> body = Com<IStream>::adopt(SHCreateMemStream(
      reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size())));
  std::wstring headers;
  // Only a Content-Type header is sent; with no content type the header string stays empty.
  if (!page.content_type.empty()) headers = L"Content-Type: " + wide_from_utf8(page.content_type);
  Com<ICoreWebView2WebResourceResponse> response;
  // The reason text is "OK" only for status 200; every other status gets "Not Found".
  if (FAILED(state.env->CreateWebResourceResponse(body.get(), page.status,
                                                  page.status == 200 ? L"OK" : L"Not Found",
                                                  headers.c_str(), response.put())))
    return S_OK;
  // The result of put_Response is what the runtime receives from this handler.
  return args->put_Response(response.get());
}

// controller is borrowed from the completion callback, so it is AddRef'd before being adopted.
// fit_view runs before the web check, so the bounds are set even if get_CoreWebView2 fails.
// Navigate comes last, so the request filter, the handler and the document scripts are all in
// place before the first page is requested.
void set_up_view(const std::shared_ptr<ViewState>& state, ICoreWebView2Controller* controller,
                 const std::wstring& url, const std::optional<std::string>& init_script) {
  controller->AddRef();
  state->controller = Com<ICoreWebView2Controller>::adopt(controller);
  controller->get_CoreWebView2(state->web.put());
  fit_view(*state);
  ICoreWebView2* web = state->web.get();
  if (!web) return;

  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }
  // The resource handler holds only a weak pointer, so the runtime's handler does not keep
  // ViewState alive after the WebPage is gone; later requests then get no response.
  std::weak_ptr<ViewState> weak = state;
  EventRegistrationToken token{};
  std::wstring filter = std::wstring(kPageOrigin) + L"/*";
  web->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  web->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
               ICoreWebView2WebResourceRequestedEventArgs*>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            auto s = weak.lock();
            return s ? serve(*s, args) : S_OK;
          })
          .get(),
      &token);

  // Each call makes a fresh completion handler that ignores the outcome, one per script
  // registered.
  auto no_result = [] {
    return callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                    LPCWSTR>(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             [](HRESULT, LPCWSTR) { return S_OK; });
  };
  // Both scripts are registered for every document the view creates. The shim gives pages
  // window.ipc.postMessage, which turns any value into a string before posting it, so
  // WebMessageReceived below always gets text.
  web->AddScriptToExecuteOnDocumentCreated(kIpcShim, no_result().get());
  if (init_script)
    web->AddScriptToExecuteOnDocumentCreated(wide_from_utf8(*init_script).c_str(),
                                             no_result().get());

  // The message, navigation and failure handlers copy id and hooks instead of holding state, so
  // they keep working, and keep hooks alive, without keeping ViewState alive.
  std::uint64_t id = state->id;
  std::shared_ptr<ViewHooks> hooks = state->hooks;
  web->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
               ICoreWebView2WebMessageReceivedEventArgs*>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [id, hooks](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR text = nullptr;
            // A message that is not a string makes TryGetWebMessageAsString fail and is dropped.
            // The text is freed only after it has been converted.
            if (SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
              // Posted to the shell's queue rather than handled here, so the shell sees it from
              // its own loop after the runtime's callback returns.
              hooks->proxy.post(shell_event::Ipc{id, utf8_from_wide(text)});
              CoTaskMemFree(text);
            }
            return S_OK;
          })
          .get(),
      &token);
  web->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
               ICoreWebView2NavigationCompletedEventArgs*>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [id, hooks](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
            // The event arguments are not read, so every completed navigation posts PageLoaded,
            // whatever its outcome.
            hooks->proxy.post(shell_event::PageLoaded{id});
            return S_OK;
          })
          .get(),
      &token);
  web->add_ProcessFailed(callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                  ICoreWebView2ProcessFailedEventArgs*>(
                             IID_ICoreWebView2ProcessFailedEventHandler,
                             [id, hooks](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) {
                               // The handler is optional; run_shell and LoneWindow install one
                               // that posts the work to the loop.
                               if (hooks->terminated) hooks->terminated(id);
                               return S_OK;
                             })
                             .get(),
                         &token);
  // Navigate runs only after every handler and script above is in place.
  web->Navigate(url.c_str());
}

// Creation takes two asynchronous steps, the shared environment and then this window's controller.
// Both capture weak pointers, so a window closed in between stops the chain. Any failure is logged
// and reported through close_requested, the same path as the user closing the window. url and
// init_script are copied into the lambdas because they must outlive this call.
void attach_view(const std::shared_ptr<ViewState>& state, std::wstring url,
                 std::optional<std::string> init_script) {
  std::weak_ptr<ViewState> weak = state;
  auto failed = [weak](HRESULT hr) {
    log("erro criando WebView2: " + hresult_text(hr));
    if (auto s = weak.lock(); s && s->hooks->close_requested) s->hooks->close_requested(s->id);
  };
  Environment::get().with(
      [weak, url, init_script, failed](ICoreWebView2Environment* env, HRESULT hr) {
        auto state = weak.lock();
        if (!state) return;
        // env is null only after a failed creation; hr is then the failure code kept by
        // Environment.
        if (!env) return failed(hr);
        // The environment remains owned by Environment; the view takes its own reference so serve
        // can create responses with it.
        env->AddRef();
        state->env = Com<ICoreWebView2Environment>::adopt(env);
        auto made = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                             ICoreWebView2Controller*>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [weak, url, init_script, failed](HRESULT result, ICoreWebView2Controller* controller) {
              auto s = weak.lock();
              // The WebPage was destroyed while the controller was being made: the new controller
              // is closed at once instead of being left running with no owner.
              if (!s) {
                if (controller) controller->Close();
                return S_OK;
              }
              // A success that brings no controller is reported as E_FAIL so the log shows a real
              // error.
              if (FAILED(result) || !controller) {
                failed(FAILED(result) ? result : E_FAIL);
                return S_OK;
              }
              set_up_view(s, controller, url, init_script);
              return S_OK;
            });
        // The controller is created inside the view's own native window; if the call fails at
        // once, the completion handler's path is replaced by failed.
        if (HRESULT started = env->CreateCoreWebView2Controller(state->window, made.get());
            FAILED(started))
          failed(started);
      });
}

// Destroying a WebPage frees its ViewState, since the runtime's handlers keep only weak pointers
// to it. run_script and reload do nothing until set_up_view has filled in web.
class WebPage : public PageView {
 public:
  explicit WebPage(std::shared_ptr<ViewState> state) : state_(std::move(state)) {}
  // The order matters: the controller is closed, then the window's pointer to state is cleared so
  // messages sent during DestroyWindow no longer reach a ViewState that is about to be freed, then
  // the window goes.
  ~WebPage() override {
    if (state_->controller) state_->controller->Close();
    SetWindowLongPtrW(state_->window, GWLP_USERDATA, 0);
    DestroyWindow(state_->window);
  }
  // Scripts sent before the view exists are dropped, and the script's result and error are
  // ignored.
  void run_script(const std::string& script) override {
    if (!state_->web) return;
    state_->web->ExecuteScript(
        wide_from_utf8(script).c_str(),
        callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; })
            .get());
  }
  // Without focus the window appears without being activated, so it does not take the keyboard
  // from the active window.
  void show(bool focus) override {
    ShowWindow(state_->window, focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (focus) bring_to_front();
  }
  void bring_to_front() override {
    HWND window = state_->window;
    // A hidden or minimised window is neither raised nor focused.
    if (!IsWindowVisible(window) || IsIconic(window)) return;
    if (GetForegroundWindow() != window) SetForegroundWindow(window);
    // The page gets the keys at once, so Enter answers the approval window.
    if (state_->controller)
      state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  // Does nothing until the view exists.
  void reload() override {
    if (state_->web) state_->web->Reload();
  }
  // Used by native_window to reach the HWND behind a PageView.
  HWND window() const { return state_->window; }

 private:
  std::shared_ptr<ViewState> state_;
};

// Outer size for an inner size in logical pixels, at the system's scale.
SIZE outer_size(int width, int height, DWORD style, DWORD ex_style) {
  // Scales the logical inner size to physical pixels at the system DPI, then grows it by the frame
  // for that style. At 144 dpi, 360 by 96 becomes MulDiv(360, 144, 96) = 540 by 144 before the
  // frame is added.
  UINT dpi = GetDpiForSystem();
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), 96), MulDiv(height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

// Uses the whole monitor rectangle, taskbar included, not the work area. On a 1920-pixel monitor
// starting at 0, an 800-pixel window gets x = (1920 - 800) / 2 = 560.
POINT centred_on_monitor(HWND window, SIZE size) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
  const RECT& m = info.rcMonitor;
  return {m.left + (m.right - m.left - size.cx) / 2, m.top + (m.bottom - m.top - size.cy) / 2};
}

}  // namespace

// Asked once; later calls return the kept answer. The runtime counts as installed only if the
// loader exposes the version function and it returns a non-empty string, which is then freed.
bool runtime_installed() {
  static const bool installed = [] {
    if (!loader().version) return false;
    LPWSTR version = nullptr;
    HRESULT hr = loader().version(nullptr, &version);
    bool found = SUCCEEDED(hr) && version && *version;
    if (version) CoTaskMemFree(version);
    return found;
  }();
  return installed;
}

// render_icon's pixels are RGBA rows top to bottom; the DIB is a top-down BGRA section, so red and
// blue swap places: the bytes 10, 20, 30, 40 become 30, 20, 10, 40. Null when the DIB section
// cannot be made.
HICON make_icon(int size, double lift) {
  std::vector<std::uint8_t> rgba = render_icon(size, lift);
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The i + 3 bound copies only whole pixels present in rgba.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];  // blue
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];  // red
    out[i + 3] = rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  // TRUE marks an icon rather than a cursor; the hotspot fields are zero.
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect makes its own copies of the bitmaps, so both are deleted here whether or
  // not the icon was made.
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

// The panel is a frameless popup with no taskbar button, never activated and always topmost; page
// windows are captioned and topmost only when look.on_top. The window is created hidden, placed,
// and for pages shown; the panel is left hidden for show. Null comes back, with a log entry, only
// when the window cannot be created.
std::unique_ptr<PageView> open_page_window(std::uint64_t id, const std::string& path,
                                           const WindowLook& look,
                                           std::shared_ptr<ViewHooks> hooks) {
  register_classes();
  DWORD style = look.panel ? WS_POPUP : (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU);
  DWORD ex_style = look.on_top ? WS_EX_TOPMOST : 0;
  if (look.panel) ex_style |= WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
  SIZE size = outer_size(look.width, look.height, style, ex_style);
  HWND window = CreateWindowExW(ex_style, look.panel ? kPanelClass : kWindowClass,
                                look.title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, size.cx,
                                size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window) {
    log((look.panel ? "erro criando o painel: " : "erro criando janela: ") +
        platform::last_error().text());
    return nullptr;
  }
  if (look.panel) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Computed from the work area's right and bottom edges and the system scale, which is 1.5 at
    // 144 dpi.
    Point at = panel_position(work.right, work.bottom, GetDpiForSystem() / 96.0);
    SetWindowPos(window, HWND_TOPMOST, at.x, at.y, size.cx, size.cy, SWP_NOACTIVATE);
  } else {
    POINT at = centred_on_monitor(window, size);
    SetWindowPos(window, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Made once per process and shared by every page window, so they are never destroyed.
    static HICON small_icon = make_icon(32, 0), big_icon = make_icon(64, 0);
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
    ShowWindow(window, SW_SHOW);
  }
  auto state = std::make_shared<ViewState>();
  state->window = window;
  state->id = id;
  state->panel = look.panel;
  state->hooks = std::move(hooks);
  // Stored only now, so the WM_SIZE that ShowWindow sends found no state; set_up_view fits the
  // view once the controller exists.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
  // The URL is the page host's origin followed by path, for instance "/win/progress.html" for the
  // panel.
  attach_view(state, std::wstring(kPageOrigin) + wide_from_utf8(path), look.init_script);
  // Returned while the view is still being made; the WebPage's methods allow for that.
  return std::make_unique<WebPage>(std::move(state));
}

// Every PageView in this shell comes from open_page_window and is a WebPage, which this cast
// relies on.
HWND native_window(const PageView& view) {
  return static_cast<const WebPage&>(view).window();
}

// GetWindowsDirectoryW returns 0 on failure and the needed size when the buffer is too small, so
// either case falls back to the bare file name. The launch result is discarded.
void start_explorer(const std::wstring& argument) {
  wchar_t folder[MAX_PATH] = {};
  UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
  std::filesystem::path explorer =
      n > 0 && n < MAX_PATH ? std::filesystem::path(folder) / L"explorer.exe" : L"explorer.exe";
  (void)platform::start_detached(explorer, {utf8_from_wide(argument)});
}

}  // namespace tessary::ui::win
