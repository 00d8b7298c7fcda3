// The HTTP layer: one request/response interface for handlers, served over HTTP/1.1 and HTTP/2,
// a router built from route tables, JSON helpers and the two listeners.
//
// A handler is a coroutine, one per route:
//
//   asio::awaitable<Response> get_item(Request& request) {
//     auto id = request.param("id");
//     ...
//     co_return json_response({{"id", *id}});
//   }
//
// It may wait as long as it likes (timers, `Later`) without holding a thread, read the request
// body chunk by chunk (the transport reads the next chunk only after the handler asked for it),
// and answer with a buffer or a `BodySource` that the transport pulls chunk by chunk.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tessary::http {

namespace asio = boost::asio;

using Bytes = std::span<const std::byte>;

// Header fields in arrival order; request names are lower case.
struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

// The value of the first field with this name (case-insensitive).
std::optional<std::string_view> find_field(const Fields& fields, std::string_view name);

// The transport's side of a request body.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk, valid until the next call; empty at the end of the body.
  virtual asio::awaitable<Result<Bytes>> read_some() = 0;
};

// Bytes of unfinished JSON request bodies held in memory, against a limit: one for each
// connection and one for the whole program, so that many slow bodies cannot fill memory.
class JsonBudget {
 public:
  explicit JsonBudget(std::size_t limit) : limit_(limit) {}
  JsonBudget(const JsonBudget&) = delete;
  JsonBudget& operator=(const JsonBudget&) = delete;

  // Takes n bytes; false (taking nothing) when they would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n) { used_ -= n; }
  std::size_t used() const { return used_; }
  void set_limit(std::size_t limit) { limit_ = limit; }

 private:
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> limit_;
};

// The program's budget; the service sets its limit from `Limits::json_in_all`.
JsonBudget& json_budget_in_all();

// A request body, read as it arrives.
class Body {
 public:
  Body() = default;
  Body(BodyStream* stream, std::optional<std::uint64_t> length)
      : stream_(stream), length_(length) {}

  // The next chunk (valid until the next call), empty at the end. Fails when the client breaks
  // off (connection lost, stream reset) or the body passes the route's limit.
  asio::awaitable<Result<Bytes>> read_some();
  // The whole body as text, failing beyond max bytes (too_large() then tells why) or when
  // holding it would pass the connection's or the program's JSON budget (over_budget()).
  asio::awaitable<Result<std::string>> read_all(std::size_t max);

  // The length the client announced, when it did.
  std::optional<std::uint64_t> length() const { return length_; }
  std::uint64_t received() const { return received_; }
  bool too_large() const { return too_large_; }
  bool over_budget() const { return over_budget_; }
  void set_limit(std::optional<std::uint64_t> limit) { limit_ = limit; }
  // The connection's share of what read_all may hold; the program's always applies.
  void set_budget(JsonBudget* budget) { budget_ = budget; }

 private:
  BodyStream* stream_ = nullptr;
  std::optional<std::uint64_t> length_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t received_ = 0;
  bool too_large_ = false;
  bool over_budget_ = false;
  JsonBudget* budget_ = nullptr;
};

struct Request {
  std::string method;  // upper case as sent: "GET", "HEAD", "PUT"…
  std::string path;    // without the query, not decoded
  std::string query;   // after "?", not decoded
  Fields headers;
  std::vector<std::pair<std::string, std::string>> params;  // "{id}" segments, decoded
  Body body;
  asio::ip::address peer;  // the client's address; unspecified when not over TCP

  std::optional<std::string_view> header(std::string_view name) const {
    return find_field(headers, name);
  }
  std::optional<std::string_view> param(std::string_view name) const;
};

// A response body produced on demand, so large files are never held whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The Content-Length, when known before the first chunk.
  virtual std::optional<std::uint64_t> size() const = 0;
  // The next chunk, valid until the next call; empty at the end. An error cuts the transfer
  // (HTTP/1.1 closes the connection, HTTP/2 resets the stream).
  virtual asio::awaitable<Result<Bytes>> next() = 0;
  // Every byte of the body has been written to the connection (not called for HEAD, nor when
  // the transfer was cut).
  virtual void sent() {}
};

struct Response {
  int status = 200;
  Fields headers;
  // Owned bytes, bytes that outlive the response (the embedded bundle), or a pulled source.
  std::variant<std::string, Bytes, std::unique_ptr<BodySource>> body;

  Response& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

Response text_response(int status, std::string text);                   // text/plain; charset=utf-8
Response json_response(const nlohmann::json& value, int status = 200);  // compact, sorted keys
Response empty_response(int status);  // no body (204 and the like)

// A file read in 256 KiB chunks; Content-Length is its size when opened.
Result<std::unique_ptr<BodySource>> file_source(const std::filesystem::path& path);

// JSON request bodies: at most 1 MiB.
inline constexpr std::size_t json_body_limit = 1 << 20;

// The request body as JSON, or the answer that refuses it: 415 without a JSON content type,
// 413 beyond the limit, 400 when it cannot be read or parsed.
asio::awaitable<std::expected<nlohmann::json, Response>> read_json(
    Request& request, std::size_t limit = json_body_limit);

// The 422 answer for a JSON body of the wrong shape.
Response json_shape_error(std::string_view detail);

// As read_json, then converted with nlohmann's from_json: 422 when the shape is wrong.
template <class T>
asio::awaitable<std::expected<T, Response>> read_json_as(Request& request) {
  auto json = co_await read_json(request);
  if (!json) co_return std::unexpected(std::move(json.error()));
  try {
    co_return json->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(json_shape_error(e.what()));
  }
}

// The query's pairs, percent-decoded ("+" is a space); fails on a broken escape.
Result<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);
std::string percent_decode(std::string_view text);

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// A route table: method + exact, case-sensitive path pattern ("{name}" matches one non-empty
// segment) → handler. GET routes also answer HEAD; a path known under other methods gets 405
// with Allow; anything else goes to the fallback.
class Router {
 public:
  Router& route(std::string method, std::string_view pattern, Handler handler);
  Router& fallback(Handler handler);
  // Largest request body any route accepts; nullopt lifts the limit (uploads).
  Router& body_limit(std::optional<std::uint64_t> limit);

  asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
  std::optional<std::uint64_t> body_limit_ = default_body_limit;

 public:
  static constexpr std::uint64_t default_body_limit = 2 << 20;
};

// Whether the handler's client has gone: its stream was reset or its connection closed. The
// transport then cancels the handler's current wait; a handler that waits in a loop asks this
// before waiting again.
inline asio::awaitable<bool> client_gone() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A value that another thread (or executor) hands over later: the waiting coroutine holds no
// thread. One value at most; later sets are ignored.
template <class T>
class Later {
 public:
  Later() : state_(std::make_shared<State>()) {}

  // Callable from any thread.
  void set(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return;
    state_->value = std::move(value);
    if (state_->timer)
      asio::post(state_->timer->get_executor(), [state = state_] {
        std::lock_guard lock(state->mutex);
        if (state->timer) state->timer->cancel();
      });
  }

  // Waits for the value at most `timeout`; nothing when it did not come in time, or at once
  // when the client has gone.
  asio::awaitable<std::optional<T>> wait(std::chrono::steady_clock::duration timeout) const {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    bool gone = co_await client_gone();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || gone) co_return std::move(state_->value);
      state_->timer = &timer;
    }
    // set() cancels the wait. Taken as an error code: an exception per waiter made waking
    // thousands of long polls at once markedly slower.
    constexpr auto as_code = asio::as_tuple(asio::use_awaitable);
    [[maybe_unused]] auto [cancelled] = co_await timer.async_wait(as_code);
    std::lock_guard lock(state_->mutex);
    state_->timer = nullptr;
    co_return std::move(state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    asio::steady_timer* timer = nullptr;
  };
  std::shared_ptr<State> state_;
};

// What a peer may make the service hold or wait for. Each bounds something a client sends;
// tests shrink them to reach them quickly.
struct Limits {
  // A request's header list: the HTTP/1.1 head (and its trailers), the decoded HTTP/2 fields.
  std::size_t header_bytes = 16 * 1024;
  // A connection with no request in progress, or whose requests make no progress (nothing
  // received, no window opened, nothing written), is dropped after this.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(120);
  // From a request's first byte to the end of its header.
  std::chrono::steady_clock::duration header_time = std::chrono::seconds(10);
  // Each read of a body chunk and each write must progress within this.
  std::chrono::steady_clock::duration transfer = std::chrono::seconds(60);
  // Open connections, in all and from one address.
  std::size_t connections = 2000;
  std::size_t connections_per_address = 64;
  // Unfinished JSON request bodies held in memory, per connection and in all.
  std::size_t json_per_connection = 4 << 20;
  std::size_t json_in_all = 64 << 20;
};

struct ServiceConfig {
  Limits limits;
  std::string bind_address = "0.0.0.0";
  std::uint16_t http_port = 8080;   // plain HTTP/1.1
  std::uint16_t https_port = 8443;  // TLS, ALPN "h2" then "http/1.1"
  std::string chain_pem;            // server certificate, then the authority
  std::string key_pem;
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // Told the bound ports once both listeners listen (tests bind port 0).
  std::function<void(std::uint16_t http, std::uint16_t https)> on_listening;
  // Where connections run, taken in turn; each must be run by one thread only. Empty: on
  // strands of the service's own executor.
  std::vector<asio::any_io_executor> connection_executors;
};

// Runs both listeners until one stops; returns its error. A port that cannot be bound or a
// certificate that cannot be loaded ends it at once. Connections run on strands of the
// coroutine's executor.
asio::awaitable<Result<void>> run_https_service(ServiceConfig config,
                                                std::shared_ptr<const Router> plain,
                                                std::shared_ptr<const Router> secure);

// Runs the service again and again, logging "Servidor parou (tentativa {}): {}; tentando de
// novo em 5 s" after each failure and waiting `retry_delay`. make_config gives fresh PEM texts
// for each attempt.
asio::awaitable<void> run_server_forever(
    std::function<ServiceConfig()> make_config, std::shared_ptr<const Router> plain,
    std::shared_ptr<const Router> secure,
    std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(5));

// One io_context per processor, each run by a thread of its own, so that a connection's work
// never passes between threads (no strand, no waking another thread for each step).
class IoPool {
 public:
  IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  ~IoPool();

  // The first context: run by the thread that calls run().
  asio::io_context& main() { return *contexts_.front(); }
  // Every context's executor, the main one first.
  std::vector<asio::any_io_executor> executors() const;
  // Runs all contexts until the main one stops.
  void run();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

}  // namespace tessary::http
