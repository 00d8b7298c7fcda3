/*
 * Serves the single-instance channel as a Unix stream socket bound at a file path, and writes one
 * message into it from a second copy. open first probes the path, so a live listener makes it
 * fail; only then does it remove a stale socket file and bind anew. accept hands each writer's
 * connection to the caller as a coroutine result, and write_to_channel retries the connect before
 * sending the whole message in one blocking write.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "platform/channel.h"
#include "platform/platform.h"

namespace tessary::platform {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

// Holds the acceptor behind the header's opaque pointer, so the header needs no acceptor type.
struct ChannelListener::State {
  stream::acceptor acceptor;
};

ChannelListener::ChannelListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChannelListener::ChannelListener(ChannelListener&&) noexcept = default;
ChannelListener::~ChannelListener() = default;

// Only end of stream counts as a finished writer; a reset or any other error is passed on as a
// real failure.
bool channel_closed(const boost::system::error_code& ec) {
  return ec == asio::error::eof;
}

Result<ChannelListener> ChannelListener::open(asio::any_io_executor ex, const fs::path& place) {
  boost::system::error_code ec;
  {
    stream::socket probe(ex);
    probe.connect(stream::endpoint(place.string()), ec);
    // A successful connect proves that a live listener owns the path; a refused connect leaves the
    // path free to be reclaimed below.
    if (!ec) return fail("outra cópia já atende " + place.string());
  }
  std::error_code removed;
  // A socket file left by a process that died still blocks bind, so it is removed first; a missing
  // file only sets `removed`, which is ignored.
  fs::remove(place, removed);
  stream::acceptor acceptor(ex);
  acceptor.open(stream::endpoint().protocol(), ec);
  if (!ec) acceptor.bind(stream::endpoint(place.string()), ec);
  // The mode is set between bind and listen, before any writer can be accepted; a failed chmod
  // does not stop the open.
  if (!ec) (void)set_mode(place, 0600);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return ChannelListener(std::make_unique<State>(State{std::move(acceptor)}));
}

asio::awaitable<Result<ChannelStream>> ChannelListener::accept() {
  boost::system::error_code ec;
  stream::socket client =
      co_await state_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return std::move(client);
}

bool write_to_channel(const fs::path& place, std::string_view message, int attempts) {
  asio::io_context io;
  stream::socket socket(io);
  bool connected = false;
  // With attempts 3 the tries start at about 0, 100 and 200 ms; an attempts value of 0 or below
  // never connects and gives false.
  for (int i = 0; i < attempts && !connected; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    // Closing first gives each attempt a fresh socket instead of reusing one whose connect failed.
    socket.close(ec);
    socket.connect(stream::endpoint(place.string()), ec);
    connected = !ec;
  }
  if (!connected) return false;
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(message), ec);
  return !ec;
}

}  // namespace tessary::platform
