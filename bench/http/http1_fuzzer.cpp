// libFuzzer target: the bytes are what a client sends on an HTTP/1.1 connection. They go through
// a socket pair into the real request reader, with small limits and a few routes that read
// bodies the ways handlers do; the answers are drained and dropped. Any exception that escapes,
// any sanitizer report, is a finding.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "http/http.h"
#include "http/transport.h"

namespace {

using namespace tessary;
using namespace tessary::http;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

std::shared_ptr<const Router> make_router() {
  auto router = std::make_shared<Router>();
  router->route("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "ola"); });
  router->route("GET", "/items/{id}", [](Request& request) -> asio::awaitable<Response> {
    auto query = parse_query(request.query);
    co_return text_response(query ? 200 : 400, std::string(*request.param("id")));
  });
  router->route("PUT", "/upload", [](Request& request) -> asio::awaitable<Response> {
    for (;;) {
      auto chunk = co_await request.body.read_some();
      if (!chunk) co_return text_response(400, chunk.error().text());
      if (chunk->empty()) break;
    }
    co_return text_response(200, std::to_string(request.body.received()));
  });
  router->route("POST", "/json", [](Request& request) -> asio::awaitable<Response> {
    auto json = co_await read_json(request, 4096);
    if (!json) co_return std::move(json.error());
    co_return json_response(*json);
  });
  router->route("PUT", "/refuse", [](Request&) -> asio::awaitable<Response> {
    co_return text_response(403, "nao");  // leaves the body unread
  });
  router->fallback([](Request& request) -> asio::awaitable<Response> {
    co_return text_response(404, request.path);
  });
  router->body_limit(64 * 1024);
  return router;
}

Limits fuzz_limits() {
  Limits limits;
  limits.header_bytes = 2048;  // small, so inputs reach it
  limits.idle = 2s;
  limits.header_time = 2s;
  limits.transfer = 2s;
  return limits;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Router> router,
                            const Limits& limits) {
  boost::beast::tcp_stream stream(std::move(socket));
  co_await serve_http1(stream, std::move(router), limits);
}

void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = make_router();
  static const auto limits = fuzz_limits();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  // The client's side sends everything at once and half-closes; a larger input would have to
  // wait for the server to read, which this single-threaded driver cannot do before run().
  int room = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  for (std::size_t sent = 0; sent < size;) {
    auto n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;  // the rest does not fit: the server sees a shorter input
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);

  asio::io_context io(1);
  // A stream socket is all the reader needs; which family it speaks does not matter to it.
  tcp::socket server(io), client(io);
  server.assign(tcp::v4(), pair[0]);
  client.assign(tcp::v4(), pair[1]);
  asio::co_spawn(io, serve(std::move(server), router, limits), rethrow);
  // The answers are read and dropped, so the server never waits to write.
  auto drain = [&client]() -> asio::awaitable<void> {
    std::array<char, 64 * 1024> sink;
    for (;;) {
      auto [ec, n] =
          co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  asio::co_spawn(io, drain(), rethrow);
  io.run();
  return 0;
}
