// One page window with a loop of its own and nothing else (no tray, no window table): the
// installer's window. Built on the same web view and page host as the shell's windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/host.h"

namespace tessary::ui {

class LoneWindow {
 public:
  struct Spec {
    std::string title;
    std::string path;  // page path and query on the page host
    int width = 0, height = 0;
    std::optional<std::string> init_script;  // run before the page's own scripts
  };
  struct Handlers {
    std::function<void(const std::string& message)> message;  // what the page posts
    std::function<void()> close_requested;                    // the window's close button
  };

  // Needs an open display (open_display()). `pages` serves the page host: lookup_asset and
  // inject_i18n are used.
  LoneWindow(Spec spec, ShellHost pages, Handlers handlers);
  ~LoneWindow();
  LoneWindow(const LoneWindow&) = delete;
  LoneWindow& operator=(const LoneWindow&) = delete;

  // Runs script in the page; before the page has loaded, the last one waits for it.
  void run_script(const std::string& script);
  // Runs the task on the loop's thread; callable from any thread.
  void post(std::function<void()> task);
  void open_folder(const std::filesystem::path& folder);
  // Ends run().
  void quit();
  // Runs the loop until quit().
  void run();
  // Runs the loop until `done` holds, quit() was called or the time is up; returns `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  bool loaded() const;
  bool visible() const;
  bool quitting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::ui
