#include "log/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/platform.h"

namespace tessary {

namespace {

constexpr std::uintmax_t kTruncateAbove = 1'000'000;

struct Sink {
  std::mutex lock;
  int fd = -1;
};

Sink& sink() {
  static Sink s;
  return s;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void log_init(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  bool truncate = !ec && size > kTruncateAbove;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  auto& s = sink();
  std::lock_guard guard(s.lock);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
}

void log(std::string_view message) {
  auto t = platform::local_time(std::chrono::system_clock::now());
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}  {}\n", t.year, t.month,
                                 t.day, t.hour, t.minute, t.second, message);
  auto& s = sink();
  {
    std::lock_guard guard(s.lock);
    if (s.fd >= 0) write_all(s.fd, line);
  }
  write_all(STDERR_FILENO, line);
}

}  // namespace tessary
