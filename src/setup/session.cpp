#include "setup/session.h"

#include <nlohmann/json.hpp>

namespace tessary::setup {

std::string finished_script(const Result<void>& result) {
  if (result) return "finished(true, '')";
  nlohmann::json text = result.error().text();
  return "finished(false, " + text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ")";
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
    screen_.post([this, script = finished_script(result)] { screen_.run_script(script); });
  });
}

void SetupSession::close() {
  if (operations_.on_close) operations_.on_close();
  screen_.end_loop();
}

}  // namespace tessary::setup
