// A hostile HTTP/2 peer against the service in-process over real TLS: a raw client of our own
// sends the frames a browser never would, and after each attack the service still answers,
// holds nothing for the attacker and has no handler left waiting for nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "command_support.h"
#include "http/http.h"

namespace tessary::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the whole file in binary; a missing file gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The test process's resident memory.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Waits until the condition holds, at most `limit`.
template <class Condition>
bool eventually(Condition condition, Clock::duration limit) {
  // The condition is tested before the deadline, so one that holds at once passes even with a zero
  // limit; otherwise it is polled every 10 ms.
  auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What the handlers have running right now.
struct Live {
  // Atomic because the handlers change the counts on the service's two io threads while the test
  // thread reads them.
  std::atomic<int> waits{0};    // handlers waiting on the server's side
  std::atomic<int> sources{0};  // response bodies not yet dropped
};

// Counts one live object in the given counter from construction to destruction; not copyable, so
// no copy can decrement twice.
class Counted {
 public:
  explicit Counted(std::atomic<int>& count) : count_(count) { ++count_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --count_; }

 private:
  std::atomic<int>& count_;
};

// Passes size and chunks through to the file source; only its lifetime matters, kept in
// Live::sources so the tests see when the server lets go of a response body.
class CountedSource final : public BodySource {
 public:
  CountedSource(std::unique_ptr<BodySource> file, std::atomic<int>& live)
      : file_(std::move(file)), counted_(live) {}
  std::optional<std::uint64_t> size() const override { return file_->size(); }
  asio::awaitable<Result<Bytes>> next() override { return file_->next(); }

 private:
  std::unique_ptr<BodySource> file_;
  Counted counted_;
};

struct Thing {
  std::string name;
};
// A body without a "name" key makes at() throw, which read_json_as is left to turn into an error
// response.
void from_json(const nlohmann::json& json, Thing& thing) {
  json.at("name").get_to(thing.name);
}

std::shared_ptr<Router> hostile_test_router(const fs::path& download, Live& live,
                                            Clock::duration work_time) {
  auto router = std::make_shared<Router>();
  router->body_limit(std::nullopt);
  router->route("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "olá"); });
  // A long poll nothing answers.
  router->route("GET", "/poll", [&live](Request&) -> asio::awaitable<Response> {
    // The guard lives in the coroutine frame, so live.waits drops when the frame is destroyed,
    // whether the wait ends or the stream is dropped first; the tests expect 0 long before the 30
    // s wait could end.
    Counted counted(live.waits);
    Later<bool> never;
    co_await never.wait(30s);
    co_return text_response(200, "nada");
  });
  // Work on the server's side that outlasts the idle limit.
  router->route("GET", "/work", [&live, work_time](Request&) -> asio::awaitable<Response> {
    Counted counted(live.waits);
    // as_tuple keeps a cancelled wait from throwing; the wait lasts work_time, three times the
    // idle limit in Service.
    asio::steady_timer timer(co_await asio::this_coro::executor, work_time);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return text_response(200, "feito");
  });
  router->route("GET", "/download", [download, &live](Request&) -> asio::awaitable<Response> {
    auto file = file_source(download);
    // A file that cannot be opened answers 410 with the error text instead of a body.
    if (!file) co_return text_response(410, file.error().text());
    // The body is wrapped so live.sources tracks the open file until the server drops the
    // response.
    co_return Response{.status = 200,
                       .headers = {},
                       .body = std::make_unique<CountedSource>(std::move(*file), live.sources)};
  });
  router->route("POST", "/things", [](Request& request) -> asio::awaitable<Response> {
    auto thing = co_await read_json_as<Thing>(request);
    // A body that fails to read or parse is answered with the error response read_json_as gave.
    if (!thing) co_return std::move(thing.error());
    co_return json_response({{"name", thing->name}});
  });
  router->route("PUT", "/upload", [](Request& request) -> asio::awaitable<Response> {
    std::uint64_t bytes = 0;
    for (;;) {
      auto chunk = co_await request.body.read_some();
      if (!chunk) co_return text_response(400, chunk.error().text());
      // An empty chunk marks the end of the body; the answer is the total byte count, so 12 chunks
      // of 100 bytes give "1200".
      if (chunk->empty()) break;
      bytes += chunk->size();
    }
    co_return text_response(200, std::to_string(bytes));
  });
  return router;
}

// Idle and transfer limits of one second keep the stall tests short; the JSON budgets are 65536
// bytes per connection and 131072 in all, and every other limit keeps its default.
Limits small_limits() {
  Limits limits;
  limits.idle = 1s;
  limits.transfer = 1s;
  limits.json_per_connection = 64 * 1024;
  limits.json_in_all = 128 * 1024;
  return limits;
}

class Service {
 public:
  // The folder name carries the process id, so runs in separate processes do not share
  // certificates or files.
  explicit Service(Limits limits = small_limits())
      : limits_(limits),
        dir_(fs::temp_directory_path() / ("tessary-h2-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    make_certs();
    download_ = dir_ / "big.bin";
    // A 32 MiB file of 'x' bytes served by /download.
    std::ofstream(download_, std::ios::binary) << std::string(download_size, 'x');
    auto router = hostile_test_router(download_, live, 3 * limits.idle);

    ServiceConfig config;
    config.limits = limits;
    config.bind_address = "127.0.0.1";
    // Port 0 lets the system pick free ports; the HTTPS one comes back through on_listening.
    config.http_port = 0;
    config.https_port = 0;
    config.chain_pem = read_file(dir_ / "server.pem") + read_file(dir_ / "ca.pem");
    config.key_pem = read_file(dir_ / "server.key");
    config.handshake_timeout = 2s;
    std::promise<std::uint16_t> port;
    config.on_listening = [&port](std::uint16_t, std::uint16_t https) { port.set_value(https); };
    asio::co_spawn(io_, run_https_service(config, router, router),
                   [](std::exception_ptr, Result<void>) {});
    // Two threads run the io_context, so handlers and connections are served in parallel while the
    // test thread blocks.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Blocks until the service reports it is listening, so every test may connect as soon as the
    // constructor returns.
    https_port = port.get_future().get();
  }

  // The io_context is stopped before the jthreads are cleared, because clearing joins them and
  // run() would not return otherwise.
  ~Service() {
    io_.stop();
    threads_.clear();
    fs::remove_all(dir_);
  }

  // A phone's ordinary request: curl over HTTP/2 (or 1.1), its status and body.
  std::pair<int, std::string> fetch(const std::string& path, const std::string& extra = "",
                                    const std::string& version = "--http2") const {
    // stderr joins the output, so when curl fails the text starts with its error message or "000"
    // and atoi gives status 0; --max-time 2 bounds each fetch.
    auto out = testing::run_command(
        "curl -s -S " + version +
        " --max-time 2 --resolve localhost:" + std::to_string(https_port) + ":127.0.0.1 --cacert " +
        (dir_ / "ca.pem").string() + " -o " + (dir_ / "body").string() + " -w '%{http_code}' " +
        extra + " 'https://localhost:" + std::to_string(https_port) + path + "' 2>&1");
    auto body = read_file(dir_ / "body");
    fs::remove(dir_ / "body");
    return {std::atoi(out.c_str()), body};
  }

  fs::path dir() const { return dir_; }
  const Limits& limits() const { return limits_; }

  static constexpr std::size_t download_size = 32 << 20;
  Live live;
  std::uint16_t https_port = 0;

 private:
  void make_certs() {
    auto d = dir_.string();
    auto quiet = " >/dev/null 2>&1";
    auto run = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0); };
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
        "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=TestCA" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
        "/server.key -out " + d + "/server.csr -subj /CN=localhost" + quiet);
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf" +
        quiet);
  }

  Limits limits_;
  fs::path dir_;
  fs::path download_;
  asio::io_context io_;
  std::vector<std::jthread> threads_;
};

// ---- A raw HTTP/2 client: frames built by hand over blocking OpenSSL ----

std::string hpack_int(std::uint8_t first, int prefix_bits, std::size_t value) {
  // Encodes an HPACK integer: values below the prefix's all-ones mark fit in it, larger ones fill
  // the prefix and continue in 7-bit groups, low bits first.
  std::string out;
  // For example, a 7-bit prefix and value 200: 200 ≥ 127, so 0x7f is written, 73 remains, and it
  // fits one more byte; 126 would fit one byte.
  std::size_t max = (1u << prefix_bits) - 1;
  if (value < max) return std::string(1, char(first | value));
  out.push_back(char(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(char(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(char(value));
  return out;
}

// A field as a literal the server does not index.
std::string literal(std::string_view name, std::string_view value) {
  // The 0x00 first byte is a literal without indexing and a new name; name and value follow with
  // their lengths, no Huffman coding.
  return hpack_int(0x00, 4, 0) + hpack_int(0, 7, name.size()) + std::string(name) +
         hpack_int(0, 7, value.size()) + std::string(value);
}

// The four pseudo-headers come first, then any extra fields, each as a literal that leaves the
// server's dynamic table untouched.
std::string request_block(std::string_view method, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string block = literal(":method", method) + literal(":scheme", "https") +
                      literal(":path", path) + literal(":authority", "localhost");
  for (const auto& [name, value] : fields) block += literal(name, value);
  return block;
}

enum : std::uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, GOAWAY = 7 };
enum : std::uint8_t { WINDOW_UPDATE = 8, CONTINUATION = 9 };
enum : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

// Builds the 9-byte frame header: 24-bit payload length, type, flags and stream id, high bytes
// first; a payload over 16 MiB would not fit the length field.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  auto n = payload.size();
  out += {char(n >> 16), char(n >> 8), char(n), char(type), char(flags)};
  out += {char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  out += payload;
  return out;
}

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Each setting takes six bytes, a 16-bit id and a 32-bit value, in a SETTINGS frame on stream 0.
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (auto [id, value] : entries) payload += std::string{char(id >> 8), char(id)} + be32(value);
  return frame(SETTINGS, 0, 0, payload);
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  return frame(WINDOW_UPDATE, 0, stream, be32(increment));
}

std::string rst_stream(std::uint32_t stream) {
  return frame(RST_STREAM, 0, stream, be32(NGHTTP2_CANCEL));
}

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// A blocking HTTP/2 client for sending frames no ordinary client would send; any failed step in
// the constructor returns early and leaves ready() false, and the destructor frees only what was
// made.
class RawClient {
 public:
  // Connects with ALPN "h2" and sends the preface with these settings.
  explicit RawClient(std::uint16_t port,
                     const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    context_ = SSL_CTX_new(TLS_client_method());
    // ALPN in wire form: a length byte, then the single protocol "h2".
    SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* alpn = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &length);
    // A server that did not choose h2 leaves the client not ready.
    if (std::string_view(reinterpret_cast<const char*>(alpn), length) != "h2") return;
    nghttp2_hd_inflate_new(&inflater_);
    // The connection preface followed by the client's SETTINGS; the inflater exists before any
    // response header block can arrive.
    ready_ = send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings(entries));
  }

  ~RawClient() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ready() const { return ready_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t written = 0;
      // SSL_write_ex may write part of the buffer, so the rest is sent until nothing remains or a
      // write fails.
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) return false;
      bytes.remove_prefix(written);
    }
    return true;
  }

  bool request(std::uint32_t stream, std::string_view method, std::string_view path,
               bool end_stream = true,
               const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return send(frame(HEADERS, END_HEADERS | (end_stream ? END_STREAM : 0), stream,
                      request_block(method, path, fields)));
  }

  // The next frame, or nothing when the connection ended or `limit` passed first.
  std::optional<Frame> next(Clock::duration limit) {
    auto until = Clock::now() + limit;
    // The size test comes first, so payload_length never reads a header that is not there; reading
    // goes on until one whole frame is buffered.
    while (buffer_.size() < 9 || buffer_.size() < 9 + payload_length()) {
      if (!fill(until)) return std::nullopt;
    }
    Frame f;
    f.type = std::uint8_t(buffer_[3]);
    f.flags = std::uint8_t(buffer_[4]);
    // The top bit of the stream field is reserved and masked off.
    f.stream = (std::uint32_t(std::uint8_t(buffer_[5])) << 24 |
                std::uint32_t(std::uint8_t(buffer_[6])) << 16 |
                std::uint32_t(std::uint8_t(buffer_[7])) << 8 | std::uint8_t(buffer_[8])) &
               0x7fffffff;
    f.payload = buffer_.substr(9, payload_length());
    buffer_.erase(0, 9 + f.payload.size());
    // Every frame passes through observe, so settings are acknowledged and stream outcomes
    // recorded even while a test only waits.
    observe(f);
    return f;
  }

  // How the stream ended: its :status, -1 when it was reset, 0 when nothing came in time.
  int outcome(std::uint32_t stream, Clock::duration limit = 2s) {
    auto until = Clock::now() + limit;
    // A stream keeps its first recorded outcome, because emplace in observe never replaces it; a
    // later reset does not turn a 200 into -1.
    while (!statuses_.contains(stream)) {
      auto left = until - Clock::now();
      // On timeout or a closed connection the outcome is 0 unless one was recorded meanwhile.
      if (left <= 0s || !next(left)) return statuses_.contains(stream) ? statuses_[stream] : 0;
    }
    return statuses_[stream];
  }

  // Whether the server closes the connection within `limit` (frames meanwhile are read).
  bool closed_within(Clock::duration limit) {
    auto until = Clock::now() + limit;
    for (;;) {
      auto left = until - Clock::now();
      if (left <= 0s) return false;
      // next fails both on timeout and when the connection ended; only ended_ tells them apart, so
      // a silent open connection gives false.
      if (!next(left)) return ended_;
    }
  }

  // The value the server announced for a setting.
  std::optional<std::uint32_t> server_setting(std::uint16_t id) {
    // Frames are read for up to one second until the server's own SETTINGS arrives.
    auto until = Clock::now() + 1s;
    while (!settings_seen_ && next(until - Clock::now())) {
    }
    auto found = server_settings_.find(id);
    if (found == server_settings_.end()) return std::nullopt;
    return found->second;
  }

  // Shutdown ends the connection at once without closing the descriptor, which the destructor
  // still closes.
  void close_now() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  std::size_t payload_length() const {
    return std::size_t(std::uint8_t(buffer_[0])) << 16 |
           std::size_t(std::uint8_t(buffer_[1])) << 8 | std::uint8_t(buffer_[2]);
  }

  bool fill(Clock::time_point until) {
    if (ended_) return false;
    // Bytes OpenSSL already decrypted may leave the socket with nothing to read, so poll runs only
    // when OpenSSL holds none.
    if (SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
    }
    char chunk[16384];
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) != 1) {
      int error = SSL_get_error(ssl_, 0);
      // WANT_READ means no application data came out of this read yet, so the caller may try
      // again; any other failure or end marks the connection ended for good.
      if (error == SSL_ERROR_WANT_READ) return true;
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, n);
    return true;
  }

  void observe(const Frame& f) {
    if (f.type == SETTINGS && !(f.flags & ACK)) {
      settings_seen_ = true;
      // Entries are six bytes each; a trailing part shorter than six is ignored.
      for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
        server_settings_[std::uint16_t(std::uint8_t(f.payload[at]) << 8 |
                                       std::uint8_t(f.payload[at + 1]))] =
            std::uint32_t(std::uint8_t(f.payload[at + 2])) << 24 |
            std::uint32_t(std::uint8_t(f.payload[at + 3])) << 16 |
            std::uint32_t(std::uint8_t(f.payload[at + 4])) << 8 | std::uint8_t(f.payload[at + 5]);
      // The server's settings are acknowledged at once, as HTTP/2 requires.
      send(frame(SETTINGS, ACK, 0, ""));
    }
    if (f.type == RST_STREAM) statuses_.emplace(f.stream, -1);
    // Every HEADERS frame is decoded in order because the HPACK dynamic table is shared across the
    // whole connection; skipping one would corrupt later decoding.
    if (f.type == HEADERS) statuses_.emplace(f.stream, decode_status(f.payload));
  }

  // The :status of a response's header block (the server sends it in one frame).
  int decode_status(std::string_view block) {
    int status = 0;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    auto left = block.size();
    for (;;) {
      nghttp2_nv field;
      int flags = 0;
      // The final flag is passed because the whole block is in this frame.
      auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
      // On a decoding error the status found so far, or 0, is returned.
      if (used < 0) return status;
      in += used;
      left -= std::size_t(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        if (name == ":status")
          status = std::atoi(
              std::string(reinterpret_cast<const char*>(field.value), field.valuelen).c_str());
      }
      // The end of the block resets the inflater for the next header block while keeping its
      // table.
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
      }
      // Guards against looping forever when the inflater neither consumes input nor emits a field.
      if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return status;
    }
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  bool ready_ = false;
  bool ended_ = false;
  bool settings_seen_ = false;
  std::string buffer_;
  std::map<std::uint32_t, int> statuses_;
  std::map<std::uint16_t, std::uint32_t> server_settings_;
};

// After an attack the service is still there for a phone, and holds nothing for the attacker.
void expect_service_recovered(const Service& service) {
  auto [status, body] = service.fetch("/hello");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "olá");
  // Within three seconds no handler may still be waiting, and within one second no JSON bytes may
  // still be held in the program-wide budget.
  EXPECT_TRUE(eventually([&] { return service.live.waits == 0; }, 3s))
      << service.live.waits << " handlers still wait";
  EXPECT_TRUE(eventually([&] { return json_budget_in_all().used() == 0; }, 1s))
      << json_budget_in_all().used() << " bytes of JSON still held";
}

// ---- Header lists ----

// One field put in the HPACK table, then named again by its one-byte index until the block,
// with CONTINUATION frames, is as long as nghttp2 lets it be.
std::string amplified_headers(std::uint32_t stream, std::size_t field_size) {
  std::string first = request_block("POST", "/things", {{"content-type", "application/json"}});
  // 0x40 is a literal with incremental indexing, so "x-big" with a value of field_size 'a' bytes
  // enters the dynamic table.
  first += hpack_int(0x40, 6, 0) + hpack_int(0, 7, 5) + "x-big" + hpack_int(0, 7, field_size) +
           std::string(field_size, 'a');
  constexpr std::size_t frame_size = 16384;
  // Index 62 is the first index after the 61 entries of the static table.
  constexpr char repeat = char(0x80 | 62);  // the newest entry of the dynamic table
  // The rest of the first 16384-byte frame is filled with one-byte references to that field.
  first.resize(frame_size, repeat);
  std::string out = frame(HEADERS, 0, stream, first);
  // Six CONTINUATION frames follow, only the last ending the headers; neither frame ends the
  // stream, so each stream would wait for a body.
  for (int i = 0; i < 6; ++i)
    out += frame(CONTINUATION, i == 5 ? END_HEADERS : 0, stream, std::string(frame_size, repeat));
  return out;
}

TEST(Http2Hostile, HeaderListsPastTheLimitAreRefusedWithoutBeingKept) {
  Service service;
  RawClient client(service.https_port);
  ASSERT_TRUE(client.ready());
  // The server must announce its header list limit in its SETTINGS, equal to the configured
  // header_bytes.
  EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            service.limits().header_bytes);

  // ~100 KB on the wire that decode to ~100 MB of fields, on two streams that then wait for
  // their bodies.
  auto before = resident_bytes();
  ASSERT_TRUE(client.send(amplified_headers(1, 1000) + amplified_headers(3, 1000)));
  for (std::uint32_t stream : {1u, 3u}) {
    auto outcome = client.outcome(stream);
    // The server may answer 431 or reset the stream; either passes, as long as the fields were not
    // kept.
    EXPECT_TRUE(outcome == 431 || outcome == -1) << "stream " << stream << ": " << outcome;
  }
  // Decoded in full, the two blocks would take about 200 MB; less than 32 MiB of growth shows they
  // were dropped while decoding.
  EXPECT_LT(resident_bytes(), before + (32 << 20));

  // Many ordinary fields together pass the limit just as well; fewer are served.
  std::vector<std::pair<std::string, std::string>> fields;
  // Each field is about 16 bytes of name and value, so 400 are expected to pass the limit and 200
  // to stay below it.
  for (int i = 0; i < 400; ++i) fields.emplace_back("x-field-" + std::to_string(i), "valor");
  ASSERT_TRUE(client.request(5, "GET", "/hello", true, fields));
  EXPECT_EQ(client.outcome(5), 431);
  fields.resize(200);
  ASSERT_TRUE(client.request(7, "GET", "/hello", true, fields));
  EXPECT_EQ(client.outcome(7), 200);
  expect_service_recovered(service);
}

// ---- Connections that stop moving ----

struct Stall {
  // The settings go in the preface; attack runs once the connection is ready.
  std::string name;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
  std::function<void(RawClient&)> attack;
};

TEST(Http2Hostile, ConnectionsWhoseStreamsMakeNoProgressAreDropped) {
  Service service;
  const std::vector<Stall> stalls = {
      {"a request, then silence before its body",
       {},
       [](RawClient& client) {
         client.request(1, "POST", "/things", false,
                        {{"content-type", "application/json"}, {"content-length", "100"}});
       }},
      {"a download with the window shut",
       {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}},
       [](RawClient& client) { client.request(1, "GET", "/download"); }},
      {"nothing at all after the preface", {}, [](RawClient&) {}},
  };
  for (const auto& stall : stalls) {
    SCOPED_TRACE(stall.name);
    // Each stall gets its own connection to one service, so the recovery check also shows earlier
    // stalls left nothing behind.
    RawClient client(service.https_port, stall.settings);
    ASSERT_TRUE(client.ready());
    stall.attack(client);
    auto started = Clock::now();
    EXPECT_TRUE(client.closed_within(6 * service.limits().idle));
    // Closing no sooner than half the idle limit shows the stall was dropped by the idle limit
    // rather than at once.
    EXPECT_GE(Clock::now() - started, service.limits().idle / 2);
    // The shut-window download must have its file source dropped once its connection closes.
    EXPECT_TRUE(eventually([&] { return service.live.sources == 0; }, 1s));
    expect_service_recovered(service);
  }
}

TEST(Http2Hostile, AClientThatNeverReadsIsDroppedAndItsFileClosed) {
  Service service;
  // Flow control is opened to the largest stream and connection windows: 65535 plus 2147418112
  // reaches 2147483647, so only the unread socket can stop the server.
  RawClient client(service.https_port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}});
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.send(window_update(0, 0x7fffffff - 65535)));
  ASSERT_TRUE(client.request(1, "GET", "/download"));
  // Nothing is read: the socket fills and the server's write stops.
  ASSERT_TRUE(eventually([&] { return service.live.sources == 1; }, 1s));
  // The transfer limit must drop the blocked download, and its file source with it, within four
  // seconds.
  EXPECT_TRUE(eventually([&] { return service.live.sources == 0; }, 4 * service.limits().transfer));
  expect_service_recovered(service);
}

TEST(Http2Hostile, SlowButMovingTransfersAndServerSideWaitsAreNotCut) {
  Service service;
  auto idle = service.limits().idle;
  // The server works for three times the idle limit.
  {
    RawClient client(service.https_port);
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(client.request(1, "GET", "/work"));
    // Up to six seconds allowed for the /work handler, which takes three.
    EXPECT_EQ(client.outcome(1, 6 * idle), 200);
  }
  // A download whose window opens a little at a time, over three times the idle limit.
  {
    RawClient client(service.https_port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(client.request(1, "GET", "/download"));
    EXPECT_EQ(client.outcome(1), 200);
    std::size_t received = 0;
    auto until = Clock::now() + 3 * idle;
    while (Clock::now() < until) {
      // Each round opens 8192 bytes on both the stream and the connection, then reads for a
      // quarter of the idle limit.
      ASSERT_TRUE(client.send(window_update(1, 8192) + window_update(0, 8192)));
      for (auto start = Clock::now(); Clock::now() - start < idle / 4;)
        if (auto f = client.next(idle / 4); f && f->type == DATA && f->stream == 1)
          received += f->payload.size();
    }
    // More than one window's worth arrived, so the connection outlived at least one quiet stretch
    // while data still moved.
    EXPECT_GT(received, 8192u);
    // Resetting the stream lets the server drop the rest of the 32 MiB body.
    ASSERT_TRUE(client.send(rst_stream(1)));
  }
  // An upload that trickles in over three times the idle limit.
  {
    RawClient client(service.https_port);
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(client.request(1, "PUT", "/upload", false));
    for (int i = 0; i < 12; ++i) {
      // Twelve 100-byte frames a quarter second apart stretch the upload over three seconds, the
      // last one ending the stream.
      ASSERT_TRUE(client.send(frame(DATA, i == 11 ? END_STREAM : 0, 1, std::string(100, 'u'))));
      std::this_thread::sleep_for(idle / 4);
    }
    EXPECT_EQ(client.outcome(1), 200);
  }
  expect_service_recovered(service);
}

// ---- Handlers of streams that are gone ----

TEST(Http2Hostile, ResetStreamsAndClosedConnectionsEndTheirHandlersAtOnce) {
  Service service;
  // Rapid reset: a long poll opened and reset, hundreds of times; then long polls reset
  // while they wait.
  {
    RawClient client(service.https_port);
    ASSERT_TRUE(client.ready());
    std::string burst;
    std::uint32_t stream = 1;
    // Streams 1 to 799, each opened and cancelled in the same write.
    for (int i = 0; i < 400; ++i, stream += 2)
      burst += frame(HEADERS, END_HEADERS | END_STREAM, stream, request_block("GET", "/poll")) +
               rst_stream(stream);
    ASSERT_TRUE(client.send(burst));
    EXPECT_TRUE(eventually([&] { return service.live.waits == 0; }, 3s))
        << service.live.waits << " long polls left waiting";
    // After the burst, stream is 801, where the next twenty long polls start.
    auto first = stream;
    for (int i = 0; i < 20; ++i, stream += 2) ASSERT_TRUE(client.request(stream, "GET", "/poll"));
    // Twenty waits show every handler started before the resets, so the resets end running waits.
    ASSERT_TRUE(eventually([&] { return service.live.waits == 20; }, 3s));
    burst.clear();
    for (auto s = first; s < stream; s += 2) burst += rst_stream(s);
    ASSERT_TRUE(client.send(burst));
    EXPECT_TRUE(eventually([&] { return service.live.waits == 0; }, 3s))
        << service.live.waits << " long polls left waiting";
  }
  // Long polls whose connection closes.
  {
    RawClient client(service.https_port);
    ASSERT_TRUE(client.ready());
    // Twenty streams, 1 to 39, so live.waits must reach 20 before the connection is cut.
    for (std::uint32_t stream = 1; stream < 40; stream += 2)
      ASSERT_TRUE(client.request(stream, "GET", "/poll"));
    ASSERT_TRUE(eventually([&] { return service.live.waits == 20; }, 3s));
    client.close_now();
    EXPECT_TRUE(eventually([&] { return service.live.waits == 0; }, 3s))
        << service.live.waits << " long polls left waiting";
  }
  // A download held with a shut window, then reset: its file is closed.
  {
    RawClient client(service.https_port, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(client.request(1, "GET", "/download"));
    // Headers are not flow-controlled, so the 200 arrives though the window stays shut.
    ASSERT_EQ(client.outcome(1), 200);
    ASSERT_TRUE(client.send(rst_stream(1)));
    EXPECT_TRUE(eventually([&] { return service.live.sources == 0; }, 1s));
  }
  expect_service_recovered(service);
}

// ---- Unfinished JSON bodies ----

// Opens JSON requests announcing `length` bytes and sends only the first few.
void start_json_bodies(RawClient& client, int count, std::size_t length) {
  for (int i = 0; i < count; ++i) {
    std::uint32_t stream = 2 * i + 1;
    ASSERT_TRUE(client.request(
        stream, "POST", "/things", false,
        {{"content-type", "application/json"}, {"content-length", std::to_string(length)}}));
    // Only ten bytes of each announced body are sent, and the stream is never ended.
    ASSERT_TRUE(client.send(frame(DATA, 0, stream, "{\"name\": \"")));
  }
}

TEST(Http2Hostile, UnfinishedJsonBodiesAreBoundedPerConnectionAndInAll) {
  // The holders stay until the test lets them go, not until they stall past the idle limit.
  auto limits_for_holders = small_limits();
  // Sixty seconds keeps the held bodies from being cut while the budgets are checked.
  limits_for_holders.idle = 60s;
  Service service(limits_for_holders);
  const auto& limits = service.limits();
  // 60000 bytes fit the 65536 of a connection while 90000 do not; 120000 fit the 131072 in all
  // while 150000 do not.
  const std::size_t length = 30000;  // two fit a connection's budget, four the program's
  ASSERT_LE(2 * length, limits.json_per_connection);
  ASSERT_LE(4 * length, limits.json_in_all);
  {
    // Eight on one connection: those past the connection's budget are refused at once.
    RawClient greedy(service.https_port);
    ASSERT_TRUE(greedy.ready());
    start_json_bodies(greedy, 8, length);
    int refused = 0;
    // Streams 1 to 15; the two held ones give 0 after 300 ms and do not count as refused.
    for (std::uint32_t stream = 1; stream < 16; stream += 2)
      refused += greedy.outcome(stream, 300ms) == 503;
    EXPECT_EQ(refused, 6);
    // The budget must show 60000 bytes used although only ten bytes of each body arrived, so it is
    // charged by the announced length.
    EXPECT_EQ(json_budget_in_all().used(), 2 * length);

    // More connections fill the program's budget; past it, every protocol is refused.
    RawClient second(service.https_port);
    ASSERT_TRUE(second.ready());
    start_json_bodies(second, 2, length);
    // The second connection's two bodies bring the total to 120000, leaving no room for another.
    ASSERT_TRUE(eventually([&] { return json_budget_in_all().used() == 4 * length; }, 2s));
    RawClient third(service.https_port);
    ASSERT_TRUE(third.ready());
    start_json_bodies(third, 2, length);
    EXPECT_EQ(third.outcome(1, 1s), 503);
    EXPECT_EQ(third.outcome(3, 1s), 503);
    EXPECT_LE(json_budget_in_all().used(), limits.json_in_all);

    auto json = service.dir() / "thing.json";
    std::ofstream(json) << "{\"name\": \"" << std::string(length, 'n') << "\"}";
    // With the program-wide budget full, a complete ordinary JSON request is refused over HTTP/1.1
    // and HTTP/2 alike.
    for (std::string version : {"--http1.1", "--http2"}) {
      auto [status, body] = service.fetch(
          "/things", "-H 'content-type: application/json' --data-binary @" + json.string(),
          version);
      EXPECT_EQ(status, 503) << version << ": " << body.substr(0, 100);
    }
  }
  // The holders gone, their budget is free again.
  EXPECT_TRUE(eventually([&] { return json_budget_in_all().used() == 0; }, 1s));
  // Once the three clients are destroyed and their connections closed, a small JSON request is
  // served again.
  auto [status, body] =
      service.fetch("/things", "-H 'content-type: application/json' --data '{\"name\": \"ok\"}'");
  EXPECT_EQ(status, 200) << body;
  expect_service_recovered(service);
}

}  // namespace
}  // namespace tessary::http
