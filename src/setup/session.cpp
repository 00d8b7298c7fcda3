/*
 * Runs the setup page's operations without knowing the toolkit. Messages from the page come in
 * through message on the loop's thread. An install or uninstall runs on a worker thread, and its
 * result comes back as a script that post hands to the loop. The busy flag is set when an
 * operation starts and is cleared only when the page posts "done"; while it is set, the page can
 * neither start another operation nor close the window. The destructor joins the worker, because
 * the worker's lambda holds this.
 */
#include "setup/session.h"

#include <nlohmann/json.hpp>

#include "netinfo/netinfo.h"
#include "setup/setup.h"
#include "ui/pages.h"

namespace tessary::setup {

std::string finished_script(const Result<void>& result) {
  if (result) return "finished(true, '')";
  nlohmann::json text = result.error().text();
  // Dumping with the replace handler puts replacement characters in place of invalid UTF-8 in the
  // message instead of throwing, and gives a quoted, escaped literal. For example, the error text
  // x becomes finished(false, "x").
  return "finished(false, " + text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ")";
}

std::string folder_for_page(const std::filesystem::path& folder,
                            const std::optional<std::filesystem::path>& home) {
  if (home && !home->empty() && home->is_absolute()) {
    auto base = home->lexically_normal();
    if (!base.has_filename()) base = base.parent_path();  // "/home/ana/"
    auto relative = folder.lexically_normal().lexically_relative(base);
    // lexically_relative is empty when the roots differ, "." when the folder is home itself and
    // starts with ".." outside home, so all three keep the full path. With home "/home/ana/",
    // trimmed to "/home/ana", the folder "/home/ana/Downloads/Tessary/input" becomes
    // "~/Downloads/Tessary/input".
    if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".")
      return (std::filesystem::path("~") / relative).string();
  }
  return folder.string();
}

std::string setup_page_path(std::string_view mode, std::string_view old_version,
                            const std::optional<std::string>& received_folder) {
  std::string path = "/win/setup.html?mode=" + std::string(mode) + "&v=" + std::string(kVersion) +
                     "&old=" + ui::percent_encode(old_version);
  if (received_folder) path += "&folder=" + ui::percent_encode(*received_folder);
  return path;
}

SetupSession::SetupSession(SetupScreen& screen, SetupOperations operations)
    : screen_(screen), operations_(std::move(operations)) {}

SetupSession::~SetupSession() {
  if (worker_.joinable()) worker_.join();
}

void SetupSession::message(std::string_view text) {
  if (text == "install") {
    if (!busy_) start(operations_.install);
  } else if (text == "uninstall:all") {
    if (!busy_) start([this] { return operations_.uninstall(true); });
  } else if (text == "uninstall:keep") {
    if (!busy_) start([this] { return operations_.uninstall(false); });
  } else if (text == "done") {
    busy_ = false;
  } else if (text == "close") {
    if (!busy_) close();
  } else if (text == "open-files") {
    if (auto folder = operations_.received_folder()) screen_.open_folder(*folder);
  }
}

void SetupSession::close_requested() {
  if (!busy_) close();
}

void SetupSession::start(std::function<Result<void>()> operation) {
  busy_ = true;
  // The previous operation has reported already (busy was cleared by its "done").
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, operation = std::move(operation)] {
    auto result = operation();
    // The script is built on the worker thread, but post makes run_script happen on the loop's
    // thread.
    screen_.post([this, script = finished_script(result)] { screen_.run_script(script); });
  });
}

void SetupSession::close() {
  if (operations_.on_close) operations_.on_close();
  screen_.end_loop();
}

}  // namespace tessary::setup
