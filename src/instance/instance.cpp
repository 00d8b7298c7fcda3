#include "instance/instance.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "log/log.h"
#include "platform/channel.h"

namespace tessary {

namespace asio = boost::asio;

namespace {

// Longer than any path; a line past this is a broken message, not something to buffer.
constexpr std::size_t kMaxLine = 64 * 1024;

asio::awaitable<void> read_connection(platform::ChannelStream socket, InstanceHandlers handlers) {
  asio::streambuf buffer(kMaxLine);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(socket, buffer, '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    std::string line;
    if (ec) {
      // The last line may come without its line feed: deliver it at the end of the stream.
      if (!platform::channel_closed(ec) || buffer.size() == 0) co_return;
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      buffer.consume(buffer.size());
    } else {
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
      buffer.consume(n);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    switch (classify_line(line)) {
      case LineKind::blank:
        break;
      case LineKind::send:
        // A path is bytes, like the file name it ends in: it is passed on as it came.
        handlers.send(platform::path_from_utf8(std::string_view(line).substr(5)));
        break;
      case LineKind::command:
        // Commands are text; one that is not UTF-8 is dropped alone, not the lines after it.
        if (is_valid_utf8(line)) handlers.command(line);
        break;
    }
    if (ec) co_return;
  }
}

}  // namespace

LineKind classify_line(std::string_view line) {
  if (trim(line).empty()) return LineKind::blank;
  if (line.starts_with("send\t")) return LineKind::send;
  return LineKind::command;
}

std::optional<InstancePlaces> instance_places() {
  auto dir = platform::runtime_dir();
  if (!dir) return std::nullopt;
  return InstancePlaces{*dir / "tessary.lock", *dir / "tessary.sock"};
}

std::optional<platform::InstanceLock> take_instance_lock(const InstancePlaces& places) {
  return platform::InstanceLock::acquire(places.lock);
}

bool another_instance_running() {
  auto places = instance_places();
  if (!places) return false;
  return !platform::InstanceLock::acquire(places->lock).has_value();
}

bool forward_to(const fs::path& socket_path, const std::vector<std::string>& lines, int attempts) {
  std::string message;
  for (const auto& line : lines) message += line + "\n";
  return platform::write_to_channel(socket_path, message, attempts);
}

std::optional<std::string> send_line(const fs::path& path) {
  const std::string bytes = platform::utf8_of(path);
  if (bytes.find('\n') != std::string::npos) return std::nullopt;
  // The reader drops one carriage return before the line feed: a path that ends in one
  // gets a second, so it arrives whole.
  return "send\t" + bytes + (bytes.ends_with('\r') ? "\r" : "");
}

bool forward_to_running_instance(const std::vector<std::string>& lines) {
  auto places = instance_places();
  return places && forward_to(places->socket, lines);
}

asio::awaitable<void> run_pipe_server(fs::path socket_path, InstanceHandlers handlers) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = platform::ChannelListener::open(ex, socket_path);
    if (!listener) {
      log("pipe: " + listener.error().text());
      asio::steady_timer pause(ex, std::chrono::seconds(2));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    for (;;) {
      auto client = co_await listener->accept();
      if (!client) break;  // make a fresh channel
      asio::co_spawn(ex, read_connection(std::move(*client), handlers), asio::detached);
    }
  }
}

}  // namespace tessary
