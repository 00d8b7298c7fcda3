// Both route tables in-process over real sockets, with the program's own authority and a
// client that trusts only it, over HTTP/1.1, HTTP/2 and the plain listener.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "certs/certs.h"
#include "command_support.h"
#include "log/log.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_command;

constexpr const char* kHost = "tessary-pc-sala.local";

// One curl run: status and version come from curl's -w text, headers from its -D dump and body
// from its -o file, and curl keeps the whole output for failure messages.
struct Answer {
  int status = 0;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string curl;
};

// The program's state and both listeners on ephemeral ports.
class Service {
 public:
  // Order matters: folders, log and certificates come before the state that uses them, and the
  // constructor blocks on the promise until both listeners have reported their bound ports, so no
  // fetch can run before the ports are known.
  Service() {
    Paths paths = paths_under(dir_ / "config", dir_ / "Downloads");
    EXPECT_TRUE(create_folders(paths));
    log_init(dir_ / "log");
    auto certs = ensure_certs(paths.certs_dir, kHost, {});
    EXPECT_TRUE(certs);
    Config config = default_config();
    // The quotes in the name test JSON escaping: /api/info must return them as \".
    config.pc_name = "PC \"Sala\"";
    state = std::make_shared<AppState>(ShellProxy{}, paths,
                                       Outbox::load(paths.data_dir, paths.sent_dir), certs->ca_der,
                                       "https://tessary-pc-sala.local:8443/", config);
    // The window stays open for the whole run, so any test may pair; only
    // PairingRulesAndTheJsonLayer closes it, and it reopens it at once.
    state->pairing.window_opened();
    auto routers = api::build_routers(state);
    http::ServiceConfig service;
    service.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port; the real numbers arrive through on_listening.
    service.http_port = 0;
    service.https_port = 0;
    service.chain_pem = certs->chain_pem;
    service.key_pem = certs->key_pem;
    std::promise<std::pair<std::uint16_t, std::uint16_t>> ports;
    service.on_listening = [&ports](std::uint16_t h, std::uint16_t s) { ports.set_value({h, s}); };
    asio::co_spawn(io_, http::run_https_service(service, routers.plain, routers.secure),
                   [](std::exception_ptr, Result<void>) {});
    // Two threads run the same io_context, so the service's handlers may run on either.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto bound = ports.get_future().get();
    http_port = bound.first;
    https_port = bound.second;
  }
  // Stopping first makes both run() calls return; clearing the jthreads then joins them, which
  // would hang if the context were still running.
  ~Service() {
    io_.stop();
    threads_.clear();
  }

  // curl trusting only our authority and reaching the PC by its mDNS name; version is "1.1",
  // "2" or "plain".
  Answer fetch(const std::string& version, const std::string& method, const std::string& path,
               const std::string& extra = "") const {
    // The same two files serve every call and are removed afterwards, so fetches on one Service
    // must not overlap.
    auto headers = dir_ / "headers", body = dir_ / "body";
    // "plain" goes by address to the HTTP port; the other versions go by kHost to the HTTPS port.
    std::string url = version == "plain" ? "http://127.0.0.1:" + std::to_string(http_port) + path
                                         : "https://" + std::string(kHost) + ":" +
                                               std::to_string(https_port) + path;
    std::string how = method == "HEAD" ? "-I" : "-X " + method;
    std::string flag = version == "2" ? "--http2" : "--http1.1";
    // --cacert names only the program's authority, so the chain must verify up to it; -w prints
    // e.g. "200 2" or "200 1.1"; extra is pasted unescaped, so callers quote it themselves; 2>&1
    // folds curl's error text into out.
    auto out = run_command("curl -s -S " + flag + " " + how + " --resolve " + kHost + ":" +
                           std::to_string(https_port) + ":127.0.0.1 --cacert " +
                           (state->paths.certs_dir / "ca.crt.pem").string() + " -D " +
                           headers.string() + " -o " + body.string() +
                           " -w '%{http_code} %{http_version}' " + extra + " '" + url + "' 2>&1");
    Answer a;
    a.curl = out;
    // If curl printed an error before the -w text, reading the int fails and status stays 0.
    std::istringstream status(out);
    status >> a.status >> a.version;
    a.headers = testing::read_header_dump(headers);
    a.body = read_file(body);
    fs::remove(headers);
    fs::remove(body);
    return a;
  }

  // Pairs a device by name and returns its token, or "" if the reply has none; the name goes into
  // the JSON unescaped.
  std::string pair(const std::string& version, const std::string& name) const {
    auto a = fetch(version, "POST", "/api/pair",
                   "-H 'Content-Type: application/json' -d '{\"name\":\"" + name + "\"}'");
    EXPECT_EQ(a.status, 200) << a.body << a.curl;
    return nlohmann::json::parse(a.body).value("token", "");
  }

  // Public so tests reach the state and paths directly; dir_ is declared first so it is destroyed
  // last, after the listeners have stopped.
  testing::TempDir dir_;
  std::shared_ptr<AppState> state;
  std::uint16_t http_port = 0, https_port = 0;

 private:
  asio::io_context io_;
  std::vector<std::jthread> threads_;
};

// One Service for every test in the process, built on first use; tests therefore share pairing
// state and use distinct device names.
Service& service() {
  static Service instance;
  return instance;
}

// Parameter is the curl HTTP version; test names get the suffix http1 or http2.
class Tls : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(BothProtocols, Tls, ::testing::Values("1.1", "2"),
                         [](const auto& info) { return info.param == "2" ? "http2" : "http1"; });

TEST_P(Tls, InfoIsExactAndTheChainVerifiesByHostName) {
  auto a = service().fetch(GetParam(), "GET", "/api/info");
  EXPECT_EQ(a.status, 200) << a.curl;
  // curl's reported version must equal the one asked for, proving the protocol was actually
  // negotiated.
  EXPECT_EQ(a.version, GetParam());
  EXPECT_EQ(a.body, R"({"pc":"PC \"Sala\"","version":"0.1.10"})");
  // HEAD gives the same status without the JSON body.
  auto head = service().fetch(GetParam(), "HEAD", "/api/info");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.find("version"), std::string::npos);
}

TEST_P(Tls, RoutingRules) {
  struct Case {
    std::string method, path;
    int status;
  };
  // A GET on the POST-only pair route is 405, a trailing slash or upper-case segment does not
  // match, the authority download is not served over TLS, and /api/me needs a token.
  for (const Case& c : std::vector<Case>{{"GET", "/api/pair", 405},
                                         {"GET", "/api/inbox/", 404},
                                         {"GET", "/API/info", 404},
                                         {"GET", "/ca.crt", 404},
                                         {"GET", "/api/me", 401},
                                         {"GET", "/manifest.webmanifest", 200}}) {
    auto a = service().fetch(GetParam(), c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << a.curl;
    if (c.status == 405) {
      EXPECT_NE(a.headers["allow"].find("POST"), std::string::npos);
    }
  }
  auto asset = service().fetch(GetParam(), "GET", "/manifest.webmanifest");
  EXPECT_EQ(asset.headers["cache-control"], "no-cache");
}

// A lower-case "bearer" counts as no token at all, an unknown token gets its own text, and only a
// paired token returns the device with always_accept false.
TEST_P(Tls, AuthenticationTexts) {
  const auto& s = service();
  std::string token = s.pair(GetParam(), "Leitor");
  struct Case {
    std::string header;
    int status;
    std::string body;
  };
  for (const Case& c :
       std::vector<Case>{{"", 401, "sem token"},
                         {"-H 'Authorization: bearer " + token + "'", 401, "sem token"},
                         {"-H 'Authorization: Bearer nada'", 401, "aparelho não pareado"},
                         {"-H 'Authorization: Bearer " + token + "'", 200,
                          R"({"always_accept":false,"name":"Leitor"})"}}) {
    auto a = s.fetch(GetParam(), "GET", "/api/me", c.header);
    EXPECT_EQ(a.status, c.status) << c.header;
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_P(Tls, PairingRulesAndTheJsonLayer) {
  const auto& s = service();
  auto json = [&](const std::string& body, const std::string& type = "application/json") {
    return s.fetch(GetParam(), "POST", "/api/pair",
                   "-H 'Content-Type: " + type + "' -d '" + body + "'");
  };
  // 50 letters between spaces: trimmed, then cut to 40, and the unknown "extra" field is ignored.
  auto cut = json(R"({"name":"  )" + std::string(50, 'a') + R"(  ","extra":1})");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(nlohmann::json::parse(cut.body)["name"], std::string(40, 'a'));
  // A name of only spaces trims to empty and is refused with that text.
  EXPECT_EQ(json(R"({"name":"   "})").body, "nome vazio");
  // Wrong content type is 415, broken JSON 400, a name of the wrong type or a missing name 422.
  EXPECT_EQ(json(R"({"name":"x"})", "text/plain").status, 415);
  EXPECT_EQ(json(R"({"name":)").status, 400);
  EXPECT_EQ(json(R"({"name":5})").status, 422);
  EXPECT_EQ(json(R"({"nome":"x"})").status, 422);

  // The token handed out must not appear in the config file as written.
  std::string config = read_file(s.state->paths.data_dir / "config.toml");
  std::string token = nlohmann::json::parse(cut.body)["token"];
  EXPECT_EQ(config.find(token), std::string::npos);

  s.state->pairing.window_closed();
  auto closed = json(R"({"name":"Intrusa"})");
  // Reopened before checking, so the shared Service keeps its window open whatever the expectation
  // finds.
  s.state->pairing.window_opened();
  EXPECT_EQ(closed.status, 403);
}

TEST_P(Tls, ForgettingTwice) {
  const auto& s = service();
  std::string token = s.pair(GetParam(), "Some");
  std::string bearer = "-H 'Authorization: Bearer " + token + "'";
  // The first DELETE forgets the device; the same token then counts as unknown, for DELETE and for
  // other routes alike.
  EXPECT_EQ(s.fetch(GetParam(), "DELETE", "/api/me", bearer).status, 204);
  auto again = s.fetch(GetParam(), "DELETE", "/api/me", bearer);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "aparelho não pareado");
  EXPECT_EQ(s.fetch(GetParam(), "POST", "/api/me/away", bearer).status, 401);
}

TEST(PlainListener, SetupPageInThePhonesLanguage) {
  struct Case {
    std::string accept_language;
    std::string lang;
  };
  // pt-PT falls to pt-BR, an unlisted language and a missing header both fall to en.
  for (const Case& c :
       std::vector<Case>{{"pt-PT,pt;q=0.9", "pt-BR"}, {"de-DE", "en"}, {"", "en"}}) {
    std::string header =
        c.accept_language.empty() ? "" : "-H 'Accept-Language: " + c.accept_language + "'";
    auto a = service().fetch("plain", "GET", "/", header);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(a.headers.count("cache-control"), 0u);
    EXPECT_NE(a.body.find("<html lang=\"" + c.lang + "\""), std::string::npos) << c.accept_language;
    // The page carries the HTTPS URL given to AppState, with the template placeholder filled in.
    EXPECT_NE(a.body.find("href=\"https://tessary-pc-sala.local:8443/\""), std::string::npos);
    EXPECT_EQ(a.body.find("{{HTTPS_URL}}"), std::string::npos);
  }
  // The template itself is also served, placeholder and all.
  auto raw = service().fetch("plain", "GET", "/setup.html");
  EXPECT_NE(raw.body.find("{{HTTPS_URL}}"), std::string::npos);
}

TEST(PlainListener, AuthorityDownload) {
  auto a = service().fetch("plain", "GET", "/ca.crt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/x-x509-ca-cert");
  EXPECT_EQ(a.headers["content-disposition"], "attachment; filename=\"Tessary-CA.crt\"");
  const auto& der = service().state->ca_der;
  // The download is exactly the DER bytes of the authority held in the state.
  EXPECT_EQ(a.body, std::string(der.begin(), der.end()));
  auto head = service().fetch("plain", "HEAD", "/ca.crt");
  EXPECT_EQ(head.status, 200);
  // curl -I writes the headers where the body would go: the certificate must not follow.
  EXPECT_EQ(head.body.find(std::string(der.begin(), der.end())), std::string::npos);
  // The shared assets on the plain listener are served with no-cache too.
  for (const char* path : {"/brand.css", "/i18n.js", "/fonts/InterVariable.woff2"}) {
    auto asset = service().fetch("plain", "GET", path);
    EXPECT_EQ(asset.status, 200) << path;
    EXPECT_EQ(asset.headers["cache-control"], "no-cache") << path;
  }
}

}  // namespace
}  // namespace tessary
