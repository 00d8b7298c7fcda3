#include "log/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tessary {

namespace {

constexpr std::uintmax_t kTruncateAbove = 1'000'000;

struct Sink {
  std::mutex lock;
  std::optional<platform::OutputFile> file;
};

Sink& sink() {
  static Sink s;
  return s;
}

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when the byte there does
// not start one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t extra = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
  if (extra == 0 || i + extra >= s.size()) return 0;
  char32_t cp = c & (0x3f >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return extra + 1;
}

// Messages carry names that phones chose: a line feed in one must not start a forged line,
// nor an escape sequence colour the terminal that shows the log. Control characters (C0,
// DEL, C1) and bytes that are not UTF-8 are written as visible escapes.
std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7f)
        out += fmt::format("\\x{:02x}", c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t n = utf8_length(message, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // C1 controls are U+0080 to U+009F, two bytes C2 80 to C2 9F.
    auto second = static_cast<unsigned char>(message[i + 1]);
    if (n == 2 && c == 0xc2 && second < 0xa0)
      out += fmt::format("\\u{:04x}", second);
    else
      out.append(message.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

void log_init(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  bool truncate = !ec && size > kTruncateAbove;
  using Mode = platform::OutputFile::Mode;
  // A log grown too big is emptied, then appended to like any other.
  if (truncate) (void)platform::OutputFile::open(path, Mode::truncate, 0600);
  auto file = platform::OutputFile::open(path, Mode::append, 0600);
  if (!file) return;
  auto& s = sink();
  std::lock_guard guard(s.lock);
  s.file.reset();
  s.file.emplace(std::move(*file));
}

void log(std::string_view message) {
  auto t = platform::local_time(std::chrono::system_clock::now());
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}  {}\n", t.year, t.month,
                                 t.day, t.hour, t.minute, t.second, escape_controls(message));
  auto& s = sink();
  {
    std::lock_guard guard(s.lock);
    if (s.file) (void)s.file->write(std::as_bytes(std::span(line)));
  }
  // Flushed at once: Windows buffers stderr when it is not a console, and a program that is
  // ended from outside would lose the last lines.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessary
