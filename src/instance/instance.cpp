#include "instance/instance.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "core/text.h"
#include "log/log.h"

namespace tessary {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

// Longer than any path; a line past this is a broken message, not something to buffer.
constexpr std::size_t kMaxLine = 64 * 1024;

asio::awaitable<void> read_connection(stream::socket socket, InstanceHandlers handlers) {
  asio::streambuf buffer(kMaxLine);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(socket, buffer, '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    std::string line;
    if (ec) {
      // The last line may come without its line feed: deliver it at the end of the stream.
      if (ec != asio::error::eof || buffer.size() == 0) co_return;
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
        handlers.send(fs::path(line.substr(5)));
        break;
      case LineKind::command:
        // Commands are text; one that is not UTF-8 is dropped alone, not the lines after it.
        if (is_valid_utf8(line)) handlers.command(line);
        break;
    }
    if (ec) co_return;
  }
}

// Binds the socket unless another process already serves it (then it is not ours to take).
std::optional<stream::acceptor> bind_socket(asio::any_io_executor ex, const fs::path& path,
                                            std::string& error) {
  boost::system::error_code ec;
  {
    stream::socket probe(ex);
    probe.connect(stream::endpoint(path.string()), ec);
    if (!ec) {
      error = "outra cópia já atende " + path.string();
      return std::nullopt;
    }
  }
  std::error_code removed;
  fs::remove(path, removed);
  stream::acceptor acceptor(ex);
  acceptor.open(stream::endpoint().protocol(), ec);
  if (!ec) acceptor.bind(stream::endpoint(path.string()), ec);
  if (!ec) (void)platform::set_mode(path, 0600);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  return acceptor;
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
  asio::io_context io;
  stream::socket socket(io);
  bool connected = false;
  for (int i = 0; i < attempts && !connected; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    socket.close(ec);
    socket.connect(stream::endpoint(socket_path.string()), ec);
    connected = !ec;
  }
  if (!connected) return false;
  std::string message;
  for (const auto& line : lines) message += line + "\n";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(message), ec);
  return !ec;
}

std::optional<std::string> send_line(const fs::path& path) {
  const std::string& bytes = path.native();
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
    std::string error;
    auto acceptor = bind_socket(ex, socket_path, error);
    if (!acceptor) {
      log("pipe: " + error);
      asio::steady_timer pause(ex, std::chrono::seconds(2));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    for (;;) {
      boost::system::error_code ec;
      stream::socket client =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // make a fresh socket
      asio::co_spawn(ex, read_connection(std::move(client), handlers), asio::detached);
    }
  }
}

}  // namespace tessary
