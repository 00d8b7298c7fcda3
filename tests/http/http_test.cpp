// The HTTP layer in-process over real sockets: the same cases over HTTP/1.1 and HTTP/2 (TLS,
// chosen by ALPN) and the plain listener, driven by curl.
#include "http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "command_support.h"
#include "http/tls_stream.h"
#include "log/log.h"

namespace tessary::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

using testing::run_command;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string rather
// than an error, which the callers below rely on when curl wrote nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The default seed is the starting state and the return value is the running state. So hashing
// "ab" equals fnv1a("b", fnv1a("a")), which lets the /upload handler hash chunk by chunk and still
// match a hash of the whole file.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 14695981039346656037ull) {
  // Each byte is XORed in before the multiply, and unsigned 64-bit overflow wraps, which is
  // defined behaviour.
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Random bytes, also written to `path` as an upload's source.
std::string write_random_file(const fs::path& path, std::size_t size, std::uint64_t seed) {
  // A fixed seed gives the same bytes on every run, so expected sizes and hashes are reproducible.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Each 64-bit draw is truncated to its low byte by the char conversion.
  for (auto& c : bytes) c = char(random());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before curl reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

// What the /upload handler answers for a body of these bytes.
nlohmann::json upload_summary(std::string_view bytes) {
  // Matches the /upload handler's reply shape: the length as a JSON number and the hash as a
  // decimal string. Parsed replies can then be compared with == as whole JSON values.
  return {{"bytes", bytes.size()}, {"fnv", std::to_string(fnv1a(bytes))}};
}

// The target type for read_json_as in POST /things; only these two keys are read, so extra keys
// such as "x" in a request are ignored.
struct Thing {
  std::string name;
  int count = 0;
};
// Found by nlohmann through argument-dependent lookup. at() throws on a missing key and get_to
// throws on a wrong type; the tests expect both cases to end as 422.
void from_json(const nlohmann::json& json, Thing& thing) {
  json.at("name").get_to(thing.name);
  json.at("count").get_to(thing.count);
}

// Where the handlers report what the tests cannot see from the client.
struct Observed {
  // Atomic because handlers run on the server's two io threads while the test thread polls the
  // counter.
  std::atomic<int> broken_uploads{0};
};

// Builds the route table; the server makes two of these, one per listener. download is captured by
// value, but observed by reference, so it must outlive the router; Server owns both.
std::shared_ptr<Router> example_router(const fs::path& download, Observed& observed) {
  auto router = std::make_shared<Router>();
  router->route("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "olá"); });
  router->route("GET", "/items/{id}", [](Request& request) -> asio::awaitable<Response> {
    // The test expects {"b":1,"id":"abc d"}: the segment arrives percent-decoded, and nlohmann's
    // default object type orders keys alphabetically.
    co_return json_response({{"id", std::string(*request.param("id"))}, {"b", 1}});
  });
  router->route("DELETE", "/items/{id}",
                [](Request&) -> asio::awaitable<Response> { co_return empty_response(204); });
  router->route("POST", "/things", [](Request& request) -> asio::awaitable<Response> {
    auto thing = co_await read_json_as<Thing>(request);
    // The error side of the result already holds the response to send, so it is returned as is;
    // the tests expect 400, 413, 415 or 422 here.
    if (!thing) co_return std::move(thing.error());
    co_return json_response({{"name", thing->name}, {"count", thing->count}});
  });
  // Reads the body piece by piece instead of whole, so a 5 MiB upload never sits in memory at
  // once. A failed read is counted in observed before answering 400.
  router->route("PUT", "/upload", [&observed](Request& request) -> asio::awaitable<Response> {
    std::uint64_t hash = 14695981039346656037ull, bytes = 0;
    for (;;) {
      auto chunk = co_await request.body.read_some();
      if (!chunk) {
        ++observed.broken_uploads;
        co_return text_response(400, chunk.error().text());
      }
      // An empty chunk marks the end of the body.
      if (chunk->empty()) break;
      bytes += chunk->size();
      // The previous hash is passed as the seed, continuing the running hash across chunks.
      hash = fnv1a({reinterpret_cast<const char*>(chunk->data()), chunk->size()}, hash);
    }
    co_return json_response({{"bytes", bytes}, {"fnv", std::to_string(hash)}});
  });
  // Answers without touching the body, for the test of an early answer reaching a client that is
  // still sending.
  router->route("PUT", "/refuse", [](Request&) -> asio::awaitable<Response> {
    co_return text_response(403, "não quero");
  });
  router->route("GET", "/download", [download](Request&) -> asio::awaitable<Response> {
    auto source = file_source(download);
    // If the file cannot be opened, the handler answers 410 with the error text instead of a body.
    if (!source) co_return text_response(410, source.error().text());
    co_return Response{.status = 200, .headers = {}, .body = std::move(*source)};
  });
  router->route("GET", "/later", [](Request&) -> asio::awaitable<Response> {
    // A detached thread sets the answer after 100 ms while the handler waits up to 10 s; "nada" is
    // sent only if the wait yields nothing, and the test expects "mais tarde".
    Later<std::string> answer;
    std::thread([answer] {
      std::this_thread::sleep_for(100ms);
      answer.set("mais tarde");
    }).detach();
    auto text = co_await answer.wait(10s);
    co_return text_response(200, text.value_or("nada"));
  });
  // Echoes method and path, so the table of cases can prove that near-miss paths fell through to
  // here.
  router->fallback([](Request& request) -> asio::awaitable<Response> {
    co_return text_response(404, "sem rota: " + request.method + " " + request.path);
  });
  return router;
}

// One curl result; status stays 0 if curl printed nothing parseable.
struct Reply {
  int status = 0;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string curl;  // what curl printed, for failure messages
};

// One process-wide service on ports chosen by the OS, with a throwaway CA and server certificate
// in a temporary directory.
class Server {
 public:
  // The directory is named by process id so that test processes running at the same time do not
  // share files.
  Server() : dir_(fs::temp_directory_path() / ("tessary-http-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    make_certs();
    make_download();
    auto secure = example_router(download_, observed);
    // Only the TLS router drops its body limit, so the 5 MiB uploads reach the handler there. The
    // plain listener keeps the default limit, which the tests expect to answer 413.
    secure->body_limit(std::nullopt);
    auto plain = example_router(download_, observed);

    ServiceConfig config;
    config.bind_address = "127.0.0.1";
    // Port 0 lets the OS choose; the real ports come back through on_listening.
    config.http_port = 0;
    config.https_port = 0;
    // Leaf certificate first, then the CA, as the chain the TLS listener presents.
    config.chain_pem = read_file(dir_ / "server.pem") + read_file(dir_ / "ca.pem");
    config.key_pem = read_file(dir_ / "server.key");
    // The silent-client test depends on this 1 s limit being well under its own 10 s.
    config.handshake_timeout = 1s;
    std::promise<std::pair<std::uint16_t, std::uint16_t>> ports;
    // Called on an io thread; the constructor blocks on the future until both listeners are bound,
    // so no test can connect before the server is listening.
    config.on_listening = [&ports](std::uint16_t http, std::uint16_t https) {
      ports.set_value({http, https});
    };
    // The completion discards the outcome; the service runs until io_ is stopped in the
    // destructor.
    asio::co_spawn(io_, run_https_service(config, plain, secure),
                   [](std::exception_ptr, Result<void>) {});
    // Two threads run the same context, so handlers may run in parallel; hence the atomic counter.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto bound = ports.get_future().get();
    http_port = bound.first;
    https_port = bound.second;
  }

  // Stopping first makes run() return; clearing the jthreads joins them before the directory they
  // read from is removed.
  ~Server() {
    io_.stop();
    threads_.clear();
    fs::remove_all(dir_);
  }

  // Runs curl; version is "1.1", "2" or "plain".
  Reply fetch(const std::string& version, const std::string& path,
              const std::string& extra = "") const {
    // These file names are fixed inside dir_, so calls to fetch must not overlap.
    auto headers = dir_ / "headers", body = dir_ / "body";
    std::string flag = version == "2" ? "--http2" : "--http1.1";
    // -w prints "status version" to stdout, and stderr is merged in, so any curl error text
    // follows the numbers in reply.curl.
    auto out = run_command("curl -s -S " + flag + " " + tls_options() + " -D " + headers.string() +
                           " -o " + body.string() + " -w '%{http_code} %{http_version}' " + extra +
                           " '" + url(version, path) + "' 2>&1");
    Reply reply;
    reply.curl = out;
    std::istringstream status(out);
    // For example, "204 2" gives status 204 and version "2"; curl reports HTTP/1.1 as "1.1".
    status >> reply.status >> reply.version;
    reply.headers = testing::read_header_dump(headers);
    reply.body = read_file(body);
    fs::remove(headers);
    fs::remove(body);
    return reply;
  }

  std::string url(const std::string& version, const std::string& path) const {
    // TLS requests use the name localhost so they match the certificate's subjectAltName, while
    // tls_options maps that name to 127.0.0.1.
    return version == "plain" ? "http://127.0.0.1:" + std::to_string(http_port) + path
                              : "https://localhost:" + std::to_string(https_port) + path;
  }
  // Where curl finds the TLS listener, and the authority it trusts.
  std::string tls_options() const {
    return "--resolve localhost:" + std::to_string(https_port) + ":127.0.0.1 --cacert " +
           (dir_ / "ca.pem").string();
  }

  // Requests count URLs at once on one HTTP/2 connection, the path numbering them with curl's
  // "[1-count]"; the bodies in that order, and what curl said.
  std::pair<std::vector<std::string>, std::string> fetch_parallel(const std::string& path,
                                                                  int count,
                                                                  const std::string& extra) const {
    // curl replaces "#1" in the output name with the range number, so file n holds the body of
    // request n.
    auto out = dir_ / "parallel";
    fs::create_directories(out);
    auto said = run_command("curl -s -S --http2 --parallel --parallel-max " +
                            std::to_string(count) + " --max-time 10 " + tls_options() + " " +
                            extra + " -o '" + out.string() + "/#1' '" + url("2", path) + "' 2>&1");
    std::vector<std::string> bodies;
    // A request that produced no file reads as an empty body, so a failure shows up in the count
    // rather than as a crash.
    for (int n = 1; n <= count; ++n) bodies.push_back(read_file(out / std::to_string(n)));
    fs::remove_all(out);
    return {bodies, said};
  }

  fs::path dir() const { return dir_; }
  fs::path download() const { return download_; }

  Observed observed;
  std::uint16_t http_port = 0, https_port = 0;

 private:
  // Makes a P-256 CA, then a server key and request, then signs the request with the CA, adding
  // names for localhost and 127.0.0.1. The openssl output is discarded.
  void make_certs() {
    auto d = dir_.string();
    auto quiet = " >/dev/null 2>&1";
    std::system(
        ("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
         "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=TestCA" +
         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + quiet)
            .c_str());
    std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                 "/server.key -out " + d + "/server.csr -subj /CN=localhost" + quiet)
                    .c_str());
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                 "/ext.cnf" + quiet)
                    .c_str());
  }

  void make_download() {
    download_ = dir_ / "payload.bin";
    // Just over 5 MiB, seed 42: large enough for the plain listener's default limit to refuse it,
    // as the tests expect.
    write_random_file(download_, 5 * 1024 * 1024 + 123, 42);
  }

  fs::path dir_;
  fs::path download_;
  asio::io_context io_;
  std::vector<std::jthread> threads_;
};

// A function-local static, built on first use with thread-safe initialisation and shared by every
// test. The counters therefore accumulate across tests, which is why tests compare them against a
// value read beforehand.
Server& server() {
  static Server instance;
  return instance;
}

class BothProtocols : public ::testing::TestWithParam<std::string> {};

// The name generator is needed because test names may hold only letters, digits and underscores,
// and "1.1" has a dot.
INSTANTIATE_TEST_SUITE_P(Http, BothProtocols, ::testing::Values("1.1", "2", "plain"),
                         [](const auto& info) {
                           return info.param == "1.1" ? std::string("http1")
                                  : info.param == "2" ? std::string("http2")
                                                      : std::string("plain");
                         });

TEST_P(BothProtocols, AlpnPicksTheAskedProtocol) {
  auto reply = server().fetch(GetParam(), "/hello");
  // The plain listener also answers as 1.1.
  EXPECT_EQ(reply.version, GetParam() == "2" ? "2" : "1.1");
}

TEST_P(BothProtocols, RoutesAnswerWithTheirHandler) {
  struct Case {
    std::string path, extra;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/hello", "", 200, "olá"},
      {"/items/abc%20d", "", 200, R"({"b":1,"id":"abc d"})"},
      {"/items/7", "-X DELETE", 204, ""},
      {"/nada", "", 404, "sem rota: GET /nada"},
      {"/hello/", "", 404, "sem rota: GET /hello/"},  // a trailing slash is another path
      {"/Hello", "", 404, "sem rota: GET /Hello"},    // paths are case-sensitive
      {"/items/", "", 404, "sem rota: GET /items/"},  // {id} needs a segment
      {"/items/1/2", "", 404, "sem rota: GET /items/1/2"},
      {"/later", "", 200, "mais tarde"},
  };
  for (const auto& c : cases) {
    auto reply = server().fetch(GetParam(), c.path, c.extra);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

// -I sends HEAD; the headers must be those of the GET, including its length, with no body sent.
TEST_P(BothProtocols, HeadAnswersLikeGetWithoutBody) {
  auto reply = server().fetch(GetParam(), "/hello", "-I");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-length"], "4");
  EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
}

// The Allow header lists the methods registered for the path, with HEAD implied by GET.
TEST_P(BothProtocols, WrongMethodGets405WithAllow) {
  auto reply = server().fetch(GetParam(), "/hello", "-X POST -d x");
  EXPECT_EQ(reply.status, 405) << reply.curl;
  EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
  reply = server().fetch(GetParam(), "/items/9", "-X PUT -d x");
  EXPECT_EQ(reply.status, 405) << reply.curl;
  EXPECT_EQ(reply.headers["allow"], "GET, HEAD, DELETE");
}

TEST_P(BothProtocols, JsonBodiesAreCheckedBeforeTheHandlerUsesThem) {
  auto big = server().dir() / ("big-" + GetParam() + ".json");
  // The name alone is json_body_limit bytes long, so the surrounding JSON takes the body over the
  // limit and the server must answer 413.
  std::ofstream(big) << "{\"name\":\"" << std::string(json_body_limit, 'x') << "\",\"count\":1}";
  struct Case {
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {R"(-H 'content-type: application/json' -d '{"name":"a","count":2,"x":0}')", 200},
      {R"(-H 'content-type: application/json; charset=utf-8' -d '{"name":"a","count":2}')", 200},
      {R"(-H 'content-type: text/plain' -d '{"name":"a","count":2}')", 415},
      {R"(-d '{"name":"a","count":2}')", 415},  // curl says form-urlencoded
      {R"(-H 'content-type: application/json' -d '{"name":')", 400},
      {R"(-H 'content-type: application/json' -d '{"name":1,"count":2}')", 422},
      {R"(-H 'content-type: application/json' -d '{"count":2}')", 422},
      {"-H 'content-type: application/json' --data-binary @" + big.string(), 413},
  };
  for (const auto& c : cases) {
    auto reply = server().fetch(GetParam(), "/things", "-X POST " + c.extra);
    // The message is cut to 80 characters so the large-body case does not flood the failure
    // output.
    EXPECT_EQ(reply.status, c.status) << c.extra.substr(0, 80) << " → " << reply.curl;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"count":2,"name":"a"})");
    }
  }
  fs::remove(big);
}

TEST_P(BothProtocols, UploadArrivesIntactChunkByChunk) {
  auto reply = server().fetch(GetParam(), "/upload", "-T " + server().download().string());
  auto sent = read_file(server().download());
  if (GetParam() == "plain") {
    // The plain listener keeps the router's default body limit.
    EXPECT_EQ(reply.status, 413);
    return;
  }
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = nlohmann::json::parse(reply.body);
  EXPECT_EQ(json["bytes"], sent.size());
  EXPECT_EQ(json["fnv"], std::to_string(fnv1a(sent)));
}

TEST_P(BothProtocols, DownloadIsPulledWhole) {
  auto reply = server().fetch(GetParam(), "/download");
  ASSERT_EQ(reply.status, 200) << reply.curl;
  auto sent = read_file(server().download());
  EXPECT_EQ(reply.headers["content-length"], std::to_string(sent.size()));
  EXPECT_TRUE(reply.body == sent) << reply.body.size() << " bytes arrived";
}

// At 2 MB/s with a 1 s cap, curl gives up about 2 MB into the 5 MiB file. The loop then polls for
// up to 5 s (100 × 50 ms) for the handler to see the broken body.
TEST(HttpListeners, UploadCutOffReachesTheHandlerAsAnError) {
  for (std::string version : {"1.1", "2"}) {
    int before = server().observed.broken_uploads;
    // Slowed down and timed out half-way.
    server().fetch(version, "/upload",
                   "--limit-rate 2M --max-time 1 -T " + server().download().string());
    for (int i = 0; i < 100 && server().observed.broken_uploads == before; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server().observed.broken_uploads, before + 1) << version;
  }
}

// An answer given before the body was read reaches a client that is still sending it: the
// connection must not be torn down under the client's feet with the answer in it.
TEST(HttpListeners, AnAnswerBeforeTheBodyReachesTheSendingClient) {
  auto file = server().dir() / "refused.bin";
  // 20 MiB is far more than the server reads before answering, so the client is still writing when
  // the answer comes.
  write_random_file(file, 20 * 1024 * 1024, 5);
  // The plain listener keeps the router's body limit, which answers before the handler.
  for (auto [version, status] : {std::pair{"1.1", 403}, std::pair{"plain", 413}}) {
    // Without waiting for "100 Continue", as a client may.
    auto reply = server().fetch(version, "/refuse", "-H 'Expect:' -T " + file.string());
    EXPECT_EQ(reply.status, status) << version << ": " << reply.curl;
  }
  fs::remove(file);
}

// A client slower than the server: body reads wait on the socket between its segments, and
// must still wake for the last few bytes.
TEST(HttpListeners, SlowUploadArrivesWhole) {
  auto file = server().dir() / "slow.bin";
  // 700 KiB plus 77 bytes, so the last bytes arrive after the rest.
  auto expected = upload_summary(write_random_file(file, 700 * 1024 + 77, 11));
  for (std::string version : {"1.1", "2"}) {
    auto reply =
        server().fetch(version, "/upload", "--limit-rate 4M --max-time 5 -T " + file.string());
    ASSERT_EQ(reply.status, 200) << version << ": " << reply.curl;
    EXPECT_EQ(nlohmann::json::parse(reply.body), expected) << version;
  }
  fs::remove(file);
}

// Handlers on HTTP/2 wait for a large piece of body before taking any. A hundred bodies at once
// on one connection run out of connection window long before each has a piece, and must not
// wait on each other for ever.
TEST(HttpListeners, ManyUploadsAtOnceOnOneHttp2ConnectionAllArrive) {
  auto file = server().dir() / "parallel.bin";
  auto expected = upload_summary(write_random_file(file, 1024 * 1024, 7));
  // The query number makes 100 distinct URLs for the same route.
  auto [bodies, curl] = server().fetch_parallel("/upload?n=[1-100]", 100, "-T " + file.string());
  int arrived = 0;
  for (const auto& body : bodies)
    if (nlohmann::json::parse(body, nullptr, false) == expected) ++arrived;
  EXPECT_EQ(arrived, 100) << curl;
  fs::remove(file);
}

// Many downloads on one HTTP/2 connection share each write: a frame that does not fit waits for
// the next one, and its chunk must stay as it was until it has been copied out.
TEST(HttpListeners, ManyDownloadsAtOnceOnOneHttp2ConnectionArriveWhole) {
  auto [bodies, curl] = server().fetch_parallel("/download?n=[1-8]", 8, "");
  auto sent = read_file(server().download());
  // All eight files must be byte-identical to the source.
  EXPECT_EQ(std::ranges::count(bodies, sent), 8) << curl;
}

// A read told to expect the rest of a body still wakes, a moment later, for much less when
// the client stops short (an HTTP/2 client cancelling an upload sends a few bytes only). A
// bulk transfer first opens the TCP window, as an upload would: a small window wakes the
// reader whatever the mark.
TEST(TlsStreamReads, ExpectingMoreThanComesStillDeliversWhatCame) {
  // Drives TlsStream directly, without the HTTP layer.
  asio::io_context io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file((server().dir() / "server.pem").string());
  server_tls.use_private_key_file((server().dir() / "server.key").string(),
                                  asio::ssl::context::pem);
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::stream<tcp::socket> client(io, client_tls);
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TlsStream stream(co_await acceptor.async_accept(asio::use_awaitable),
                         server_tls.native_handle());
        co_await stream.async_handshake(asio::use_awaitable);
        // The read must fill all 8 MiB before expect is set, so only the 3-byte tail is left to
        // arrive.
        std::vector<char> bulk(8 << 20);
        co_await asio::async_read(stream, asio::buffer(bulk), asio::use_awaitable);
        // Asks for 1 MiB although only 3 bytes will come; the test passes only if the read still
        // returns with those 3.
        stream.expect(1 << 20);
        std::array<char, 4096> buffer;
        auto n = co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        got.assign(buffer.data(), n);
        // Stopping the context lets run_for return at once instead of waiting out its 10 s.
        io.stop();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        std::vector<char> bulk(8 << 20, 'x');
        co_await asio::async_write(client, asio::buffer(bulk), asio::use_awaitable);
        // The pause makes "fim" arrive as a separate late segment.
        asio::steady_timer pause(io, 200ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer("fim", 3), asio::use_awaitable);
      },
      asio::detached);
  // This bounds the test at 10 s; if the read never wakes, got stays empty and the check fails.
  io.run_for(10s);
  EXPECT_EQ(got, "fim");
}

// A raw TCP client: writes the text, then reads until the server closes or the deadline.
std::string exchange(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(text));
  std::string received;
  boost::system::error_code ec;
  asio::steady_timer limit(io, 10s);
  // On the deadline, closing the socket makes the pending read fail, which ends the read loop.
  limit.async_wait([&socket](auto) { socket.close(); });
  std::array<char, 4096> buffer;
  // A std::function lets the handler re-arm itself by name; it lives on this frame until io.run()
  // returns.
  std::function<void(boost::system::error_code, std::size_t)> on_read =
      [&](boost::system::error_code error, std::size_t n) {
        // Bytes are appended before the error is checked, so data that comes with the final
        // completion is kept.
        received.append(buffer.data(), n);
        if (error) {
          // Cancelling the timer lets io.run() return now instead of waiting the full 10 s.
          limit.cancel();
          return;
        }
        socket.async_read_some(asio::buffer(buffer), on_read);
      };
  socket.async_read_some(asio::buffer(buffer), on_read);
  io.run();
  return received;
}

TEST(HttpListeners, HeadSendsNoBodyOnAKeptConnection) {
  // If the HEAD reply carried a body, "olá" would sit between the two responses and the GET would
  // be misread, so the ends_with check catches it.
  auto text = exchange(server().http_port,
                       "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Two responses, the body only once, right at the end.
  EXPECT_EQ(text.find("HTTP/1.1 200"), 0u) << text;
  // Searching from offset 5 skips the first status line and finds the second.
  EXPECT_NE(text.find("HTTP/1.1 200", 5), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\nolá")) << text;
}

TEST(HttpListeners, PipelinedBodiesStayApartOnAKeptConnection) {
  // Sent in one write: each body must end where its length says, whether it came with the
  // header, was announced by length or sent in chunks, and the next request must follow.
  auto text = exchange(server().http_port,
                       "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
                       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nfgh\r\n0\r\n\r\n"
                       "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  for (std::string_view body : {"abcde", "fgh", ""}) {
    // Built the same way as upload_summary, so dump() gives the exact text the handler sends.
    auto expected = nlohmann::json({{"bytes", body.size()}, {"fnv", std::to_string(fnv1a(body))}});
    auto at = text.find(expected.dump());
    EXPECT_NE(at, std::string::npos) << body << " in " << text;
  }
  EXPECT_TRUE(text.ends_with("\r\n\r\nolá")) << text;
}

TEST(HttpListeners, SilentClientIsDroppedAfterTheHandshakeLimit) {
  auto start = std::chrono::steady_clock::now();
  // An empty text connects to the TLS port and sends nothing, not even a handshake.
  auto text = exchange(server().https_port, "");
  EXPECT_EQ(text, "");
  // The fixture's limit is 1 s; the exchange itself gives up at 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(HttpListeners, PortTakenEndsTheServiceWithTheSystemError) {
  asio::io_context io;
  // Holding this acceptor keeps the port bound, so the service's HTTP listener cannot bind it.
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  ServiceConfig config;
  config.bind_address = "127.0.0.1";
  config.http_port = taken.local_endpoint().port();
  config.https_port = 0;
  config.chain_pem = read_file(server().dir() / "server.pem");
  config.key_pem = read_file(server().dir() / "server.key");
  std::optional<Result<void>> result;
  asio::co_spawn(io,
                 run_https_service(config, std::make_shared<Router>(), std::make_shared<Router>()),
                 [&result](std::exception_ptr, Result<void> r) { result = std::move(r); });
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // root() gives the underlying system message, without the context added around it.
  EXPECT_EQ(result->error().root(), "Address already in use");
}

TEST(HttpListeners, UnusableCertificateEndsTheService) {
  asio::io_context io;
  ServiceConfig config;
  config.http_port = 0;
  config.https_port = 0;
  // The key is valid but the chain is not; the service must end with an error rather than run.
  config.chain_pem = "not a certificate";
  config.key_pem = read_file(server().dir() / "server.key");
  std::optional<Result<void>> result;
  asio::co_spawn(io,
                 run_https_service(config, std::make_shared<Router>(), std::make_shared<Router>()),
                 [&result](std::exception_ptr, Result<void> r) { result = std::move(r); });
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(HttpListeners, RestartLoopLogsEachFailedAttempt) {
  auto log_path = server().dir() / "tessary.log";
  // Sends log output to a file in the test directory, so it can be searched below.
  log_init(log_path);
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = taken.local_endpoint().port();
  auto make_config = [&] {
    ServiceConfig config;
    config.bind_address = "127.0.0.1";
    config.http_port = port;
    config.https_port = 0;
    config.chain_pem = read_file(server().dir() / "server.pem");
    config.key_pem = read_file(server().dir() / "server.key");
    return config;
  };
  asio::co_spawn(
      io,
      run_server_forever(make_config, std::make_shared<Router>(), std::make_shared<Router>(), 10ms),
      asio::detached);
  io.run_for(300ms);
  auto text = read_file(log_path);
  EXPECT_NE(text.find("  Servidor parou (tentativa 1): escutando em 127.0.0.1:" +
                      std::to_string(port) + ": Address already in use; tentando de novo em 5 s"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Servidor parou (tentativa 2): "), std::string::npos) << text;
}

TEST(HttpQuery, DecodesPairsAndRefusesBrokenEscapes) {
  // "+" and "%20" both decode to a space, the empty pair between "&&" is skipped, and a key
  // without "=" gets an empty value.
  auto pairs = parse_query("name=a%20b+c&mtime=17&&flag");
  ASSERT_TRUE(pairs);
  std::vector<std::pair<std::string, std::string>> want = {
      {"name", "a b c"}, {"mtime", "17"}, {"flag", ""}};
  EXPECT_EQ(*pairs, want);
  // Both a truncated escape and non-hex digits make the whole parse fail.
  EXPECT_FALSE(parse_query("name=%4"));
  EXPECT_FALSE(parse_query("name=%zz"));
}

}  // namespace
}  // namespace tessary::http
