// A server for the HTTP benchmark: a small asset, a tiny JSON route, a file download and an
// upload that is counted and dropped, on the plain and the TLS listener.
//   http_bench_server HTTP_PORT HTTPS_PORT CHAIN.pem KEY.pem DIR
#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "http/http.h"

using namespace tessary;
using namespace tessary::http;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: http_bench_server HTTP_PORT HTTPS_PORT CHAIN.pem KEY.pem DIR\n";
    return 2;
  }
  std::filesystem::path dir = argv[5];
  // The asset lives for the whole run, as the embedded bundle does.
  static const std::string asset = read_file(dir / "asset.js");
  auto router = std::make_shared<Router>();
  router->route("GET", "/api/info", [](Request&) -> asio::awaitable<Response> {
    co_return json_response({{"pc", "bancada"}, {"version", "0.1.10"}});
  });
  router->route("GET", "/big.bin", [dir](Request&) -> asio::awaitable<Response> {
    auto source = file_source(dir / "big.bin");
    if (!source) co_return text_response(410, source.error().text());
    co_return Response{.status = 200, .headers = {}, .body = std::move(*source)};
  });
  auto upload = [](Request& request) -> asio::awaitable<Response> {
    for (;;) {
      auto chunk = co_await request.body.read_some();
      if (!chunk) co_return text_response(400, chunk.error().text());
      if (chunk->empty()) break;
    }
    co_return json_response({{"bytes", request.body.received()}});
  };
  router->route("PUT", "/upload", upload);
  router->route("POST", "/upload", upload);  // h2load sends its bodies with POST
  router->fallback([](Request& request) -> asio::awaitable<Response> {
    if (request.path != "/asset.js") co_return text_response(404, "");
    Response response{.status = 200, .headers = {}, .body = std::as_bytes(std::span(asset))};
    response.header("content-type", "text/javascript").header("cache-control", "no-cache");
    co_return response;
  });
  router->body_limit(std::nullopt);

  ServiceConfig config;
  config.bind_address = "127.0.0.1";
  config.http_port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  config.https_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  config.chain_pem = read_file(argv[3]);
  config.key_pem = read_file(argv[4]);

  IoPool pool;
  config.connection_executors = pool.executors();
  auto& io = pool.main();
  asio::co_spawn(io, run_https_service(config, router, router),
                 [&io](std::exception_ptr, Result<void> result) {
                   if (!result) std::cerr << "stopped: " << result.error().text() << "\n";
                   io.stop();
                 });
  pool.run();
  return 1;
}
