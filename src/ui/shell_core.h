// The desktop shell's logic: the window table, the event dispatch, the host bridge, the
// progress panel and the busy animation. It drives the screen through the Toolkit and
// PageView interfaces, which the GTK layer implements and tests replace with recordings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/events.h"
#include "ui/host.h"
#include "ui/pages.h"

namespace tessary::ui {

inline constexpr std::string_view kTooltipPrefix = "Tessary 0.1.10 \u00b7 ";

// One native window with its web view. Destroying it closes the window.
class PageView {
 public:
  virtual ~PageView() = default;
  // Runs script in the page now; its result and errors are ignored.
  virtual void run_script(const std::string& script) = 0;
  // Makes the window visible; with `focus`, also brings it to the front.
  virtual void show(bool focus) = 0;
  // Raises and activates the window when it is visible and not minimized.
  virtual void bring_to_front() = 0;
  // Loads the page again (after its web process died); PageLoaded follows.
  virtual void reload() = 0;
};

// The screen: windows, the tray, the file manager and the process end.
class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // A page window whose web view posts Ipc and PageLoaded with `id`; nothing on failure
  // (already logged).
  virtual std::unique_ptr<PageView> open_window(std::uint64_t id, const WindowSpec& spec) = 0;
  // The progress panel: frameless, on top, hidden, unfocused, bottom right.
  virtual std::unique_ptr<PageView> open_panel(std::uint64_t id) = 0;
  virtual bool has_tray() const = 0;
  // How many busy frames exist; show_frame(-1) shows the resting icon.
  virtual int busy_frames() const = 0;
  virtual void show_frame(int frame) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // The autostart check item's state (after the menu flipped it).
  virtual bool autostart_checked() const = 0;
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  // Ends the process with the code (a recording toolkit just notes it).
  virtual void exit_program(int code) = 0;
};

struct MenuItem {
  std::string id;     // empty for a separator
  std::string label;  // dictionary text
  bool check = false;
  bool checked = false;
};
// The tray menu, top to bottom.
std::vector<MenuItem> tray_menu(const ShellHost& host, bool autostart);

struct PageWindow {
  PageKind kind = PageKind::Pair;
  std::optional<Reply<Decision>> decision;
  std::optional<Reply<std::vector<std::string>>> choice;
  std::unique_ptr<PageView> view;
  std::optional<std::string> pending_script;
  bool loaded = false;
  int reloads = 0;  // after a dead page process
};

class ShellCore {
 public:
  using Clock = std::chrono::steady_clock;

  ShellCore(ShellHost host, Toolkit& toolkit, Clock::time_point start);
  ~ShellCore();
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  // Handles one event. Returns when the loop should wake even if nothing arrives (a due
  // animation frame), or nothing to sleep until the next event.
  std::optional<Clock::time_point> handle(ShellEvent event, Clock::time_point now);
  // A wake without an event (an animation frame came due, or a window event).
  std::optional<Clock::time_point> tick(Clock::time_point now);
  // The user closed a window (close button, Alt+F4).
  void close_requested(std::uint64_t id);
  // The process rendering the window's page died: its window is blank until something acts.
  void page_terminated(std::uint64_t id);

  void open_pair_window();
  void open_devices_window();

  // The window table, for the toolkit layer and tests.
  const PageWindow* window(std::uint64_t id) const;
  std::optional<std::uint64_t> first_of(PageKind kind) const;
  std::size_t window_count() const { return windows_.size(); }
  std::uint64_t last_id() const { return next_id_ - 1; }

 private:
  void animate(const ShellEvent* event, Clock::time_point now);
  std::optional<Clock::time_point> next_wake() const;
  void dispatch(ShellEvent& event);
  void on_menu(const std::string& id);
  void on_command(const std::string& text);
  void on_ipc(std::uint64_t id, const std::string& message);
  void on_loaded(std::uint64_t id);
  void open_accept_window(shell_event::Approve& request);
  void open_choose_window(shell_event::Choose& request);
  void set_pc_name(std::string_view text);
  void set_autostart(bool on);
  void send_device_list(std::uint64_t id);
  void to_panel(const std::string& script);
  void run_script(PageWindow& window, const std::string& script);
  void close_window(std::uint64_t id);
  PageWindow* find(std::uint64_t id);
  void quit(const char* line);

  ShellHost host_;
  Toolkit& toolkit_;
  std::map<std::uint64_t, PageWindow> windows_;
  std::uint64_t next_id_ = 1;
  // Busy animation.
  int frame_ = 0;
  Clock::time_point next_frame_;
  std::optional<Clock::time_point> busy_until_;
};

}  // namespace tessary::ui
