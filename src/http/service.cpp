// The two listeners: plain HTTP/1.1, and TLS that speaks HTTP/2 or HTTP/1.1 as ALPN decides.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "http/connection_table.h"
#include "http/transport.h"
#include "log/log.h"

namespace tessary::http {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing, so failures are checked as values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ALPN in wire format, in our order of preference.
constexpr unsigned char offered_protocols[] = {2,   'h', '2', 8,   'h', 't',
                                               't', 'p', '/', '1', '.', '1'};

// ALPN callback installed by make_tls_context: picks the first protocol of offered_protocols that
// the client also lists, so h2 wins whenever the client offers it.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* client, unsigned int client_length, void*) {
  unsigned char* chosen = nullptr;
  // On success chosen points into offered_protocols, which is static, so *out stays valid after
  // the callback returns.
  if (SSL_select_next_proto(&chosen, out_length, offered_protocols, sizeof offered_protocols,
                            client, client_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: carry on with HTTP/1.1
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string openssl_error(const boost::system::error_code& ec) {
  return ec.message();
}

// Builds the server TLS context from the PEM chain and key held in config; each failure comes back
// as an Error naming the part that failed. It is held by shared_ptr because the TLS accept lambda
// and every TLS connection keep a copy.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const ServiceConfig& config) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  auto* native = context->native_handle();
  // OpenSSL's defaults for TLS 1.2 and 1.3; no compression, no renegotiation.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections (long polls) hand their TLS buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // The ec forms of the calls turn a bad PEM into a returned Error, not an exception.
  boost::system::error_code ec;
  context->use_certificate_chain(asio::buffer(config.chain_pem), ec);
  if (ec) return std::unexpected(Error(openssl_error(ec)).context("certificado do servidor"));
  context->use_private_key(asio::buffer(config.key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(Error(openssl_error(ec)).context("chave do servidor"));
  // Certificate and key can each load yet not belong together; checking here makes a mismatch fail
  // the service before anything listens.
  if (SSL_CTX_check_private_key(native) != 1) return fail("a chave não corresponde ao certificado");
  SSL_CTX_set_alpn_select_cb(native, select_protocol, nullptr);
  return context;
}

// Opens, binds and listens on address:port; each failing step returns an Error carrying the
// address and port. Port 0 lets the system choose, which is why the caller reads the port back
// from local_endpoint.
Result<tcp::acceptor> bind_listener(asio::any_io_executor executor, const std::string& address,
                                    std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("endereço " + address));
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  auto where = fmt::format("escutando em {}:{}", address, port);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return std::unexpected(Error(ec.message()).context(where));
  // A failure here is not reported: bind on the next line overwrites ec.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(Error(ec.message()).context(where));
  // The backlog is the system maximum, so bursts of connections wait in the kernel while the
  // accept loop catches up.
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(Error(ec.message()).context(where));
  return acceptor;
}

// The text of an exception that reached the top of a connection or of the runtime.
std::string failure_text(std::exception_ptr failure) {
  // Needs a non-null pointer; end_connection checks that before calling.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exceção de tipo desconhecido";
  }
}

// An exception in a connection ends that connection only.
void end_connection(std::exception_ptr failure) {
  // Used as co_spawn's completion handler; a null pointer means the connection coroutine finished
  // normally and nothing is logged.
  if (failure) log("Conexão encerrada por erro interno: " + failure_text(failure));
}

// The seat lives in this frame for the whole session. The guard is declared after the stream, so
// it is destroyed first, while the reference its lambda captures is still valid.
asio::awaitable<void> serve_plain(tcp::socket socket, ConnectionTable::Seat seat,
                                  std::shared_ptr<const Router> router,
                                  std::shared_ptr<const Limits> limits) {
  beast::tcp_stream stream(std::move(socket));
  auto guard = seat.hang_up_with([&stream] { stream.close(); });
  co_await serve_http1(stream, std::move(router), *limits);
}

// context, router and limits are shared_ptrs copied into this frame, so they stay alive as long as
// the connection, even after the listener that spawned it is gone.
asio::awaitable<void> serve_tls(tcp::socket socket, ConnectionTable::Seat seat,
                                std::shared_ptr<asio::ssl::context> context,
                                std::shared_ptr<const Router> router,
                                std::shared_ptr<const Limits> limits,
                                std::chrono::steady_clock::duration handshake_timeout) {
  TlsStream stream(std::move(socket), context->native_handle());
  auto guard = seat.hang_up_with([&stream] { stream.close(); });
  // If the handshake is not done in time the deadline closes the socket, which makes
  // async_handshake fail.
  stream.expires_after(handshake_timeout);
  auto [ec] = co_await stream.async_handshake(use_tuple);
  if (ec) co_return;  // failed or too slow: drop it quietly
  // Cleared so the handshake deadline cannot end the session that follows.
  stream.expires_never();
  // protocol stays null when no ALPN protocol was agreed (select_protocol returned NOACK, or the
  // client sent none); the length then counts as 0, the view is empty and HTTP/1.1 is served.
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2")
    co_await serve_http2(stream, std::move(router), *limits);
  else
    co_await serve_http1(stream, std::move(router), *limits);
}

// Only these errors let accepting go on; any other ends the loop and with it the whole service.
bool passing_accept_error(const boost::system::error_code& ec) {
  // The connection died before we took it, or we ran out of descriptors for a moment.
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Accepts forever, giving each new socket an executor from executors in turn, or a new strand on
// this coroutine's executor when the list is empty. It returns only with an error, or is cancelled
// when the other loop joined to it by || stops.
template <class Serve>
asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor,
                                          std::vector<asio::any_io_executor> executors,
                                          std::shared_ptr<ConnectionTable> table, Serve serve) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t turn = 0;
  for (;;) {
    // Round robin: with 3 executors, turns 0, 1, 2, 3 pick executors 0, 1, 2, 0; the socket is
    // bound to the one picked and its connection runs there.
    auto next =
        executors.empty() ? asio::make_strand(executor) : executors[turn++ % executors.size()];
    auto [ec, socket] = co_await acceptor.async_accept(next, use_tuple);
    if (ec) {
      if (!passing_accept_error(ec)) co_return std::unexpected(Error(ec.message()));
      // Waiting 100 ms before the next accept keeps a descriptor shortage from becoming a busy
      // loop.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // A peer that already left is skipped; its socket is closed when it goes out of scope.
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    auto where = socket.get_executor();
    // Admission is decided by the one table shared by both listeners, built from
    // limits.connections and limits.connections_per_address; the seat then travels with the
    // connection into serve.
    auto seat = table->admit(peer.address(), where);
    if (!seat) continue;  // closed at once, unread
    // Nagle is turned off for small HTTP writes; a failure is ignored, since ec is not checked
    // after this.
    socket.set_option(tcp::no_delay(true), ec);
    // The connection is detached on its socket's executor and the loop never waits for it;
    // end_connection logs an exception it ends with.
    asio::co_spawn(where, serve(std::move(socket), std::move(*seat)), end_connection);
  }
}

}  // namespace

// Any setup failure returns before anything is accepted, and a listener already bound is closed as
// its acceptor is destroyed on return. Otherwise it accepts on both ports until one loop stops.
asio::awaitable<Result<void>> run_https_service(ServiceConfig config,
                                                std::shared_ptr<const Router> plain,
                                                std::shared_ptr<const Router> secure) {
  auto executor = co_await asio::this_coro::executor;
  auto context = make_tls_context(config);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto http = bind_listener(executor, config.bind_address, config.http_port);
  if (!http) co_return std::unexpected(std::move(http.error()));
  auto https = bind_listener(executor, config.bind_address, config.https_port);
  if (!https) co_return std::unexpected(std::move(https.error()));
  // Reports the ports actually bound, which differ from the configured ones when those are 0.
  if (config.on_listening)
    config.on_listening(http->local_endpoint().port(), https->local_endpoint().port());

  auto handshake = config.handshake_timeout;
  json_budget_in_all().set_limit(config.limits.json_in_all);
  // A copy of the shared_ptr for the TLS lambda, which outlives the Result holding the original.
  auto tls = *context;
  // Shared by the connections, which may outlive this run of the service.
  auto limits = std::make_shared<const Limits>(config.limits);
  // One table for both listeners, so the connection limits count plain and TLS connections
  // together.
  auto table =
      std::make_shared<ConnectionTable>(limits->connections, limits->connections_per_address);
  // Named, not temporaries of the co_await: GCC 12 destroys such temporaries twice when the
  // suspended frame is destroyed (a runtime shutting down), freeing the TLS context twice.
  auto plain_loop =
      accept_loop(*http, config.connection_executors, table,
                  [plain, limits](tcp::socket socket, ConnectionTable::Seat seat) {
                    return serve_plain(std::move(socket), std::move(seat), plain, limits);
                  });
  auto secure_loop = accept_loop(
      *https, config.connection_executors, table,
      [secure, tls, limits, handshake](tcp::socket socket, ConnectionTable::Seat seat) {
        return serve_tls(std::move(socket), std::move(seat), tls, secure, limits, handshake);
      });
  // Runs both loops at once; the first to finish cancels the other, and the result is a variant
  // holding the finished loop's Result.
  auto either = std::move(plain_loop) || std::move(secure_loop);
  auto stopped = co_await std::move(either);
  // Whichever stopped first, the other was cancelled with it.
  co_return std::visit([](auto& result) { return std::move(result); }, stopped);
}

// Restarts the service after every stop, with or without an error, waiting retry_delay between
// attempts. make_config is called for each attempt, so each run gets a fresh config. It ends only
// through cancellation or an exception.
asio::awaitable<void> run_server_forever(std::function<ServiceConfig()> make_config,
                                         std::shared_ptr<const Router> plain,
                                         std::shared_ptr<const Router> secure,
                                         std::chrono::steady_clock::duration retry_delay) {
  auto executor = co_await asio::this_coro::executor;
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto result = co_await run_https_service(make_config(), plain, secure);
    auto why = result ? std::string("parou sem erro") : result.error().text();
    log(fmt::format("Servidor parou (tentativa {}): {}; tentando de novo em 5 s", attempt, why));
    asio::steady_timer pause(executor, retry_delay);
    co_await pause.async_wait(use_tuple);
  }
}

namespace {

// Runs the context until it stops. An exception that escapes a handler (one thrown inside a
// library's own completion step, where no coroutine can catch it) has already unwound what it
// belonged to, its connection included; the context carries on with the rest.
void run_through_failures(asio::io_context& context) {
  for (;;) {
    try {
      // run returns normally once the context is stopped or out of work; only then does this loop
      // end.
      context.run();
      return;
    } catch (...) {
      log("Tarefa do servidor encerrada por erro interno: " +
          failure_text(std::current_exception()));
    }
  }
}

}  // namespace

IoPool::IoPool() {
  // At least one context, since hardware_concurrency may return 0; the hint 1 tells each context
  // that a single thread runs it.
  auto count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

IoPool::~IoPool() = default;

std::vector<asio::any_io_executor> IoPool::executors() const {
  std::vector<asio::any_io_executor> all;
  for (const auto& context : contexts_) all.push_back(context->get_executor());
  return all;
}

// Contexts 1 and up run on their own threads, while the calling thread runs main(); the pool
// returns once that one stops.
void IoPool::run() {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::vector<std::jthread> workers;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    // Work guards keep these contexts running while they have no work, so they never return on
    // their own.
    keep.push_back(asio::make_work_guard(*contexts_[i]));
    workers.emplace_back([&context = *contexts_[i]] { run_through_failures(context); });
  }
  run_through_failures(main());
  // Because of the guards these contexts must be stopped here; the jthreads then join as workers
  // is destroyed on return, before keep.
  for (std::size_t i = 1; i < contexts_.size(); ++i) contexts_[i]->stop();
}

}  // namespace tessary::http
