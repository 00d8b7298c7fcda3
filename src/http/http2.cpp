// HTTP/2 over our own TLS stream with nghttp2 doing the framing, HPACK and flow control.
//
// Everything of one connection runs on its strand: the reader feeds received bytes to the
// session, the writer sends what the session produces, and each stream's handler runs as its
// own coroutine. Request bodies reach handlers in pieces of up to a quarter MiB, and the
// flow-control window is given back only for what a handler has taken, so a fast client cannot
// fill our memory.
// Response bodies are pulled from their source when nghttp2 asks for data; until a chunk is
// ready the data provider defers and is resumed later.
//
// Nothing a peer sends is held without bound: decoded header lists are capped, unfinished JSON
// bodies share a budget, and a connection whose streams make no progress is dropped. A stream
// that is reset, or a connection that ends, cancels its handlers and drops their response
// sources at once.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "http/transport.h"

namespace tessary::http {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t max_streams = 256;
// What a client may send on one stream before the handler takes it.
constexpr std::int32_t stream_window = 1 << 20;
// What it may send over all streams together.
constexpr std::int32_t connection_window = 16 << 20;
// Unread request body a finished stream still takes in rather than resetting.
constexpr std::uint64_t discard_limit = 4 << 20;
// A handler is woken once this much body has arrived, so a file is written in large steps
// rather than once per 16 KiB frame; less only at the end or when the client must wait for us.
constexpr std::size_t body_piece = 256 * 1024;
constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t busy_read_size = 128 * 1024;
constexpr std::size_t write_batch = 128 * 1024;
// A write's deadline applies to each piece of this size, so a slow link that keeps taking
// bytes is never cut in the middle of a batch.
constexpr std::size_t write_piece = 64 * 1024;
// RFC 9113 counts each header field as its name, its value and 32 bytes.
constexpr std::size_t field_overhead = 32;

class Connection;

// Counts a piece of the server's own work for as long as it runs.
class Working {
 public:
  explicit Working(int& count) : count_(count) { ++count_; }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
  ~Working() { --count_; }

 private:
  int& count_;
};

struct Stream : std::enable_shared_from_this<Stream> {
  class Reader final : public BodyStream {
   public:
    explicit Reader(Stream& stream) : stream_(stream) {}
    asio::awaitable<Result<Bytes>> read_some() override;

   private:
    Stream& stream_;
  };

  Stream(Connection& connection, std::int32_t id) : connection(connection), id(id) {}

  Connection& connection;
  std::int32_t id;
  Request request;
  std::string authority;
  Reader reader{*this};
  std::size_t header_bytes = 0;      // the decoded header list so far, as RFC 9113 counts it
  bool oversized = false;            // the header list passed the limit: its fields are not kept
  asio::cancellation_signal cancel;  // ends the handler's current wait when the stream goes
  bool answering = false;            // the handler runs, bound to `cancel`

  bool body_ended = false;    // the client sent END_STREAM
  bool closed = false;        // the stream is gone (finished, reset, or the connection ended)
  bool discard = false;       // the handler has answered; later body bytes are only given back
  std::uint64_t arrived = 0;  // body bytes received, taken or not
  std::vector<std::byte> incoming;            // received, not yet taken by the handler
  std::vector<std::byte> delivered;           // taken by the handler, valid until its next read
  std::size_t unconsumed = 0;                 // delivered bytes not yet returned to the window
  std::optional<asio::steady_timer> arrival;  // wakes the handler waiting for body bytes

  Response response;
  Bytes out;  // the chunk being sent
  std::size_t out_pos = 0;
  bool out_last = false;  // nothing follows `out`
  bool pulling = false;
  bool source_failed = false;
};

// The session and its streams; the socket's reading and writing live in SocketConnection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const Router> router, const Limits& limits, asio::any_io_executor ex)
      : router_(std::move(router)),
        limits_(limits),
        executor_(ex),
        wake_(ex),
        watchdog_(ex),
        json_budget_(limits.json_per_connection) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  bool closed() const { return closed_; }

  // Whether the stream's handler should take what has arrived now rather than wait for more.
  bool has_piece(const Stream& stream) const {
    if (stream.closed || stream.body_ended || closed_) return true;
    if (stream.incoming.empty()) return false;
    if (stream.incoming.size() >= body_piece || connection_window_short()) return true;
    // The client cannot send the rest of a piece until some is taken and the window reopens.
    auto missing = body_piece - stream.incoming.size();
    return std::cmp_less(nghttp2_session_get_stream_local_window_size(session_, stream.id),
                         missing);
  }

  // Streams holding part pieces together may have taken nearly all of the connection's window;
  // then every one of them must hand over what it has so the window can reopen.
  bool connection_window_short() const {
    return std::cmp_less(nghttp2_session_get_local_window_size(session_), body_piece);
  }

  // While one request's body is all the connection carries, the rest of it, as far as the
  // windows let the client send, is what the client means to send next. With other streams
  // open it is not, since their frames must not wait for a body's.
  std::size_t body_to_come() const {
    if (streams_.size() != 1) return 0;
    const auto& [id, stream] = *streams_.begin();
    auto length = stream->request.body.length();
    if (stream->discard || stream->body_ended || !length || *length <= stream->arrived) return 0;
    auto windows = std::min(nghttp2_session_get_local_window_size(session_),
                            nghttp2_session_get_stream_local_window_size(session_, id));
    if (windows <= 0) return 0;
    return std::min<std::uint64_t>(*length - stream->arrived, std::uint64_t(windows));
  }

  // The handler is done with n bytes of the stream's body: let the client send more.
  void consume(Stream& stream, std::size_t n) {
    if (closed_ || n == 0) return;
    nghttp2_session_consume(session_, stream.id, n);
    wake_writer();
  }

  void wake_writer() { wake_.cancel(); }

  static void wake(Stream& stream) {
    if (stream.arrival) stream.arrival->cancel();
  }

  asio::any_io_executor executor() const { return executor_; }

  // A handler waits for the client's body: until it has it, the connection's progress is up
  // to the client.
  void waiting_on_client(bool waiting) { waiting ? --working_ : ++working_; }

 protected:
  virtual void expect(std::size_t plaintext) = 0;
  virtual void close_socket() = 0;

  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, send_data);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_auto_window_update(options, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_bytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
    progress_ = std::chrono::steady_clock::now();
    watch();
    return true;
  }

  // Feeds received bytes to the session; false when the client broke the protocol.
  bool received(const std::uint8_t* data, std::size_t n) {
    if (nghttp2_session_mem_recv(session_, data, n) < 0) return false;
    if (connection_window_short())
      for (auto& [id, stream] : streams_)
        if (!stream->incoming.empty()) wake(*stream);
    expect(body_to_come());
    wake_writer();
    return true;
  }

  // Collects frames from the session into one write; false on a session error.
  bool fill_write_buffer() {
    if (closed_) return true;
    while (pending_.size() < write_batch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      pending_.insert(pending_.end(), data, data + n);
    }
    return true;
  }

  bool session_done() const {
    return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
  }

  // A write is under way: it must progress within the transfer limit.
  void writing(bool now_writing) {
    writing_ = now_writing;
    write_progress_ = std::chrono::steady_clock::now();
    if (!now_writing && pending_carries_payload_) progressed();
  }

  void progressed() { progress_ = std::chrono::steady_clock::now(); }

  // Ends the connection: nothing more is read or written, and every handler is cancelled.
  void drop() {
    closed_ = true;
    watchdog_.cancel();
    close_socket();
    wake_writer();
  }

  // After both loops have ended.
  void finish() {
    closed_ = true;
    watchdog_.cancel();
    ending_sources_.clear();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) end_stream(*stream);
  }

  std::vector<std::uint8_t> pending_;
  bool pending_carries_payload_ = false;  // pending_ holds response headers or body bytes
  // Sources whose body ends in pending_: told it was sent once pending_ has been written.
  std::vector<std::unique_ptr<BodySource>> ending_sources_;
  bool closed_ = false;

 private:
  // Checks now and then that the connection still moves. A handler at work (a long poll, an
  // approval, a file being read) keeps it alive; a client that neither sends nor reads does
  // not, whether it stopped mid-body or holds its window shut.
  void watch() {
    auto period = std::min(limits_.idle, limits_.transfer) / 8;
    watchdog_.expires_after(
        std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(10)));
    watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      if (self->stalled()) return self->drop();
      self->watch();
    });
  }

  bool stalled() {
    auto now = std::chrono::steady_clock::now();
    if (writing_ && now - write_progress_ >= limits_.transfer) return true;
    if (working_ > 0) progress_ = now;
    return now - progress_ >= limits_.idle;
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The stream is gone: its handler stops waiting and its response source is dropped (a
  // file closed) now rather than when the connection ends.
  void end_stream(Stream& stream) {
    stream.closed = true;
    wake(stream);
    if (stream.answering) stream.cancel.emit(asio::cancellation_type::terminal);
    if (!stream.pulling) stream.response.body = std::string();
  }

  void dispatch(Stream& stream) {
    auto& request = stream.request;
    if (!stream.authority.empty() && !request.header("host"))
      request.headers.push_back({"host", stream.authority});
    std::optional<std::uint64_t> length;
    if (auto text = request.header("content-length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (ec == std::errc() && end == text->data() + text->size()) length = value;
    }
    request.body = Body(&stream.reader, length);
    request.body.set_budget(&json_budget_);
    // Started once the current nghttp2 call has returned, like every coroutine here; the
    // stream's cancellation reaches it while it runs.
    asio::post(executor_, [self = shared_from_this(), stream = stream.shared_from_this()] {
      stream->answering = true;
      asio::co_spawn(
          self->executor_, answer(self, stream),
          asio::bind_cancellation_slot(
              stream->cancel.slot(), [stream](std::exception_ptr) { stream->answering = false; }));
    });
  }

  static asio::awaitable<void> answer(std::shared_ptr<Connection> self,
                                      std::shared_ptr<Stream> stream) {
    // Reset before its handler began (rapid reset): nothing to do.
    if (stream->closed || self->closed_) co_return;
    // A cancelled handler sees its waits end and carries on to its answer; nothing throws.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto response = co_await handle(*self, *stream);
    if (stream->closed || self->closed_) co_return;
    // Body bytes the handler did not take go back to the window, and the client may stop
    // sending the rest.
    stream->discard = true;
    self->expect(0);
    self->consume(*stream, stream->unconsumed + stream->incoming.size());
    stream->unconsumed = 0;
    stream->incoming.clear();
    self->submit(*stream, std::move(response));
  }

  static asio::awaitable<Response> handle(Connection& self, Stream& stream) {
    Working working(self.working_);
    co_return co_await self.router_->handle(stream.request);
  }

  void submit(Stream& stream, Response response) {
    stream.response = std::move(response);
    auto& r = stream.response;
    std::vector<std::string> names;
    names.reserve(r.headers.size());
    std::vector<nghttp2_nv> fields;
    fields.reserve(r.headers.size() + 2);
    auto status = std::to_string(r.status);
    auto add = [&fields](std::string_view name, std::string_view value) {
      fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& field : r.headers) {
      names.push_back(lower_case(field.name));
      if (is_connection_field(names.back())) continue;
      add(names.back(), field.value);
    }

    BodySource* source = nullptr;
    if (auto* text = std::get_if<std::string>(&r.body))
      stream.out = std::as_bytes(std::span(*text));
    else if (auto* view = std::get_if<Bytes>(&r.body))
      stream.out = *view;
    else
      source = std::get<std::unique_ptr<BodySource>>(r.body).get();
    stream.out_last = source == nullptr;

    bool with_body = r.status >= 200 && r.status != 204 && r.status != 304;
    std::string length_text;
    if (with_body) {
      auto length = source ? source->size() : std::optional<std::uint64_t>(stream.out.size());
      if (length) {
        length_text = std::to_string(*length);
        add("content-length", length_text);
      }
    }
    bool send_data =
        with_body && stream.request.method != "HEAD" && (source || !stream.out.empty());
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_data;
    nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                            send_data ? &provider : nullptr);
    wake_writer();
  }

  // Fetches the next chunk of a pulled body, then lets nghttp2 send it.
  void pull(Stream& stream) {
    if (stream.pulling) return;
    stream.pulling = true;
    later(pull_next(shared_from_this(), stream.shared_from_this()));
  }

  // Starts a coroutine once the current nghttp2 call has returned: co_spawn alone would run
  // its first steps right here, inside nghttp2's callback.
  void later(asio::awaitable<void> task) {
    asio::post(executor_, [this, task = std::move(task)]() mutable {
      asio::co_spawn(executor_, std::move(task), asio::detached);
    });
  }

  static asio::awaitable<void> pull_next(std::shared_ptr<Connection> self,
                                         std::shared_ptr<Stream> stream) {
    if (stream->closed || self->closed_) {
      stream->pulling = false;
      stream->response.body = std::string();
      co_return;
    }
    auto chunk =
        co_await next_chunk(*self, *std::get<std::unique_ptr<BodySource>>(stream->response.body));
    stream->pulling = false;
    if (stream->closed || self->closed_) {
      stream->response.body = std::string();
      co_return;
    }
    if (!chunk) {
      stream->source_failed = true;
    } else {
      stream->out = *chunk;
      stream->out_pos = 0;
      stream->out_last = chunk->empty();
    }
    nghttp2_session_resume_data(self->session_, stream->id);
    self->wake_writer();
  }

  static asio::awaitable<Result<Bytes>> next_chunk(Connection& self, BodySource& source) {
    Working working(self.working_);
    co_return co_await source.next();
  }

  // Sizes the next DATA frame; send_data then copies it straight from the chunk into the
  // write buffer, sparing a copy through nghttp2's own frame buffer.
  static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& self = *static_cast<Connection*>(user);
    auto& stream = *static_cast<Stream*>(source->ptr);
    if (stream.source_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto left = stream.out.size() - stream.out_pos;
    if (left == 0) {
      if (stream.out_last) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      self.pull(stream);
      return NGHTTP2_ERR_DEFERRED;
    }
    auto n = std::min(left, length);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == left && stream.out_last) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int send_data(nghttp2_session*, nghttp2_frame*, const std::uint8_t* header,
                       std::size_t length, nghttp2_data_source* source, void* user) {
    auto& self = *static_cast<Connection*>(user);
    auto& stream = *static_cast<Stream*>(source->ptr);
    // nghttp2 offers the same frame again once the batch has gone out.
    if (self.pending_.size() >= write_batch) return NGHTTP2_ERR_WOULDBLOCK;
    // No padding callback is set, so a DATA frame is its header and the data.
    auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.out.data()) + stream.out_pos;
    self.pending_.insert(self.pending_.end(), header, header + 9);
    self.pending_.insert(self.pending_.end(), bytes, bytes + length);
    stream.out_pos += length;
    // Only now may the source refill the chunk's buffer: fetch the next one meanwhile.
    if (stream.out_pos == stream.out.size() && !stream.out_last) self.pull(stream);
    return 0;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = *static_cast<Connection*>(user);
    auto stream = std::make_shared<Stream>(self, frame->hd.stream_id);
    stream->request.peer = self.peer_;
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    self.streams_.emplace(frame->hd.stream_id, std::move(stream));
    self.progressed();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = *static_cast<Connection*>(user);
    auto* stream = self.find(frame->hd.stream_id);
    if (!stream || stream->oversized) return 0;
    // HPACK lets a few bytes on the wire name a large field again and again: what is kept is
    // counted as decoded, and past the limit nothing more is kept.
    stream->header_bytes += name_length + value_length + field_overhead;
    if (stream->header_bytes > self.limits_.header_bytes) {
      stream->oversized = true;
      stream->request = Request();
      stream->authority.clear();
      return 0;
    }
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    auto& request = stream->request;
    if (key == ":method") {
      request.method = text;
    } else if (key == ":path") {
      auto question = text.find('?');
      request.path = text.substr(0, question);
      if (question != std::string_view::npos) request.query = text.substr(question + 1);
    } else if (key == ":authority") {
      stream->authority = text;
    } else if (!key.starts_with(':')) {
      request.headers.push_back({std::string(key), std::string(text)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) self.progressed();
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream->body_ended = true;
      wake(*stream);
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (stream->oversized) {
      stream->discard = true;
      self.submit(*stream, text_response(431, "cabeçalhos grandes demais"));
    } else {
      self.dispatch(*stream);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t length, void* user) {
    auto& self = *static_cast<Connection*>(user);
    auto* stream = self.find(id);
    if (stream) {
      stream->arrived += length;
      self.progressed();
    }
    if (!stream || stream->discard) {
      nghttp2_session_consume(session, id, length);
      return 0;
    }
    auto bytes = reinterpret_cast<const std::byte*>(data);
    stream->incoming.insert(stream->incoming.end(), bytes, bytes + length);
    if (self.has_piece(*stream)) wake(*stream);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& self = *static_cast<Connection*>(user);
    self.pending_carries_payload_ = true;
    self.progressed();
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* stream = self.find(frame->hd.stream_id);
    // The body's last frame is in the write buffer: its source hears of it once that is written.
    if (stream && frame->hd.type == NGHTTP2_DATA) {
      if (auto* source = std::get_if<std::unique_ptr<BodySource>>(&stream->response.body)) {
        self.ending_sources_.push_back(std::move(*source));
        stream->response.body = std::string();
      }
    }
    // The answer is complete but the client is still sending a body nobody reads. A short
    // rest is taken and dropped (some clients treat an early reset as a failure); a long one
    // is stopped with a reset without error rather than carried for nothing.
    if (stream && !stream->body_ended) {
      auto length = stream->request.body.length();
      if (!length || *length > stream->arrived + discard_limit)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Connection*>(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    auto stream = std::move(it->second);
    self.streams_.erase(it);
    self.expect(0);
    // Bytes still held for the stream no longer count against the connection.
    nghttp2_session_consume_connection(session, stream->incoming.size() + stream->unconsumed);
    stream->incoming.clear();
    stream->unconsumed = 0;
    self.end_stream(*stream);
    return 0;
  }

  std::shared_ptr<const Router> router_;
  Limits limits_;
  asio::any_io_executor executor_;

 protected:
  asio::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  asio::ip::address peer_;  // given to each request

 private:
  asio::steady_timer watchdog_;
  JsonBudget json_budget_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::chrono::steady_clock::time_point progress_;  // a request, body bytes, a window, a frame out
  std::chrono::steady_clock::time_point write_progress_;
  bool writing_ = false;
  int working_ = 0;  // handlers and sources doing the server's own work
};

void expect_more(TlsStream& stream, std::size_t plaintext) {
  stream.expect(plaintext);
}
void expect_more(asio::local::stream_protocol::socket&, std::size_t) {}

void close_now(TlsStream& stream) {
  stream.close();
}

asio::ip::address peer_of(TlsStream& stream) {
  return peer_address(stream.socket());
}
asio::ip::address peer_of(asio::local::stream_protocol::socket&) {
  return {};
}
void close_now(asio::local::stream_protocol::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

template <class Socket>
class SocketConnection final : public Connection {
 public:
  SocketConnection(Socket& socket, std::shared_ptr<const Router> router, const Limits& limits,
                   asio::any_io_executor ex)
      : Connection(std::move(router), limits, ex), socket_(socket) {
    peer_ = peer_of(socket);
  }

  asio::awaitable<void> run() {
    if (!start_session()) co_return;
    co_await (read_loop() && write_loop());
    finish();
  }

 private:
  void expect(std::size_t plaintext) override { expect_more(socket_, plaintext); }
  void close_socket() override { close_now(socket_); }

  asio::awaitable<void> read_loop() {
    // Small while the connection carries requests, larger once a body fills it.
    std::vector<std::uint8_t> buffer(read_size);
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec || closed_) break;
      if (!received(buffer.data(), n)) break;
      if (n == buffer.size() && n < busy_read_size) buffer.resize(busy_read_size);
      if (!nghttp2_session_want_read(session_)) co_return;  // the writer finishes up
    }
    // The client is gone or broke the protocol: nothing more can be sent either.
    drop();
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      if (!fill_write_buffer()) break;
      if (!pending_.empty()) {
        // Named: GCC 12 mishandles a co_await inside the condition.
        bool written = co_await write_pending();
        if (!written) break;
        continue;
      }
      if (closed_ || session_done()) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
    }
    drop();
  }

  asio::awaitable<bool> write_pending() {
    for (std::size_t at = 0; at < pending_.size();) {
      auto piece = std::min(pending_.size() - at, write_piece);
      writing(true);
      auto [ec, n] =
          co_await asio::async_write(socket_, asio::buffer(pending_.data() + at, piece), use_tuple);
      writing(false);
      if (ec) co_return false;
      at += n;
    }
    pending_.clear();
    pending_carries_payload_ = false;
    for (auto& source : std::exchange(ending_sources_, {})) source->sent();
    co_return true;
  }

  Socket& socket_;
};

asio::awaitable<Result<Bytes>> Stream::Reader::read_some() {
  auto& s = stream_;
  // The previous chunk is done with: the client may send that much more.
  s.connection.consume(s, s.unconsumed);
  s.unconsumed = 0;
  while (!s.connection.has_piece(s)) {
    if (!s.arrival) s.arrival.emplace(s.connection.executor());
    s.arrival->expires_at(asio::steady_timer::time_point::max());
    s.connection.waiting_on_client(true);
    co_await s.arrival->async_wait(use_tuple);
    s.connection.waiting_on_client(false);
  }
  if (!s.incoming.empty()) {
    std::swap(s.incoming, s.delivered);
    s.incoming.clear();
    s.unconsumed = s.delivered.size();
    co_return Bytes(s.delivered);
  }
  if (!s.body_ended) co_return fail("o cliente cancelou o envio");
  co_return Bytes{};
}

template <class Socket>
asio::awaitable<void> serve(Socket& socket, std::shared_ptr<const Router> router,
                            const Limits& limits) {
  auto connection = std::make_shared<SocketConnection<Socket>>(socket, std::move(router), limits,
                                                               co_await asio::this_coro::executor);
  co_await connection->run();
}

}  // namespace

asio::awaitable<void> serve_http2(TlsStream& stream, std::shared_ptr<const Router> router,
                                  const Limits& limits) {
  co_await serve(stream, std::move(router), limits);
}

asio::awaitable<void> serve_http2(asio::local::stream_protocol::socket& socket,
                                  std::shared_ptr<const Router> router, const Limits& limits) {
  co_await serve(socket, std::move(router), limits);
}

}  // namespace tessary::http
