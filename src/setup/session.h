// The setup window's behaviour without a toolkit: the page's messages, the busy flag, the
// operation on a thread of its own and its report to the page.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace tessary::setup {

// What the session drives: the window's page and its loop.
class SetupScreen {
 public:
  virtual ~SetupScreen() = default;
  virtual void run_script(const std::string& script) = 0;
  // Runs the task on the loop's thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual void end_loop() = 0;
  virtual void open_folder(const std::filesystem::path& folder) = 0;
};

struct SetupOperations {
  std::function<Result<void>()> install;
  std::function<Result<void>(bool wipe)> uninstall;
  std::function<void()> on_close;  // removes the installation folder after an uninstall
  std::function<std::optional<std::filesystem::path>()> received_folder;
};

// The script that reports an operation's end to the page.
std::string finished_script(const Result<void>& result);

// A folder as the page names it: under the home folder written from "~".
std::string folder_for_page(const std::filesystem::path& folder,
                            const std::optional<std::filesystem::path>& home);

// The setup page's path and query: the mode, this version, the installed version (update)
// and the folder received files stay in (uninstall), when it is known.
std::string setup_page_path(std::string_view mode, std::string_view old_version,
                            const std::optional<std::string>& received_folder);

class SetupSession {
 public:
  SetupSession(SetupScreen& screen, SetupOperations operations);
  ~SetupSession();
  SetupSession(const SetupSession&) = delete;
  SetupSession& operator=(const SetupSession&) = delete;

  // A message the page posted, on the loop's thread.
  void message(std::string_view text);
  // The window's close button.
  void close_requested();
  bool busy() const { return busy_; }

 private:
  void start(std::function<Result<void>()> operation);
  void close();

  SetupScreen& screen_;
  SetupOperations operations_;
  bool busy_ = false;
  std::thread worker_;
};

}  // namespace tessary::setup
