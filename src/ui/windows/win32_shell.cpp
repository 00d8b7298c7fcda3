// The desktop shell on Win32: the message loop with a message-only window that the shell's
// proxy wakes from any thread, the notification-area icon and its menu, and the toolkit the
// shared shell core drives.
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "i18n/i18n.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/windows/text_windows.h"
#include "shell/headless.h"
#include "ui/icon.h"
#include "ui/lone_window.h"
#include "ui/shell.h"
#include "ui/shell_core.h"
#include "ui/windows/parts.h"

namespace tessary::ui {

namespace {

using Clock = ShellCore::Clock;
using platform::wide_from_utf8;

// Posted by Waker::wake; one WM_APP code apart from the notification icon's callback message.
constexpr UINT kWake = WM_APP + 1;  // the queue has events, or a task waits
constexpr UINT kTrayCallback = WM_APP + 2;
// The one timer on the loop window; schedule keeps at most one pending.
constexpr UINT_PTR kFrameTimer = 1;
// Together with the tray window's handle, this identifies the icon in every Shell_NotifyIcon call.
constexpr UINT kTrayId = 1;
// Class names registered by make_window, one per kind of hidden window.
constexpr wchar_t kLoopClass[] = L"Tessary.Laco";
constexpr wchar_t kTrayClass[] = L"Tessary.Bandeja";

// Where Microsoft offers the runtime's installer.
constexpr wchar_t kRuntimeDownload[] = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// A window class whose procedure forwards to a std::function kept in the window.
using Procedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// WM_NCCREATE carries the Procedure pointer given to CreateWindowExW; it is kept in GWLP_USERDATA
// for later messages. Messages before it, or with an empty function, go to DefWindowProcW. The
// Procedure must outlive the window, which Waker and Tray ensure by destroying the window in their
// destructors while it still exists.
LRESULT CALLBACK forwarding_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* procedure = reinterpret_cast<Procedure*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (procedure && *procedure) return (*procedure)(window, message, w, l);
  return DefWindowProcW(window, message, w, l);
}

// A window with no style and zero size; with HWND_MESSAGE as parent it becomes message-only. The
// class is registered on each call, and the first registration stays in force.
HWND make_window(const wchar_t* class_name, HWND parent, Procedure* procedure) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = forwarding_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  return CreateWindowExW(0, class_name, L"Tessary", 0, 0, 0, 0, 0, parent, nullptr,
                         GetModuleHandleW(nullptr), procedure);
}

// The message-only window that wakes the loop: EventQueue's wake and posted tasks land here.
class Waker {
 public:
  // The procedure captures this, so a Waker cannot be copied and procedure_ is set before the
  // window is created.
  explicit Waker(std::function<void()> on_wake) : on_wake_(std::move(on_wake)) {
    procedure_ = [this](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
      // Each kWake drains every queued task, then runs on_wake_.
      if (message == kWake) {
        drain();
        return 0;
      }
      // The timer is one-shot: it is killed before the handler runs, and the handler may schedule
      // the next one.
      if (message == WM_TIMER && w == kFrameTimer && on_timer_) {
        KillTimer(window, kFrameTimer);
        on_timer_();
        return 0;
      }
      return DefWindowProcW(window, message, w, l);
    };
    window_ = make_window(kLoopClass, HWND_MESSAGE, &procedure_);
  }
  ~Waker() {
    if (window_) DestroyWindow(window_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Any thread.
  void wake() const { PostMessageW(window_, kWake, 0, 0); }
  // The lock covers only the push; one kWake is posted per task. Since drain takes the whole
  // queue, later kWakes find it empty and only run on_wake_.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(tasks_lock_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }
  void set_timer_handler(std::function<void()> on_timer) { on_timer_ = std::move(on_timer); }
  // Wakes the loop at `when`, or never.
  void schedule(std::optional<Clock::time_point> when) {
    // Killing first leaves at most one timer pending, and nullopt leaves none.
    KillTimer(window_, kFrameTimer);
    if (!when) return;
    // Rounding up means the timer never fires early; a time already past, say 5 ms ago, gives a
    // negative delay that is raised to USER_TIMER_MINIMUM.
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(*when - Clock::now()).count();
    SetTimer(window_, kFrameTimer,
             static_cast<UINT>(std::max<long long>(delay, USER_TIMER_MINIMUM)), nullptr);
  }

 private:
  // The queue is swapped out under the lock and run outside it, so a task can post more; those
  // wait for the kWake their post sends.
  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_lock_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    if (on_wake_) on_wake_();
  }

  std::function<void()> on_wake_;
  std::function<void()> on_timer_;
  Procedure procedure_;
  HWND window_ = nullptr;
  std::mutex tasks_lock_;
  std::deque<std::function<void()>> tasks_;
};

// The icon in the notification area, its busy frames and its menu.
class Tray {
 public:
  // Failures do not throw: error_ records them and the caller discards the tray. Menu command ids
  // are an item's index plus one, so 0 can stand for no choice. If several items are check items,
  // the last one becomes the autostart command.
  Tray(ShellProxy proxy, const std::vector<MenuItem>& items, const std::string& tooltip)
      : proxy_(std::move(proxy)), items_(items) {
    // Explorer broadcasts this registered message when the taskbar is recreated; 0 if registration
    // failed, which handle tests.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    procedure_ = [this](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
      return handle(window, message, w, l);
    };
    // A hidden top-level window: Explorer's TaskbarCreated broadcast does not reach
    // message-only windows.
    window_ = make_window(kTrayClass, nullptr, &procedure_);
    rest_ = win::make_icon(32, 0);
    // A frame that cannot be made is skipped, so frames() counts only the icons that exist;
    // missing frames are not an error.
    for (double lift : kBusyLifts)
      if (HICON frame = win::make_icon(32, lift)) frames_.push_back(frame);
    menu_ = CreatePopupMenu();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const auto& item = items_[i];
      if (item.id.empty()) {
        AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      } else {
        // Only check items can start checked; other items never show a check mark.
        UINT flags = MF_STRING | (item.check && item.checked ? MF_CHECKED : MF_UNCHECKED);
        AppendMenuW(menu_, flags, i + 1, wide_from_utf8(item.label).c_str());
        if (item.check) autostart_command_ = static_cast<UINT>(i + 1);
      }
    }
    tooltip_ = wide_from_utf8(tooltip);
    // Without a window, a resting icon or a menu the icon is never added, and the error text comes
    // from the last system error.
    if (!window_ || !rest_ || !menu_) {
      error_ = platform::last_error().text();
      return;
    }
    // add fails without a system error to read, so a fixed text is recorded.
    if (!add()) error_ = "Shell_NotifyIcon falhou";
  }
  ~Tray() {
    // The icon is removed while window_ still exists, since the window's handle identifies it.
    remove();
    for (HICON frame : frames_) DestroyIcon(frame);
    if (rest_) DestroyIcon(rest_);
    if (menu_) DestroyMenu(menu_);
    if (window_) DestroyWindow(window_);
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  int frames() const { return static_cast<int>(frames_.size()); }
  void show_frame(int frame) {
    // Any index outside the frames, -1 for instance, shows the resting icon. current_ is
    // remembered so that adding the icon again after an Explorer restart shows the same frame.
    current_ = frame < 0 || frame >= frames() ? rest_ : frames_[frame];
    NOTIFYICONDATAW data = base(NIF_ICON);
    data.hIcon = current_;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  void set_tooltip(const std::string& text) {
    // Kept so that adding the icon again restores the latest tooltip.
    tooltip_ = wide_from_utf8(text);
    NOTIFYICONDATAW data = base(NIF_TIP | NIF_SHOWTIP);
    copy_tip(data);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  // Read from the menu's check mark, which open_menu flips; false when no menu item is a check
  // item.
  bool autostart_checked() const {
    return autostart_command_ &&
           (GetMenuState(menu_, autostart_command_, MF_BYCOMMAND) & MF_CHECKED) != 0;
  }
  // added_ makes repeated calls harmless, as in exit_program followed by the destructor.
  void remove() {
    if (!added_) return;
    NOTIFYICONDATAW data = base(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    added_ = false;
  }

 private:
  NOTIFYICONDATAW base(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kTrayId;
    data.uFlags = flags;
    return data;
  }
  // _TRUNCATE cuts a tooltip longer than szTip instead of failing.
  void copy_tip(NOTIFYICONDATAW& data) const { wcsncpy_s(data.szTip, tooltip_.c_str(), _TRUNCATE); }
  // After NIM_ADD, version 4 is requested; in that mode the callback's lParam low word carries the
  // event and wParam the coordinates, which handle relies on. The NIM_SETVERSION result is
  // ignored.
  bool add() {
    NOTIFYICONDATAW data = base(NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP);
    data.uCallbackMessage = kTrayCallback;
    data.hIcon = current_ ? current_ : rest_;
    copy_tip(data);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    added_ = true;
    return true;
  }
  void open_menu(HWND window, POINT at) {
    // The menu closes when the user clicks elsewhere only if its owner is in front.
    SetForegroundWindow(window);
    // TPM_RETURNCMD returns the chosen id instead of sending WM_COMMAND, and TPM_NONOTIFY
    // suppresses the menu's notifications.
    UINT command = static_cast<UINT>(
        TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                         at.x, at.y, window, nullptr));
    // The empty message posted after the menu closes is the usual companion of SetForegroundWindow
    // for notification-area menus.
    PostMessageW(window, WM_NULL, 0, 0);
    // 0 means the menu was dismissed; larger values outside the items are ignored too.
    if (command == 0 || command > items_.size()) return;
    // The mark flips before the event is posted, so autostart_checked already gives the new state
    // when the shell handles the Menu event: checked becomes unchecked.
    if (command == autostart_command_)
      CheckMenuItem(menu_, command,
                    MF_BYCOMMAND | (autostart_checked() ? MF_UNCHECKED : MF_CHECKED));
    proxy_.post(shell_event::Menu{items_[command - 1].id});
  }
  LRESULT handle(HWND window, UINT message, WPARAM w, LPARAM l) {
    // Comparing with a taskbar_created_ of 0 would catch unrelated messages, hence the second
    // test.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      // Explorer restarted: the icon it showed is gone.
      added_ = false;
      add();
      return 0;
    }
    if (message == kTrayCallback) {
      UINT event = LOWORD(l);
      // WM_CONTEXTMENU brings its anchor in wParam; for WM_RBUTTONUP the cursor position is used
      // instead. The casts through short keep negative coordinates on monitors left of or above
      // the primary one. Other events, left clicks included, do nothing.
      if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) {
        POINT at{static_cast<short>(LOWORD(w)), static_cast<short>(HIWORD(w))};
        if (event == WM_RBUTTONUP) GetCursorPos(&at);
        open_menu(window, at);
      }
      return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

  ShellProxy proxy_;
  std::vector<MenuItem> items_;
  Procedure procedure_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON rest_ = nullptr, current_ = nullptr;
  std::vector<HICON> frames_;
  std::wstring tooltip_;
  UINT autostart_command_ = 0;
  UINT taskbar_created_ = 0;
  bool added_ = false;
  std::optional<std::string> error_;
};

// hooks_ is one object shared with every page window, so close and terminate handlers set after
// construction reach windows already open.
class Win32Toolkit : public Toolkit {
 public:
  Win32Toolkit(ShellProxy proxy, ShellHost host)
      : hooks_(std::make_shared<win::ViewHooks>(
            win::ViewHooks{std::move(proxy), nullptr, nullptr, std::move(host)})) {}

  void set_close_handler(std::function<void(std::uint64_t)> handler) {
    hooks_->close_requested = std::move(handler);
  }
  void set_terminated_handler(std::function<void(std::uint64_t)> handler) {
    hooks_->terminated = std::move(handler);
  }
  void set_exit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  // A tray that failed is destroyed here, which undoes what it did create, and has_tray stays
  // false.
  void build_tray(const std::vector<MenuItem>& menu, const std::string& tooltip) {
    auto tray = std::make_unique<Tray>(hooks_->proxy, menu, tooltip);
    if (tray->error()) {
      log("erro criando o ícone da bandeja: " + *tray->error());
      return;
    }
    tray_ = std::move(tray);
  }
  const std::shared_ptr<win::ViewHooks>& hooks() const { return hooks_; }

  // The title is always the program name; LoneWindow sets its own title on the window afterwards.
  std::unique_ptr<PageView> open_window(std::uint64_t id, const WindowSpec& spec) override {
    return win::open_page_window(id, spec.path,
                                 {.title = L"Tessary",
                                  .width = spec.width,
                                  .height = spec.height,
                                  .on_top = spec.on_top,
                                  .panel = false,
                                  .init_script = spec.init_script},
                                 hooks_);
  }
  // The progress panel has a fixed logical size of 360 by 96 and stays on top.
  std::unique_ptr<PageView> open_panel(std::uint64_t id) override {
    return win::open_page_window(id, "/win/progress.html",
                                 {.title = L"Tessary",
                                  .width = 360,
                                  .height = 96,
                                  .on_top = true,
                                  .panel = true,
                                  .init_script = std::nullopt},
                                 hooks_);
  }
  bool has_tray() const override { return tray_ != nullptr; }
  // Without a tray there are no busy frames to show.
  int busy_frames() const override { return tray_ ? tray_->frames() : 0; }
  void show_frame(int frame) override {
    if (tray_) tray_->show_frame(frame);
  }
  void set_tooltip(const std::string& text) override {
    if (tray_) tray_->set_tooltip(text);
  }
  bool autostart_checked() const override { return tray_ && tray_->autostart_checked(); }
  void open_folder(const std::filesystem::path& folder) override {
    win::start_explorer(folder.wstring());
  }
  // The icon is removed by hand because exit_ defaults to ExitProcess, which does not run
  // destructors.
  void exit_program(int code) override {
    // No ghost icon left in the notification area.
    if (tray_) tray_->remove();
    exit_(code);
  }

 private:
  std::shared_ptr<win::ViewHooks> hooks_;
  std::unique_ptr<Tray> tray_;
  // Used unless set_exit supplies another way to end.
  std::function<void(int)> exit_ = [](int code) { ExitProcess(static_cast<UINT>(code)); };
};

// The thread's COM apartment, which WebView2 wants single-threaded.
struct Apartment {
  // WebView2 needs a single-threaded apartment. If CoInitializeEx fails, for example because the
  // thread already has another mode, ok is false and no CoUninitialize is called; S_FALSE counts
  // as success and is balanced.
  Apartment() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~Apartment() {
    if (ok) CoUninitialize();
  }
  bool ok;
};

// GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop.
void pump_until_quit() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

// Returns true when the start must stop. With the runtime installed it returns false without
// asking.
bool refuse_start_without_page_runtime() {
  if (win::runtime_installed()) return false;
  int answer = MessageBoxW(nullptr, wide_from_utf8(ui_text("webview2.missing")).c_str(), L"Tessary",
                           MB_ICONWARNING | MB_YESNO | MB_SETFOREGROUND);
  // No desktop could show the box (a service's session, Wine without a display; the call then
  // fails with 0 or -1): nobody is there to tell, so the start goes on without windows.
  if (answer != IDYES && answer != IDNO) return false;
  // Yes opens the runtime's download page through explorer.
  if (answer == IDYES) win::start_explorer(kRuntimeDownload);
  return true;
}

// Windows can be shown exactly when the runtime is installed.
bool open_display() {
  return win::runtime_installed();
}

// The apartment is entered before any WebView2 call. waker is declared before it is assigned
// because its own callback calls it; that callback runs only on a kWake, after make_unique has
// returned. Close and terminate handlers post to the Waker, so the core acts after the window's
// message returns. The first wake drains events queued before set_wake. std::_Exit ends the
// process with code 0 without running destructors or exit handlers.
void run_shell(EventQueue& events, ShellHost host) {
  Apartment apartment;
  Win32Toolkit toolkit(events.proxy(), host);
  Config config = host.config();
  toolkit.build_tray(tray_menu(host, config.autostart),
                     std::string(kTooltipPrefix) + config.pc_name);
  ShellCore core(std::move(host), toolkit, Clock::now());
  std::unique_ptr<Waker> waker;
  waker = std::make_unique<Waker>([&] {
    // Each handled event returns the next time the core wants a tick; every schedule call replaces
    // the last, so the final event's answer holds.
    while (auto event = events.try_take())
      waker->schedule(core.handle(std::move(*event), Clock::now()));
  });
  waker->set_timer_handler([&] { waker->schedule(core.tick(Clock::now())); });
  // Window callbacks arrive inside the window's own messages; the shell acts after them.
  Waker* w = waker.get();
  toolkit.set_close_handler(
      [w, &core](std::uint64_t id) { w->post([&core, id] { core.close_requested(id); }); });
  toolkit.set_terminated_handler(
      [w, &core](std::uint64_t id) { w->post([&core, id] { core.page_terminated(id); }); });
  events.set_wake([w] { w->wake(); });
  w->wake();
  pump_until_quit();
  std::_Exit(0);
}

// --- The installer's window -------------------------------------------------------------

struct LoneWindow::Impl {
  // Members initialise in declaration order: the apartment before the toolkit opens any window,
  // and events before the toolkit, whose initialiser calls events.proxy(). No ShellCore exists
  // here; handle answers the two events a single window needs.
  Impl(Spec spec, ShellHost pages, LoneWindow::Handlers h)
      : toolkit(events.proxy(), std::move(pages)), handlers(std::move(h)) {
    waker = std::make_unique<Waker>([this] {
      while (auto event = events.try_take()) handle(*event);
    });
    Waker* w = waker.get();
    // There is only one window, so the id is ignored.
    toolkit.set_close_handler([this, w](std::uint64_t) {
      w->post([this] {
        if (handlers.close_requested) handlers.close_requested();
      });
    });
    toolkit.set_terminated_handler([this, w](std::uint64_t) {
      w->post([this] {
        // After a crash the page reloads; loaded goes false so scripts wait in pending until the
        // next PageLoaded.
        if (!view) return;
        log("janela recarregada: o processo da página terminou");
        loaded = false;
        view->reload();
      });
    });
    events.set_wake([w] { w->wake(); });
    // Id 1, the only window.
    view = toolkit.open_window(1, WindowSpec{.kind = PageKind::Pair,
                                             .path = spec.path,
                                             .width = spec.width,
                                             .height = spec.height,
                                             .on_top = false,
                                             .init_script = spec.init_script});
    // open_page_window has already shown the window, so it is hidden at once and shown again by
    // handle after PageLoaded.
    if (view) {
      HWND window = win::native_window(*view);
      SetWindowTextW(window, wide_from_utf8(spec.title).c_str());
      // Shown once its page has loaded, so the installer never flashes an empty window.
      ShowWindow(window, SW_HIDE);
    }
  }
  // The wake is cleared first so no thread posts to a Waker about to be destroyed; the view is
  // then destroyed before the waker and the toolkit.
  ~Impl() {
    events.set_wake(nullptr);
    view.reset();
  }

  // On PageLoaded the waiting script runs before the window is shown and focused. Only one script
  // waits: two run_script calls before loading leave only the second.
  void handle(ShellEvent& event) {
    if (auto* ipc = std::get_if<shell_event::Ipc>(&event)) {
      if (handlers.message) handlers.message(ipc->message);
    } else if (std::holds_alternative<shell_event::PageLoaded>(event) && view) {
      loaded = true;
      if (pending) {
        view->run_script(*pending);
        pending.reset();
      }
      view->show(true);
    }
  }

  Apartment apartment;
  EventQueue events;
  Win32Toolkit toolkit;
  LoneWindow::Handlers handlers;
  std::unique_ptr<Waker> waker;
  std::unique_ptr<PageView> view;
  std::optional<std::string> pending;
  // True between a PageLoaded and the next crash reload.
  bool loaded = false;
  // Set by quit; makes run return at once and ends run_until.
  bool quitting = false;
  // True only while run pumps messages, so quit posts WM_QUIT only when a loop will read it.
  bool in_loop = false;
};

LoneWindow::LoneWindow(Spec spec, ShellHost pages, Handlers handlers)
    : impl_(std::make_unique<Impl>(std::move(spec), std::move(pages), std::move(handlers))) {}

LoneWindow::~LoneWindow() = default;

// Before the page loads the script is kept as pending, replacing any earlier one; without a view
// it is dropped.
void LoneWindow::run_script(const std::string& script) {
  if (!impl_->view) return;
  if (impl_->loaded)
    impl_->view->run_script(script);
  else
    impl_->pending = script;
}

// Safe from any thread: Waker::post locks its queue and wakes the loop.
void LoneWindow::post(std::function<void()> task) {
  impl_->waker->post(std::move(task));
}

void LoneWindow::open_folder(const std::filesystem::path& folder) {
  impl_->toolkit.open_folder(folder);
}

// Called before run, this only sets the flag, and run then returns at once.
void LoneWindow::quit() {
  impl_->quitting = true;
  if (impl_->in_loop) PostQuitMessage(0);
}

// Without a window there is nothing to wait for, so it returns immediately.
void LoneWindow::run() {
  if (!impl_->view || impl_->quitting) return;
  impl_->in_loop = true;
  pump_until_quit();
  impl_->in_loop = false;
}

// Polls every 5 ms instead of blocking so done and the timeout are checked. A timeout of 0 skips
// the loop and only asks done once. quit stops it through quitting, since in_loop is false here.
bool LoneWindow::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  MSG message;
  while (!done() && !impl_->quitting && Clock::now() < end) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) break;
    Sleep(5);
  }
  return done();
}

bool LoneWindow::loaded() const {
  return impl_->loaded;
}

bool LoneWindow::visible() const {
  // False while the page is loading, since the window is hidden until PageLoaded.
  return impl_->view && IsWindowVisible(win::native_window(*impl_->view));
}

bool LoneWindow::quitting() const {
  return impl_->quitting;
}

}  // namespace tessary::ui
