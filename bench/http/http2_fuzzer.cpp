// libFuzzer target: raw bytes from a client (preface and frames) fed to the real HTTP/2 session
// over a local socket pair, with handlers that read bodies, parse JSON, wait and stream a body.
// The input ends as the client leaving, so every handler must end with it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>

#include "http/transport.h"

namespace tessary {
void log(std::string_view) {}
}  // namespace tessary

namespace {

using namespace tessary::http;
using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

// A body produced in small chunks, each one later, so the session defers and resumes.
class SlowSource final : public BodySource {
 public:
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  asio::awaitable<tessary::Result<Bytes>> next() override {
    if (left_ == 0) co_return Bytes{};
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto n = std::min<std::size_t>(left_, chunk_.size());
    left_ -= n;
    co_return Bytes(reinterpret_cast<const std::byte*>(chunk_.data()), n);
  }

 private:
  std::string chunk_ = std::string(20000, 'z');
  std::size_t left_ = 100000;
};

std::shared_ptr<const Router> fuzz_router() {
  auto router = std::make_shared<Router>();
  router->route("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "olá"); });
  router->route("POST", "/json", [](Request& request) -> asio::awaitable<Response> {
    auto json = co_await read_json(request);
    if (!json) co_return std::move(json.error());
    co_return json_response(*json);
  });
  router->route("PUT", "/upload", [](Request& request) -> asio::awaitable<Response> {
    std::size_t bytes = 0;
    for (;;) {
      auto chunk = co_await request.body.read_some();
      if (!chunk) co_return text_response(400, chunk.error().text());
      if (chunk->empty()) break;
      bytes += chunk->size();
    }
    co_return text_response(200, std::to_string(bytes));
  });
  router->route("GET", "/poll", [](Request&) -> asio::awaitable<Response> {
    Later<int> never;
    co_await never.wait(10s);
    co_return empty_response(204);
  });
  router->route("GET", "/stream", [](Request&) -> asio::awaitable<Response> {
    co_return Response{.status = 200, .headers = {}, .body = std::make_unique<SlowSource>()};
  });
  return router;
}

Limits fuzz_limits() {
  Limits limits;
  limits.header_bytes = 4096;
  limits.json_per_connection = 16 * 1024;
  limits.json_in_all = 64 * 1024;
  return limits;
}

// Sends the input, then leaves; reads everything the server answers meanwhile.
asio::awaitable<void> client(local::socket& socket, const std::uint8_t* data, std::size_t size) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(data, size), tuple);
  boost::system::error_code ignored;
  socket.shutdown(local::socket::shutdown_send, ignored);
  std::array<char, 65536> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
    if (ec) break;
  }
}

asio::awaitable<void> server(local::socket& socket) {
  static const auto router = fuzz_router();
  static const auto limits = fuzz_limits();
  co_await serve_http2(socket, router, limits);
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  local::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  asio::co_spawn(io, server(a), asio::detached);
  asio::co_spawn(io, client(b, data, size), asio::detached);
  io.run();
  return 0;
}
