// HTTP/1.1 over Beast: one session template for the plain and the TLS stream. Bodies move in
// bounded chunks both ways, so an upload or download of any size keeps memory flat.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <tuple>
#include <type_traits>

#include "http/transport.h"

namespace tessary::http {

namespace bhttp = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t body_chunk_size = 256 * 1024;
// How long a connection closed on an unread body still takes in what the client sends.
constexpr auto linger_time = 2s;
// Beast holds a field's name and value in 16 bits each and throws, from inside a read where no
// coroutine can catch it, on a longer one. No header or trailer section may come near that.
constexpr std::size_t beast_field_ceiling = 60 * 1024;

// The most the connection's read buffer holds: a header, or a chunk line, or a trailer section,
// never more. What passes it is refused.
std::size_t header_bound(const Limits& limits) {
  return std::min(limits.header_bytes, beast_field_ceiling);
}

bool is_protocol_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

Response too_large_header() {
  return text_response(431, "cabeçalho grande demais");
}
Response bad_request() {
  return text_response(400, "pedido inválido");
}

template <class Stream>
class Http1Body final : public BodyStream {
 public:
  Http1Body(Stream& stream, beast::flat_buffer& buffer,
            bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue,
            const Limits& limits)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        limits_(limits) {
    // A body of announced length is read straight into our chunk: going through the parser
    // costs more than twice the processor time per byte.
    if (auto length = parser_.content_length(); length && !parser_.chunked()) remaining_ = *length;
  }

  asio::awaitable<Result<Bytes>> read_some() override {
    if (complete()) co_return Bytes{};
    if (failed_) co_return fail("corpo interrompido");
    if (expect_continue_) {
      // The client waits for this before it sends a large body.
      expect_continue_ = false;
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::get_lowest_layer(stream_).expires_after(limits_.transfer);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(go_on), use_tuple);
      if (ec) co_return broken(ec);
    }
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<std::byte[]>(body_chunk_size);
    if (remaining_) {
      auto chunk = co_await read_known_length();
      co_return chunk;
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = chunk_.get();
      body.size = body_chunk_size;
      beast::get_lowest_layer(stream_).expires_after(limits_.transfer);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return broken(ec);
      auto got = body_chunk_size - parser_.get().body().size;
      if (got > 0) co_return Bytes(chunk_.get(), got);
      if (parser_.is_done()) co_return Bytes{};
    }
  }

  // The whole body has arrived, so the connection can carry the next request.
  bool complete() const { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
  bool failed() const { return failed_; }
  // The answer the client gets instead of the handler's when the body broke the protocol.
  std::optional<Response> refusal() const {
    if (!refused_) return std::nullopt;
    return in_trailer_ ? too_large_header() : bad_request();
  }

 private:
  // What the header read brought along first, then whole chunks from the stream.
  asio::awaitable<Result<Bytes>> read_known_length() {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, body_chunk_size));
    auto* into = chunk_.get();
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(into, want), buffer_.data());
      buffer_.consume(got);
    } else {
      beast::get_lowest_layer(stream_).expires_after(limits_.transfer);
      if constexpr (std::is_same_v<Stream, TlsStream>) stream_.expect(*remaining_);
      auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(into, want), use_tuple);
      if constexpr (std::is_same_v<Stream, TlsStream>) stream_.expect(0);
      if (ec) co_return broken(ec);
      got = n;
    }
    *remaining_ -= got;
    co_return Bytes(into, got);
  }

  Result<Bytes> broken(const boost::system::error_code& ec) {
    failed_ = true;
    if (is_protocol_error(ec)) {
      refused_ = true;
      in_trailer_ = ec == bhttp::error::buffer_overflow && chunk_line_done();
    }
    return std::unexpected(Error(ec.message()).context("lendo o corpo do pedido"));
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  // The buffer ran full past the end of a chunk line: what did not fit is the trailer section
  // (else it is the chunk line itself, with its extensions).
  bool chunk_line_done() const {
    auto data = buffer_.data();
    std::string_view held(static_cast<const char*>(data.data()), data.size());
    if (held.starts_with("\r\n")) held.remove_prefix(2);  // the end of the chunk before
    return held.find("\r\n") != std::string_view::npos;
  }

  bool expect_continue_;
  const Limits& limits_;
  bool failed_ = false;
  bool refused_ = false;
  bool in_trailer_ = false;
  std::optional<std::uint64_t> remaining_;
  std::unique_ptr<std::byte[]> chunk_;
};

bool has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// The status line and fields, written by hand: small answers then leave in one write.
std::string response_head(const Response& response, unsigned version, bool keep_alive,
                          std::optional<std::uint64_t> length, bool chunked) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
  std::string head = fmt::format("HTTP/{}.{} {} ", version / 10, version % 10, response.status);
  head.append(reason.data(), reason.size()).append("\r\n");
  for (const auto& field : response.headers)
    head.append(field.name).append(": ").append(field.value).append("\r\n");
  if (length)
    head.append(fmt::format("Content-Length: {}\r\n", *length));
  else if (chunked)
    head.append("Transfer-Encoding: chunked\r\n");
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}

// Writes the response; false when the connection can no longer be used.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response& response, bool head,
                                     unsigned version, bool keep_alive,
                                     std::chrono::steady_clock::duration transfer) {
  BodySource* source = nullptr;
  Bytes bytes;
  if (auto* text = std::get_if<std::string>(&response.body))
    bytes = std::as_bytes(std::span(*text));
  else if (auto* view = std::get_if<Bytes>(&response.body))
    bytes = *view;
  else
    source = std::get<std::unique_ptr<BodySource>>(response.body).get();

  bool with_body = has_body(response.status);
  std::optional<std::uint64_t> length;
  if (with_body) length = source ? source->size() : std::optional<std::uint64_t>(bytes.size());
  // Without a length, HTTP/1.1 sends chunks and HTTP/1.0 ends the body by closing.
  bool chunked = with_body && !length && version >= 11;
  if (with_body && !length && !chunked) keep_alive = false;
  auto text = response_head(response, version, keep_alive, length, chunked);

  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(transfer);
  if (head || !with_body || !source) {
    std::array<asio::const_buffer, 2> pieces{asio::buffer(text), asio::const_buffer()};
    if (with_body && !head) pieces[1] = asio::buffer(bytes.data(), bytes.size());
    auto [ec, n] = co_await asio::async_write(stream, pieces, use_tuple);
    co_return !ec;
  }

  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), use_tuple); ec)
    co_return false;
  std::uint64_t sent = 0;
  for (;;) {
    auto chunk = co_await source->next();
    if (!chunk) co_return false;  // cut the transfer: the client sees it incomplete
    if (length && chunk->size() > *length - sent) co_return false;  // grew while being sent
    if (chunk->empty()) {
      if (length && sent != *length) co_return false;
      if (!length) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
        if (ec) co_return false;
      }
      source->sent();
      co_return true;
    }
    sent += chunk->size();
    lowest.expires_after(transfer);
    std::string frame = chunked ? fmt::format("{:x}\r\n", chunk->size()) : std::string();
    std::array<asio::const_buffer, 3> pieces{asio::buffer(frame),
                                             asio::buffer(chunk->data(), chunk->size()),
                                             asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
    auto [ec, n] = co_await asio::async_write(stream, pieces, use_tuple);
    if (ec) co_return false;
  }
}

// The path and query of a target. An absolute-form target ("http://host/path?query", as proxies
// are sent) routes on its path like the origin form.
std::string_view origin_form(std::string_view target) {
  if (target.starts_with('/')) return target;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;  // "*" and the like: no route has them
  auto rest = target.substr(scheme + 3);
  auto path = rest.find_first_of("/?");
  return path == std::string_view::npos ? std::string_view() : rest.substr(path);
}

Request make_request(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  std::string_view target = origin_form(message.target());
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (!request.path.starts_with('/') && target != message.target()) request.path.insert(0, "/");
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message)
    request.headers.push_back({lower_case(field.name_string()), std::string(field.value())});
  return request;
}

// Only "chunked", alone, frames a body we can read. Beast passes any other coding by, and the
// body would then be read as the next request (RFC 9112 section 6.1 asks for a 400).
bool framing_understood(const bhttp::request<bhttp::buffer_body>& message) {
  bool present = false;
  int codings = 0, chunked = 0;
  for (const auto& field : message) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      if (beast::iequals(item, "chunked")) ++chunked;
    }
  }
  return !present || (codings == 1 && chunked == 1);
}

// What a header that could not be read gets before the connection closes; nothing when the
// client is gone or too slow.
std::optional<Response> refusal_for_header(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return too_large_header();
  if (is_protocol_error(ec)) return bad_request();
  return std::nullopt;
}

// Ends the connection. With part of a request body still coming (answered before it was
// read), what arrives is read and dropped for a moment first: closing on unread bytes resets
// the connection, and a client still sending would lose the answer.
template <class Stream>
asio::awaitable<void> close(Stream& stream, bool body_unread) {
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest.expires_after(5s);
    co_await stream.async_shutdown(use_tuple);
  }
  boost::system::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (body_unread) {
    lowest.expires_after(linger_time);
    std::array<char, 16 * 1024> sink;
    for (boost::system::error_code ec; !ec;) {
      // Below the TLS layer: these bytes are dropped unread.
      if constexpr (std::is_same_v<Stream, TlsStream>)
        std::tie(ec, std::ignore) =
            co_await stream.socket().async_read_some(asio::buffer(sink), use_tuple);
      else
        std::tie(ec, std::ignore) = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    }
  }
  lowest.close();
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, std::shared_ptr<const Router> router,
                            const Limits& limits) {
  beast::flat_buffer buffer(header_bound(limits));
  auto& lowest = beast::get_lowest_layer(stream);
  const auto peer = peer_address(stream.socket());
  bool linger = false;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header_bound(limits)));
    parser.body_limit(boost::none);  // the router decides per route
    if (buffer.size() == 0) {
      // Between requests the client may wait as long as the idle limit; once a request has
      // begun, its header must come whole within the header time.
      lowest.expires_after(limits.idle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(buffer.max_size()), use_tuple);
      buffer.commit(n);
      if (ec == asio::error::eof && n == 0) break;
      if (ec) co_return;  // timed out or gone
    }
    lowest.expires_after(limits.header_time);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      auto refusal = refusal_for_header(ec);
      if (!refusal) co_return;  // timed out or gone
      co_await write_response(stream, *refusal, false, 11, false, limits.transfer);
      linger = true;  // the client may still be sending what we refused
      break;
    }
    const auto& message = parser.get();
    if (!framing_understood(message)) {
      auto refusal = text_response(400, "codificação de transferência não suportada");
      co_await write_response(stream, refusal, false, message.version(), false, limits.transfer);
      linger = true;
      break;
    }

    auto request = make_request(parser);
    request.peer = peer;
    auto expect = message[bhttp::field::expect];
    Http1Body<Stream> body(stream, buffer, parser, beast::iequals(expect, "100-continue"), limits);
    auto length = parser.content_length();
    request.body = Body(&body, length ? std::optional<std::uint64_t>(*length) : std::nullopt);

    auto response = co_await router->handle(request);
    // A body the handler left unread would have to be skipped; closing is simpler and safe.
    linger = !body.complete() && !body.failed();
    if (auto refusal = body.refusal()) {
      response = std::move(*refusal);
      linger = true;
    }
    bool keep_alive = message.keep_alive() && !linger && !body.failed();
    bool written = co_await write_response(stream, response, request.method == "HEAD",
                                           message.version(), keep_alive, limits.transfer);
    if (!written) co_return;
    if (!keep_alive) break;
  }
  co_await close(stream, linger);
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool is_connection_field(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

asio::awaitable<void> serve_http1(beast::tcp_stream& stream, std::shared_ptr<const Router> router,
                                  const Limits& limits) {
  co_await serve(stream, std::move(router), limits);
}

asio::awaitable<void> serve_http1(TlsStream& stream, std::shared_ptr<const Router> router,
                                  const Limits& limits) {
  co_await serve(stream, std::move(router), limits);
}

}  // namespace tessary::http
