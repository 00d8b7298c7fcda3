// What the setup code reaches beyond itself, as plain stand-ins: the log lines are kept for
// the tests to read, and no other copy of the program is ever running.
#include <mutex>
#include <string>
#include <vector>

#include "instance/instance.h"
#include "log/log.h"
#include "platform/platform.h"
#include "windows_test_support.h"

namespace tessary {

namespace {
std::mutex lines_lock;
std::vector<std::string> lines;
}  // namespace

void log_init(const std::filesystem::path&) {}

void log(std::string_view message) {
  std::lock_guard lock(lines_lock);
  lines.emplace_back(message);
}

std::vector<std::string> logged_lines() {
  std::lock_guard lock(lines_lock);
  return lines;
}

bool another_instance_running() {
  return false;
}

bool forward_to_running_instance(const std::vector<std::string>&) {
  return false;
}

namespace platform {
// The machine's name, for the configuration's default. The test links with multiple
// definitions allowed, so this one stands whether or not the platform layer has its own.
std::optional<std::string> system_host_name() {
  return "TESTPC";
}
}  // namespace platform

}  // namespace tessary
