// What a hostile client can make the HTTP/1.1 listeners hold or do, in-process over real
// sockets with small limits: every refusal is an answer and a closed connection, and the
// service goes on answering everyone else.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "certs/certs.h"
#include "http/http.h"
#include "log/log.h"
#include "test_support.h"

namespace tessary::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Limits small_limits() {
  Limits limits;
  limits.header_bytes = 4096;
  limits.idle = 4s;
  limits.header_time = 1s;
  limits.transfer = 5s;
  limits.connections = 6;
  limits.connections_per_address = 4;
  return limits;
}

std::shared_ptr<Router> test_router() {
  auto router = std::make_shared<Router>();
  router->route("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "olá"); });
  // Fails after the head has gone, outside the handler: in the connection itself.
  router->route("GET", "/boom", [](Request&) -> asio::awaitable<Response> {
    struct Throwing : BodySource {
      std::optional<std::uint64_t> size() const override { return 10; }
      asio::awaitable<Result<Bytes>> next() override {
        throw std::runtime_error("falha de propósito");
        co_return Bytes{};
      }
    };
    co_return Response{.status = 200, .headers = {}, .body = std::make_unique<Throwing>()};
  });
  // Echoes the path and query it was given.
  router->route("GET", "/where", [](Request& request) -> asio::awaitable<Response> {
    co_return text_response(200, request.path + "?" + request.query);
  });
  router->route("PUT", "/upload", [](Request& request) -> asio::awaitable<Response> {
    for (;;) {
      auto chunk = co_await request.body.read_some();
      if (!chunk) co_return text_response(400, chunk.error().text());
      if (chunk->empty()) break;
    }
    co_return text_response(200, std::to_string(request.body.received()));
  });
  router->fallback([](Request& request) -> asio::awaitable<Response> {
    co_return text_response(404, "sem rota: " + request.path);
  });
  return router;
}

// The service on ephemeral ports, run by an IoPool as the program runs it.
class LimitedServer {
 public:
  explicit LimitedServer(Limits limits = small_limits()) {
    log_init(log_path());
    // The program's own authority issues the certificate; the clients do not check it.
    auto certs = ensure_certs(dir_ / "certs", "localhost", {});
    if (!certs) throw std::runtime_error(certs.error().text());
    auto router = test_router();
    ServiceConfig config;
    config.limits = limits;
    config.bind_address = "127.0.0.1";
    config.http_port = 0;
    config.https_port = 0;
    config.chain_pem = certs->chain_pem;
    config.key_pem = certs->key_pem;
    config.handshake_timeout = 2s;
    config.connection_executors = pool_.executors();
    std::promise<std::pair<std::uint16_t, std::uint16_t>> ports;
    config.on_listening = [&ports](std::uint16_t http, std::uint16_t https) {
      ports.set_value({http, https});
    };
    asio::co_spawn(pool_.main(), run_https_service(config, router, router),
                   [](std::exception_ptr, Result<void>) {});
    runner_ = std::jthread([this] { pool_.run(); });
    std::tie(http_port, https_port) = ports.get_future().get();
  }

  ~LimitedServer() {
    pool_.main().stop();
    runner_.join();
  }

  fs::path log_path() const { return dir_ / "tessary.log"; }
  std::string log_text() const { return read_file(log_path()); }
  IoPool& pool() { return pool_; }

  std::uint16_t http_port = 0, https_port = 0;

 private:
  testing::TempDir dir_;
  IoPool pool_;
  std::jthread runner_;
};

// A client connection from a chosen loopback address, plain or TLS. Every wait is bounded.
class Client {
 public:
  Client(std::uint16_t port, bool tls, const std::string& from = "127.0.0.1")
      : tls_context_(asio::ssl::context::tls_client), stream_(io_, tls_context_), tls_(tls) {
    auto& socket = stream_.next_layer();
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    if (tls) {
      tls_context_.set_verify_mode(asio::ssl::verify_none);
      boost::system::error_code ec;
      run([&](auto done) { stream_.async_handshake(asio::ssl::stream_base::client, done); }, 3s,
          ec);
      handshaken_ = !ec;
    }
  }

  bool handshaken() const { return handshaken_; }

  // Sends all the bytes; false when the server closed first.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    run(
        [&](auto done) {
          if (tls_)
            asio::async_write(stream_, asio::buffer(bytes), done);
          else
            asio::async_write(stream_.next_layer(), asio::buffer(bytes), done);
        },
        5s, ec);
    return !ec;
  }

  // Tells the server nothing more comes.
  void finish_sending() {
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  struct Heard {
    std::string text;
    bool closed = false;  // the server ended the connection within the wait
  };
  // Everything until the server closes, or the wait ends.
  Heard read_until_closed(std::chrono::steady_clock::duration wait) {
    Heard heard;
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<char, 16 * 1024> buffer;
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      auto n = read_some(buffer, deadline - std::chrono::steady_clock::now(), ec);
      heard.text.append(buffer.data(), n);
      if (ec == asio::error::operation_aborted) break;  // waited long enough
      if (ec) {
        heard.closed = true;
        break;
      }
    }
    return heard;
  }

  // One response on a kept connection: its head and Content-Length body.
  std::string read_response(std::chrono::steady_clock::duration wait = 3s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<char, 4096> buffer;
    for (;;) {
      auto end = held_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = held_.find("Content-Length: ");
        std::size_t length = at < end ? std::stoul(held_.substr(at + 16)) : 0;
        if (held_.size() >= end + 4 + length) {
          auto response = held_.substr(0, end + 4 + length);
          held_.erase(0, response.size());
          return response;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return held_;
      boost::system::error_code ec;
      auto n = read_some(buffer, deadline - std::chrono::steady_clock::now(), ec);
      held_.append(buffer.data(), n);
      if (ec) return held_;
    }
  }

 private:
  // Starts an operation and runs it to completion or until `wait` (then cancelled).
  template <class Start>
  std::size_t run(Start start, std::chrono::steady_clock::duration wait,
                  boost::system::error_code& ec) {
    std::size_t count = 0;
    bool finished = false;
    auto done = [&](boost::system::error_code error, std::size_t n = 0) {
      ec = error;
      count = n;
      finished = true;
    };
    io_.restart();
    start(done);
    io_.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    if (!finished) {
      boost::system::error_code ignored;
      stream_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
    }
    return count;
  }

  template <std::size_t N>
  std::size_t read_some(std::array<char, N>& buffer, std::chrono::steady_clock::duration wait,
                        boost::system::error_code& ec) {
    return run(
        [&](auto done) {
          if (tls_)
            stream_.async_read_some(asio::buffer(buffer), done);
          else
            stream_.next_layer().async_read_some(asio::buffer(buffer), done);
        },
        wait, ec);
  }

  asio::io_context io_;
  asio::ssl::context tls_context_;
  asio::ssl::stream<tcp::socket> stream_;
  bool tls_;
  bool handshaken_ = true;
  std::string held_;
};

std::string status_line(const std::string& text) {
  return text.substr(0, text.find("\r\n"));
}

// A plain request on a connection of its own; the whole answer.
std::string fetch(std::uint16_t port, bool tls, const std::string& path,
                  const std::string& from = "127.0.0.1") {
  Client client(port, tls, from);
  client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return client.read_until_closed(3s).text;
}

class HostileInput : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Http1, HostileInput, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(HostileInput, IsRefusedWithAnAnswerAndAClose) {
  LimitedServer server;
  bool tls = GetParam();
  auto port = tls ? server.https_port : server.http_port;
  const std::string chunked =
      "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request, status;
  };
  const Case cases[] = {
      // Beast throws on a field of 64 KiB, from where nothing could catch it.
      {"huge trailer field",
       chunked + "5\r\nhello\r\n0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"endless trailers",
       chunked + "0\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 2000; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
             return fields;
           }() +
           "\r\n",
       "431"},
      {"huge chunk extension",
       chunked + "5;ext=" + std::string(10000, 'x') + "\r\nhello\r\n0\r\n\r\n", "400"},
      {"oversized header",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", "431"},
      // Ignoring an unknown coding would read its body as the next request.
      {"unknown coding",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "400"},
      {"coding before chunked",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"coding in a second field",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "400"},
  };
  for (const auto& c : cases) {
    Client client(port, tls);
    client.send(c.request);
    client.finish_sending();
    auto heard = client.read_until_closed(4s);
    EXPECT_EQ(status_line(heard.text),
              "HTTP/1.1 " + c.status + " " +
                  (c.status == "431" ? "Request Header Fields Too Large" : "Bad Request"))
        << c.name;
    EXPECT_EQ(heard.text.find("olá"), std::string::npos) << c.name << ": " << heard.text;
    EXPECT_TRUE(heard.closed) << c.name;
    EXPECT_TRUE(fetch(port, tls, "/hello").ends_with("olá")) << "after " << c.name;
  }
  // Within the limits, the same shapes are served.
  Client client(port, tls);
  client.send(chunked + "5;ext=1\r\nhello\r\n0\r\nX-Small: v\r\n\r\n");
  EXPECT_TRUE(client.read_response().ends_with("\r\n\r\n5"));
  client.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(client.read_response().ends_with("\r\n\r\n0"));
}

TEST(Http1Targets, AbsoluteFormRoutesOnItsPathAndQuery) {
  LimitedServer server;
  const std::pair<std::string, std::string> cases[] = {
      {"http://x/where?a=1", "/where?a=1"}, {"HTTPS://x:8443/where", "/where?"},
      {"http://x?q=2", "sem rota: /"},      {"http://x", "sem rota: /"},
      {"/where?b=2", "/where?b=2"},
  };
  for (const auto& [target, body] : cases) {
    auto text = fetch(server.http_port, false, target);
    EXPECT_TRUE(text.ends_with("\r\n\r\n" + body)) << target << ": " << text;
  }
}

TEST(Http1Deadlines, AHeaderMustArriveWholeWithinTheHeaderTime) {
  LimitedServer server;
  // A byte every 200 ms keeps the connection busy, but not its header coming.
  Client slow(server.http_port, false);
  auto start = std::chrono::steady_clock::now();
  std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  bool cut = false;
  for (char c : request) {
    if (!slow.send(std::string(1, c))) {
      cut = true;
      break;
    }
    if (slow.read_until_closed(200ms).closed) {
      cut = true;
      break;
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut);
  EXPECT_LT(took, 2500ms);  // header time 1 s; the idle limit (4 s) must not apply
  // A kept connection may wait longer than the header time between requests.
  Client kept(server.http_port, false);
  kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(kept.read_response().ends_with("olá"));
  std::this_thread::sleep_for(2s);
  kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(kept.read_response().ends_with("olá"));
}

// A held connection: one request answered, then kept open and idle.
std::unique_ptr<Client> hold(std::uint16_t port, bool tls, const std::string& from) {
  auto client = std::make_unique<Client>(port, tls, from);
  client->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = client->read_response();
  EXPECT_TRUE(answer.ends_with("olá")) << from << ": " << answer;
  return client;
}

// Turned away: closed without an answer.
bool turned_away(std::uint16_t port, bool tls, const std::string& from) {
  Client client(port, tls, from);
  if (!client.handshaken()) return true;
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto heard = client.read_until_closed(2s);
  return heard.closed && heard.text.empty();
}

TEST(Http1ConnectionCaps, OneAddressHoldsAtMostItsShareOverBothListeners) {
  LimitedServer server;
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(hold(server.http_port, false, "127.0.0.2"));
  held.push_back(hold(server.https_port, true, "127.0.0.2"));
  held.push_back(hold(server.http_port, false, "127.0.0.2"));
  held.push_back(hold(server.https_port, true, "127.0.0.2"));
  EXPECT_TRUE(turned_away(server.http_port, false, "127.0.0.2"));
  EXPECT_TRUE(turned_away(server.https_port, true, "127.0.0.2"));
  // Another address is served, and the held ones still are.
  EXPECT_TRUE(fetch(server.https_port, true, "/hello", "127.0.0.3").ends_with("olá"));
  held[0]->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(held[0]->read_response().ends_with("olá"));
  // Refusals are logged, but not one line each.
  auto log = server.log_text();
  auto first = log.find("Conexão recusada de 127.0.0.2: limite de 4 conexões por endereço");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Conexão recusada", first + 1), std::string::npos) << log;
}

TEST(Http1ConnectionCaps, WhenAllAreTakenANewAddressTakesTheLargestHoldersOldest) {
  LimitedServer server;  // 6 in all, 4 from one address
  std::vector<std::unique_ptr<Client>> flood, other;
  for (int i = 0; i < 4; ++i) flood.push_back(hold(server.http_port, false, "127.0.0.2"));
  for (int i = 0; i < 2; ++i) other.push_back(hold(server.http_port, false, "127.0.0.3"));
  // A phone holding nothing gets in, over TLS too.
  auto phone = hold(server.https_port, true, "127.0.0.4");
  auto oldest = flood[0]->read_until_closed(1s);
  EXPECT_TRUE(oldest.closed);
  // The largest holder itself cannot take more: 3, 2 and 1 of 6.
  EXPECT_TRUE(turned_away(server.http_port, false, "127.0.0.2"));
  // The rest are still served.
  for (auto* client : {flood[1].get(), other[0].get(), phone.get()}) {
    client->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client->read_response().ends_with("olá"));
  }
}

TEST(Http1Failures, AnExceptionInAConnectionEndsOnlyThatConnection) {
  LimitedServer server;
  auto other = hold(server.http_port, false, "127.0.0.1");
  Client client(server.http_port, false);
  client.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  auto heard = client.read_until_closed(2s);
  EXPECT_TRUE(heard.closed);
  EXPECT_TRUE(heard.text.ends_with("Content-Length: 10\r\n\r\n")) << heard.text;
  other->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other->read_response().ends_with("olá"));
  // The line is written once the connection's coroutine has ended, just after its close.
  EXPECT_TRUE(testing::eventually([&] {
    return server.log_text().find("  Conexão encerrada por erro interno: falha de propósito\n") !=
           std::string::npos;
  })) << server.log_text();
}

// A library may throw from its own completion step, outside any coroutine (Beast did, on a
// field too long for it): the runtime's threads log it and go on.
TEST(Http1Failures, AnExceptionOutsideAnyConnectionLeavesTheRuntimeRunning) {
  LimitedServer server;
  for (const auto& executor : server.pool().executors())
    asio::post(executor, [] { throw std::length_error("field value too large"); });
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 4; ++i)  // connections go to every context in turn
    EXPECT_TRUE(fetch(server.http_port, false, "/hello").ends_with("olá"));
  EXPECT_NE(
      server.log_text().find("  Tarefa do servidor encerrada por erro interno: field value too "
                             "large\n"),
      std::string::npos)
      << server.log_text();
}

}  // namespace
}  // namespace tessary::http
