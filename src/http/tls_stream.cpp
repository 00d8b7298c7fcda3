// The TLS stream's synchronous half: the BIO between OpenSSL and our byte queues, and one
// step of each operation.
#include "http/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <stdexcept>

#include "platform/platform.h"

namespace tessary::http {

namespace tls_detail {

namespace {

// Socket reads go into room for one full record; a read that fills it (a body arriving)
// grows the room so that one read brings several records.
constexpr std::size_t record_input_size = 16 * 1024 + 512;
constexpr std::size_t busy_input_size = 128 * 1024;

Core* core_of(BIO* bio) {
  return static_cast<Core*>(BIO_get_data(bio));
}

int bio_read(BIO* bio, char* out, std::size_t size, std::size_t* read) {
  auto* core = core_of(bio);
  BIO_clear_retry_flags(bio);
  if (core->unread() == 0) {
    if (core->eof) return 0;
    BIO_set_retry_read(bio);
    return 0;
  }
  auto n = std::min(size, core->unread());
  std::memcpy(out, core->in.get() + core->in_begin, n);
  core->in_begin += n;
  *read = n;
  return 1;
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  core_of(bio)->queued.insert(core_of(bio)->queued.end(), data, data + size);
  *written = size;
  return 1;
}

long bio_ctrl(BIO*, int command, long, void*) {
  // OpenSSL flushes after each flight; the queue is flushed by the write operations.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* queue_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessary queue");
    if (!m || !BIO_meth_set_read_ex(m, bio_read) || !BIO_meth_set_write_ex(m, bio_write) ||
        !BIO_meth_set_ctrl(m, bio_ctrl))
      throw std::runtime_error("BIO_meth_new");
    return m;
  }();
  return method;
}

error_code openssl_error(int result, SSL* ssl) {
  int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  unsigned long code = ERR_get_error();
  if (kind == SSL_ERROR_SSL && code != 0 &&
      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return boost::asio::ssl::error::stream_truncated;
  if (code != 0) return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
  return boost::asio::ssl::error::stream_truncated;
}

}  // namespace

Core::Core(asio::ip::tcp::socket s, SSL_CTX* context)
    : socket(std::move(s)),
      ssl(SSL_new(context)),
      deadline(socket.get_executor()),
      low_water_limit(socket.get_executor()) {
  if (!ssl) throw std::runtime_error("SSL_new");
  BIO* bio = BIO_new(queue_method());
  if (!bio) throw std::runtime_error("BIO_new");
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns it, one reference for both directions
  SSL_set_accept_state(ssl.get());
}

asio::mutable_buffer Core::input_space() {
  // Allocated without clearing: every byte is written by a socket read before it is used.
  if (!in || (filled && in_size < busy_input_size)) {
    auto size = filled ? busy_input_size : record_input_size;
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (in) std::memcpy(bigger.get(), in.get() + in_begin, unread());
    in_end = unread();
    in_begin = 0;
    in = std::move(bigger);
    in_size = size;
  }
  if (in_begin == in_end) in_begin = in_end = 0;
  if (in_end == in_size && in_begin > 0) {
    std::memmove(in.get(), in.get() + in_begin, unread());
    in_end -= in_begin;
    in_begin = 0;
  }
  return asio::buffer(in.get() + in_end, in_size - in_end);
}

void Core::received(error_code& ec, std::size_t n) {
  if (ec == asio::error::eof) {
    eof = true;
    ec = {};
  }
  filled = n > 0 && in_end + n == in_size;
  in_end += n;
}
std::size_t Core::decrypt(asio::mutable_buffer into, error_code& ec) {
  std::size_t total = 0;
  auto* out = static_cast<char*>(into.data());
  // Once per call: a record read without error leaves the queue empty for the next one.
  ERR_clear_error();
  while (total < into.size()) {
    std::size_t got = 0;
    int result = SSL_read_ex(ssl.get(), out + total, into.size() - total, &got);
    if (result == 1) {
      total += got;
      continue;
    }
    if (SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_READ && total == 0)
      ec = openssl_error(result, ssl.get());
    break;
  }
  // A connection between small requests (or waiting on a long poll) keeps no input room.
  if (unread() == 0 && in_size == record_input_size) {
    in.reset();
    in_size = in_begin = in_end = 0;
  }
  return total;
}

void Core::set_low_water() {
  // The most a TLS record holds with its header and tag, and the highest mark worth setting.
  constexpr std::size_t max_record = 16 * 1024 + 256, max_mark = 256 * 1024;
  constexpr auto low_water_patience = std::chrono::milliseconds(20);
  // What is here already, or half a record inside OpenSSL, need not come from the socket;
  // a mark above what is certain to come would leave the read waiting for ever.
  std::size_t here = unread() + std::size_t(SSL_pending(ssl.get())) + max_record;
  std::size_t wanted = std::min(expected, max_mark);
  std::size_t mark = wanted > here ? wanted - here : 1;
  if (mark != low_water &&
      platform::set_receive_low_water(platform::NativeHandle(socket.native_handle()),
                                      static_cast<int>(mark)))
    low_water = mark;
  if (low_water == 1) return;
  // A peer may stop short of what it meant to send (an HTTP/2 client cancelling an upload
  // and asking for something else): then the mark goes and whatever came is read.
  low_water_limit.expires_after(low_water_patience);
  low_water_limit.async_wait([weak = weak_from_this()](error_code ec) {
    auto core = weak.lock();
    if (ec || !core) return;
    core->expected = 0;
    core->set_low_water();
  });
}

std::size_t Core::encrypt(asio::const_buffer from, error_code& ec) {
  std::size_t written = 0;
  ERR_clear_error();
  int result = SSL_write_ex(ssl.get(), from.data(), from.size(), &written);
  if (result != 1) ec = openssl_error(result, ssl.get());
  return written;
}

bool Core::handshake_step(error_code& ec) {
  ERR_clear_error();
  int result = SSL_do_handshake(ssl.get());
  if (result == 1) return true;
  if (SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_READ)
    ec = openssl_error(result, ssl.get());
  return false;
}

void Core::shutdown_step() {
  ERR_clear_error();
  SSL_shutdown(ssl.get());
}

bool Core::take_output() {
  sending.clear();
  if (queued.empty()) return false;
  sending.swap(queued);
  return true;
}

}  // namespace tls_detail

namespace {

// One wait at a time watches the deadline; moving the deadline later costs no timer change.
void watch_deadline(const std::shared_ptr<tls_detail::Core>& core) {
  core->watching = true;
  core->deadline.expires_at(core->deadline_at);
  core->deadline.async_wait([weak = std::weak_ptr(core)](boost::system::error_code ec) {
    auto core = weak.lock();
    if (ec || !core) return;  // re-armed, or the connection is gone
    core->watching = false;
    if (core->deadline_at == std::chrono::steady_clock::time_point::max()) return;
    if (core->deadline_at > std::chrono::steady_clock::now()) return watch_deadline(core);
    boost::system::error_code ignored;
    core->socket.close(ignored);
  });
}

}  // namespace

void TlsStream::expires_after(std::chrono::steady_clock::duration limit) {
  core_->deadline_at = std::chrono::steady_clock::now() + limit;
  if (!core_->watching || core_->deadline_at < core_->deadline.expiry()) watch_deadline(core_);
}

void TlsStream::expires_never() {
  core_->deadline_at = std::chrono::steady_clock::time_point::max();
}

void TlsStream::expect(std::size_t plaintext) {
  core_->expected = plaintext;
  if (plaintext == 0) core_->set_low_water();
}

void TlsStream::close() {
  boost::system::error_code ignored;
  core_->deadline.cancel();
  core_->socket.close(ignored);
}

}  // namespace tessary::http
