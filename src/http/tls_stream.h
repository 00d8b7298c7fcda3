// A server-side TLS stream over a TCP socket, driven through our own OpenSSL BIO.
//
// OpenSSL encrypts and decrypts straight between the caller's buffers and two plain byte
// queues; the socket moves those queues in large reads and writes. One socket read or write
// then carries several TLS records, and a record costs no asynchronous operation of its own.
// It meets Asio's AsyncReadStream and AsyncWriteStream, so Beast reads and writes HTTP/1.1 on
// it; like any Asio stream it takes one read and one write at a time, which may overlap.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace tessary::http {

namespace tls_detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// What the connection owns; shared with its deadline timer's handler.
struct Core : std::enable_shared_from_this<Core> {
  Core(asio::ip::tcp::socket s, SSL_CTX* context);
  Core(const Core&) = delete;  // OpenSSL's BIO points at it
  Core& operator=(const Core&) = delete;

  // Bytes read from the socket that OpenSSL has not taken yet.
  std::size_t unread() const { return in_end - in_begin; }
  // Room at the end of the input buffer for the next socket read.
  asio::mutable_buffer input_space();
  // Takes in what a socket read brought; the end of the stream is kept as a flag, since
  // OpenSSL still has records to give from before it.
  void received(error_code& ec, std::size_t n);

  // Decrypts into `into`: the count, 0 when more bytes from the socket are needed, or an error.
  std::size_t decrypt(asio::mutable_buffer into, error_code& ec);
  // Encrypts `from` into the output queue; the count taken.
  std::size_t encrypt(asio::const_buffer from, error_code& ec);
  // One handshake step: true when done; false with no error when it needs the next bytes.
  bool handshake_step(error_code& ec);
  void shutdown_step();
  // Moves the queued records to the sending buffer; false when there is nothing to send.
  bool take_output();

  asio::ip::tcp::socket socket;
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL, FreeSsl> ssl;
  asio::steady_timer deadline;
  std::chrono::steady_clock::time_point deadline_at = std::chrono::steady_clock::time_point::max();
  bool watching = false;
  std::unique_ptr<char[]> in;  // socket → OpenSSL
  std::size_t in_size = 0, in_begin = 0, in_end = 0;
  bool filled = false;  // the last socket read filled all the room there was
  bool eof = false;
  std::vector<char> queued;            // OpenSSL → socket, written by OpenSSL at any time
  std::vector<char> sending;           // what a socket write now carries
  std::size_t expected = 0;            // plaintext the peer is yet to send without waiting for us
  std::size_t low_water = 1;           // the socket's SO_RCVLOWAT
  asio::steady_timer low_water_limit;  // how long a read waits for the mark

  // Sets the socket's low-water mark before a read waits on it, from what is yet to come.
  void set_low_water();
};

// Completes in the caller's own executor, never from inside the initiating call.
template <class Self, class... Args>
void finish(Self& self, bool inline_call, Args... args) {
  if (inline_call) {
    auto executor = asio::get_associated_executor(self);
    asio::post(executor, [self = std::move(self), args...]() mutable { self.complete(args...); });
    return;
  }
  self.complete(args...);
}

// Decrypts what has arrived; reads the socket only when OpenSSL needs more.
struct ReadOp {
  Core& core;
  asio::mutable_buffer into;
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    bool inline_call = !std::exchange(started, true);
    if (!inline_call) {
      core.received(ec, n);
      if (ec) return self.complete(ec, std::size_t{0});
    }
    auto got = core.decrypt(into, ec);
    core.expected -= std::min(core.expected, got);
    if (got > 0 || ec || into.size() == 0) return finish(self, inline_call, ec, got);
    if (core.eof) return finish(self, inline_call, error_code(asio::error::eof), std::size_t{0});
    core.set_low_water();
    core.socket.async_read_some(core.input_space(), std::move(self));
  }
};

template <class Buffers>
struct WriteOp {
  Core& core;
  boost::beast::buffers_suffix<Buffers> rest;
  std::size_t total = 0;
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    bool inline_call = !std::exchange(started, true);
    if (ec) return finish(self, inline_call, ec, std::size_t{0});
    for (;;) {
      // Records gather up to a batch, which goes out before more is encrypted: few socket
      // writes, and memory stays bounded.
      bool more = asio::buffer_size(rest) > 0;
      if (more && core.queued.size() < batch) {
        total += encrypt_next(ec);
        if (ec) return finish(self, inline_call, ec, std::size_t{0});
        continue;
      }
      if (core.take_output())
        return asio::async_write(core.socket, asio::buffer(core.sending), std::move(self));
      return finish(self, inline_call, ec, total);
    }
  }

  // Small pieces (a header and its short body) become one record.
  std::size_t encrypt_next(error_code& ec) {
    asio::const_buffer first;
    for (auto it = asio::buffer_sequence_begin(rest); it != asio::buffer_sequence_end(rest); ++it)
      if (first = *it; first.size() > 0) break;
    std::size_t taken = 0;
    if (first.size() >= record) {
      taken = core.encrypt(asio::buffer(first.data(), std::min(first.size(), batch)), ec);
    } else {
      thread_local std::array<char, record> joined;
      auto n = asio::buffer_copy(asio::buffer(joined), rest);
      taken = core.encrypt(asio::buffer(joined.data(), n), ec);
    }
    rest.consume(taken);
    return taken;
  }

  static constexpr std::size_t record = 16 * 1024, batch = 64 * 1024;
};

struct HandshakeOp {
  Core& core;
  enum class Step { start, reading, writing } step = Step::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    bool inline_call = step == Step::start;
    if (step == Step::reading) core.received(ec, n);
    if (ec) return finish(self, inline_call, ec);
    bool done = core.handshake_step(ec);
    if (ec) return finish(self, inline_call, ec);
    if (core.take_output()) {
      step = Step::writing;
      return asio::async_write(core.socket, asio::buffer(core.sending), std::move(self));
    }
    if (done) return finish(self, inline_call, ec);
    if (core.eof) return finish(self, inline_call, error_code(asio::error::eof));
    step = Step::reading;
    core.socket.async_read_some(core.input_space(), std::move(self));
  }
};

struct ShutdownOp {
  Core& core;
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    bool inline_call = !std::exchange(started, true);
    if (inline_call) {
      core.shutdown_step();
      if (core.take_output())
        return asio::async_write(core.socket, asio::buffer(core.sending), std::move(self));
    }
    finish(self, inline_call, ec);
  }
};

}  // namespace tls_detail

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
      : core_(std::make_shared<tls_detail::Core>(std::move(socket), context)) {}

  executor_type get_executor() { return core_->socket.get_executor(); }
  SSL* native_handle() { return core_->ssl.get(); }
  boost::asio::ip::tcp::socket& socket() { return core_->socket; }

  // Closes the socket when a read or write has not finished by then.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  void close();

  // The peer means to send at least `plaintext` more bytes without waiting for us (the rest
  // of a body): until `expect(0)`, a read waiting on the socket is woken once a good part of
  // them has arrived rather than for every segment. Each wake-up also costs the sender, so a
  // bulk upload goes faster with fewer of them. Should the peer stop short, the read waits
  // only a moment longer.
  void expect(std::size_t plaintext);

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::HandshakeOp{*core_}, token, core_->socket);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b = *it; b.size() > 0) {
        first = b;
        break;
      }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::ReadOp{*core_, first}, token, core_->socket);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::WriteOp<Buffers>{*core_, boost::beast::buffers_suffix<Buffers>(buffers)}, token,
        core_->socket);
  }
  // Sends close_notify; the peer's answer is not awaited.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::ShutdownOp{*core_}, token, core_->socket);
  }

 private:
  std::shared_ptr<tls_detail::Core> core_;
};

}  // namespace tessary::http
