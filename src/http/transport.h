// What the listeners hand a connection to: the HTTP/1.1 and HTTP/2 sessions.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "http/http.h"
#include "http/tls_stream.h"

namespace tessary::http {

namespace beast = boost::beast;

// Serves requests one after another until the client leaves, a transfer fails or the client
// breaks a limit. `limits` must outlive the call.
asio::awaitable<void> serve_http1(beast::tcp_stream& stream, std::shared_ptr<const Router> router,
                                  const Limits& limits);
asio::awaitable<void> serve_http1(TlsStream& stream, std::shared_ptr<const Router> router,
                                  const Limits& limits);

// Serves many concurrent streams over one TLS connection that chose "h2".
asio::awaitable<void> serve_http2(TlsStream& stream, std::shared_ptr<const Router> router,
                                  const Limits& limits);
// The same straight over a local socket, without TLS: how the fuzzer feeds the session.
asio::awaitable<void> serve_http2(asio::local::stream_protocol::socket& socket,
                                  std::shared_ptr<const Router> router, const Limits& limits);

// Header names that HTTP/1.1 uses for the connection itself; HTTP/2 must not carry them.
bool is_connection_field(std::string_view lower_name);

std::string lower_case(std::string_view text);

// The client's address, or an unspecified one when the socket is already gone.
inline asio::ip::address peer_address(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? asio::ip::address() : peer.address();
}

}  // namespace tessary::http
