// The desktop shell on the GTK main loop: tray icon, page windows and the host bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/headless.h"
#include "ui/host.h"
#include "ui/pages.h"

namespace tessary::ui {

// The start-up check for the page windows' runtime, made before anything else. True when the
// runtime is missing and the user has been told so: the start then ends. Where no display can
// show that message, the start goes on and the program runs without windows.
bool refuse_start_without_page_runtime();

// Opens the display for the shell (once, on the main thread). False when there is none:
// the program then runs the display-less loop instead.
bool open_display();

// Builds the tray and the busy frames and runs the GTK loop on this thread, handling the
// queue's events. Never returns; the process ends from the "quit" paths with code 0.
[[noreturn]] void run_shell(EventQueue& events, ShellHost host);

// The shell with its loop driven step by step, for tests under a virtual display.
class GtkShell {
 public:
  struct Window {
    std::uint64_t id = 0;
    PageKind kind = PageKind::Pair;
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = false, active = false, accepts_focus = true, decorated = true, in_taskbar = true,
         on_top = false, loaded = false;
    unsigned long xid = 0;  // the X11 window, for tools that grab it from the display
  };

  // `exit` ends the process in the program; tests record the code instead.
  GtkShell(EventQueue& events, ShellHost host, std::function<void(int)> exit);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  [[noreturn]] void run();
  // Runs the loop until `done` holds or the time is up; returns `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  std::vector<Window> windows() const;
  // Right and bottom edges of the primary monitor's work area.
  std::pair<int, int> work_area() const;
  // What the window manager's close button does.
  void request_close(std::uint64_t id);
  // Runs script in a window's page, as a user's click would act on it.
  void run_script(std::uint64_t id, const std::string& script);
  // Writes the window's page as a PNG file.
  bool save_snapshot(std::uint64_t id, const std::filesystem::path& file);
  // Runs script in a window's page and returns its value as text; nothing when the page
  // cannot answer (no window, a script error, a dead page) within the time.
  std::optional<std::string> evaluate(std::uint64_t id, const std::string& script,
                                      std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::ui
