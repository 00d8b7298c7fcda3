// The transfer routes in-process over real TLS, driven by curl over HTTP/1.1 and HTTP/2, with a
// shell that answers approvals as each test asks and records every event.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "api/api.h"
#include "command_support.h"
#include "config/config.h"
#include "heic_fixtures.h"
#include "log/log.h"
#include "platform/platform.h"
#include "shell/headless.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;

using testing::run_command;

// Keeps letters, digits and "-._~" and writes every other byte as %XX with upper-case hex, one
// byte at a time. The UTF-8 "é" (0xC3 0xA9) becomes "%C3%A9" and a space becomes "%20".
std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += char(c);
    else
      out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

// One curl run: the numeric status, the dumped headers, the body file's contents, and in curl
// everything curl printed, which is shown when an expectation fails.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string curl;

  // Parses without exceptions, so a body that is not JSON gives a discarded value and the test's
  // comparison fails instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The PC user's side: approvals answered as the test says, the events the tests read kept.
class TestShell {
 public:
  // The loop thread starts here, in the initializer of loop_, which is the last member so every
  // field run() touches is already built.
  TestShell() : loop_([this] { run(); }) {}
  // run() returns on the "stop" command, so join can finish; events still queued behind it are
  // never handled.
  ~TestShell() {
    queue_.proxy().post(shell_event::Command{"stop"});
    loop_.join();
  }
  ShellProxy proxy() const { return queue_.proxy(); }

  // nullopt: leave the window open without an answer.
  void answer_approvals(std::optional<Decision> decision) {
    std::lock_guard guard(lock_);
    decision_ = decision;
  }
  struct Approval {
    std::string device;
    std::uint64_t count = 0, bytes = 0;
    std::vector<KindCount> kinds;
    std::optional<std::string> first;
    std::vector<Thumb> thumbs;
  };
  // Each getter copies under lock_, because run() appends on the loop thread while the test reads.
  std::vector<Approval> approvals() { return copy(approvals_); }
  std::vector<shell_event::Progress> progress() { return copy(progress_); }
  std::vector<shell_event::DoneIn> done_in() { return copy(done_in_); }
  std::vector<shell_event::DoneOut> done_out() { return copy(done_out_); }

 private:
  // Blocks on the queue and records each event under the lock. Choose is answered with every
  // offered device, so sends reach them all.
  void run() {
    for (;;) {
      ShellEvent event = queue_.take();
      if (auto* command = std::get_if<shell_event::Command>(&event);
          command && command->text == "stop")
        return;
      std::lock_guard guard(lock_);
      if (auto* approve = std::get_if<shell_event::Approve>(&event)) {
        approvals_.push_back({approve->device, approve->count, approve->bytes, approve->kinds,
                              approve->first, approve->thumbs});
        // With no decision set, the reply is kept unsent in unanswered_, so only the service's own
        // approval wait can end the request.
        if (decision_)
          approve->reply.send(*decision_);
        else
          unanswered_.push_back(std::move(approve->reply));
      } else if (auto* choose = std::get_if<shell_event::Choose>(&event)) {
        std::vector<std::string> all;
        for (auto& d : choose->devices) all.push_back(d.id);
        choose->reply.send(all);
      } else if (auto* progress = std::get_if<shell_event::Progress>(&event)) {
        progress_.push_back(*progress);
      } else if (auto* done = std::get_if<shell_event::DoneIn>(&event)) {
        done_in_.push_back(*done);
      } else if (auto* done_out = std::get_if<shell_event::DoneOut>(&event)) {
        done_out_.push_back(*done_out);
      }
    }
  }

  template <class T>
  std::vector<T> copy(const std::vector<T>& list) {
    std::lock_guard guard(lock_);
    return list;
  }

  EventQueue queue_;
  std::mutex lock_;
  // Accepting by default lets most tests open batches without configuring the shell.
  std::optional<Decision> decision_ = Decision::accept;
  std::vector<Reply<Decision>> unanswered_;
  std::vector<Approval> approvals_;
  std::vector<shell_event::Progress> progress_;
  std::vector<shell_event::DoneIn> done_in_;
  std::vector<shell_event::DoneOut> done_out_;
  std::thread loop_;
};

struct Phone {
  std::string id, name, token;
  bool always_accept = false;
};
const Phone kAna{"a1a1a1a1a1a1a1a1", "iPhone da Ana", "token-da-ana", false};
// kBia is marked always_accept, so its batches open without an approval window; kAna's go through
// the shell's decision.
const Phone kBia{"b2b2b2b2b2b2b2b2", "iPhone da Bia", "token-da-bia", true};

// Where the full-disk case runs its downloads folder (a small tmpfs), when it is the child.
std::optional<std::string> full_disk_folder() {
  // Set only in the child process that the full-disk test starts inside a tmpfs mount.
  if (const char* dir = std::getenv("TESSARY_FULL_DISK")) return dir;
  return std::nullopt;
}

class Transfers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // In the full-disk child the downloads folder is the small tmpfs; otherwise it is a folder
    // under the test's temporary directory.
    fs::path downloads = full_disk_folder().value_or((dir_ / "Downloads").string());
    paths_ = paths_under(dir_ / "config", downloads);
    ASSERT_TRUE(create_folders(paths_));
    log_init(dir_ / "log");
    Config config = default_config();
    // Both phones are paired in the saved config. The config keeps only token_digest of each
    // token, while the phones send the plain token as a bearer header.
    for (const auto& phone : {kAna, kBia})
      config.devices.push_back(Device{.id = phone.id,
                                      .name = phone.name,
                                      .token = token_digest(phone.token),
                                      .always_accept = phone.always_accept,
                                      .paired_at = "",
                                      .last_seen = 0,
                                      .model = ""});
    ASSERT_TRUE(save_config(config, paths_));
    // The fixture is built before SetUp runs, so partial_max_age_ set in a subclass constructor
    // (ShortlyKept) is already in place here.
    state_ = std::make_shared<AppState>(shell_.proxy(), paths_,
                                        Outbox::load(paths_.data_dir, paths_.sent_dir),
                                        std::vector<unsigned char>{}, "", config);
    // Short limits keep tests quick: a one-second approval wait, two-second long polls, and links
    // that live two seconds with at most two per phone and three in all.
    api::TransferOptions options;
    options.approval_wait = 1s;
    options.longest_poll = 2s;
    options.links = {.lifetime = 2s, .per_device = 2, .in_all = 3};
    options.partial_max_age = partial_max_age_;
    // Captures the shared Disk by value so the service's copy stays alive. It records which folder
    // was asked about and returns the pretended figure when a test set one, else the real free
    // space.
    options.free_space = [disk = disk_](const fs::path& folder) -> Result<std::uint64_t> {
      std::lock_guard guard(disk->lock);
      disk->asked = folder;
      if (disk->free) return *disk->free;
      return platform::free_space(folder);
    };
    // Records each request to show files and always fails, so the service's handling of that
    // failure can be read in the log.
    options.show_items = [shown = shown_](const fs::path& folder,
                                          const std::vector<fs::path>& files) -> Result<void> {
      std::lock_guard guard(shown->lock);
      shown->calls.push_back({folder, files});
      return fail("sem gerenciador de arquivos");
    };
    start_service(api::build_routers(state_, options));
  }

  void TearDown() override {
    // Stops the runtime first; clearing threads_ then joins each jthread once its io_.run()
    // returns.
    io_.stop();
    threads_.clear();
  }

  void start_service(api::Routers routers) {
    make_certs();
    http::ServiceConfig config;
    config.bind_address = "127.0.0.1";
    // Port 0 lets the system pick free ports; on_listening hands back the HTTPS one through the
    // promise, and start_service blocks on it until the service listens.
    config.http_port = 0;
    config.https_port = 0;
    config.chain_pem = read_file(dir_ / "server.pem") + read_file(dir_ / "ca.pem");
    config.key_pem = read_file(dir_ / "server.key");
    std::promise<std::uint16_t> port;
    config.on_listening = [&port](std::uint16_t, std::uint16_t https) { port.set_value(https); };
    asio::co_spawn(io_, http::run_https_service(config, routers.plain, routers.secure),
                   [](std::exception_ptr, Result<void>) {});
    // Two runner threads, so one request can be served while another waits (long polls, approvals,
    // parallel uploads).
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = port.get_future().get();
  }

  // Builds a throwaway CA (CA:TRUE) and a server certificate for localhost, with a subjectAltName,
  // signed by it. The chain served is the server certificate followed by the CA, and curl trusts
  // ca.pem.
  void make_certs() {
    auto d = dir_.path().string();
    auto quiet = " >/dev/null 2>&1";
    std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=TestCA" +
                 " -addext basicConstraints=critical,CA:TRUE" + quiet)
                    .c_str());
    std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                 "/server.key -out " + d + "/server.csr -subj /CN=localhost" + quiet)
                    .c_str());
    write_file(dir_ / "ext.cnf", "subjectAltName=DNS:localhost\n");
    std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                 "/ext.cnf" + quiet)
                    .c_str());
  }

  std::string curl_command(const Phone& phone, const std::string& target,
                           const std::string& extra) const {
    // The test parameter picks the protocol: "2" gives --http2, anything else --http1.1.
    std::string flag = GetParam() == "2" ? "--http2" : "--http1.1";
    std::string port = std::to_string(port_);
    return "curl -s -S " + flag + " --resolve localhost:" + port + ":127.0.0.1 --cacert " +
           (dir_ / "ca.pem").string() +
           (phone.token.empty() ? std::string(" ")
                                : " -H 'Authorization: Bearer " + phone.token + "' ") +
           extra + " 'https://localhost:" + port + target + "'";
  }

  // One request; each call has its own files so requests may run in parallel.
  Answer fetch(const Phone& phone, const std::string& target, const std::string& extra = "") {
    // requests_ is atomic because fetch runs from several async threads. Its number makes the
    // header and body files unique per call.
    auto n = std::to_string(++requests_);
    auto headers = dir_ / ("headers" + n), body = dir_ / ("body" + n);
    Answer answer;
    answer.curl = run_command(curl_command(phone, target,
                                           extra + " -D " + headers.string() + " -o " +
                                               body.string() + " -w '%{http_code}'") +
                              " 2>&1");
    // -w puts the status code first in curl's output, so atoi reads it; when no response came curl
    // prints 000 and the status is 0.
    answer.status = std::atoi(answer.curl.c_str());
    answer.headers = testing::read_header_dump(headers);
    answer.body = read_file(body);
    fs::remove(headers);
    fs::remove(body);
    return answer;
  }

  Answer open_batch(const Phone& phone, const nlohmann::json& request) {
    write_file(dir_ / "batch.json", request.dump());
    return fetch(phone, "/api/batches",
                 "-X POST -H 'Content-Type: application/json' --data-binary @" +
                     (dir_ / "batch.json").string());
  }
  // Defaults announce two files of 100 bytes. Returns an empty id when the answer has no batch_id,
  // after the failed status was reported.
  std::string open_accepted_batch(const Phone& phone, std::uint64_t count = 2,
                                  std::uint64_t bytes = 100) {
    auto answer = open_batch(phone, {{"count", count}, {"bytes", bytes}});
    EXPECT_EQ(answer.status, 200) << answer.curl << answer.body;
    return answer.json().value("batch_id", "");
  }
  // -T makes curl PUT the file as the body; the name goes in the query, percent-encoded.
  Answer upload(const Phone& phone, const std::string& batch, const std::string& name,
                const fs::path& content, const std::string& query_extra = "") {
    return fetch(phone, "/api/batches/" + batch + "/files?name=" + url_encode(name) + query_extra,
                 "-T " + content.string());
  }
  fs::path content(const std::string& name, std::string_view bytes) {
    write_file(dir_ / "content" / name, bytes);
    return dir_ / "content" / name;
  }

  // Regular files in the receive folder, and leftovers in its temporary folder.
  std::set<std::string> received() const {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(paths_.input_dir))
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  }
  std::size_t leftovers() const {
    // Counts every entry of the temporary folder, whatever its kind.
    return std::distance(fs::directory_iterator(paths_.tmp_dir), fs::directory_iterator());
  }
  std::string logged() const { return read_file(dir_ / "log"); }

  // The receive folder's disk: its real free space unless a test says otherwise.
  struct Disk {
    std::mutex lock;
    std::optional<std::uint64_t> free;
    fs::path asked;
  };
  void pretend_free(std::uint64_t bytes) {
    std::lock_guard guard(disk_->lock);
    disk_->free = bytes;
  }

  // Filled by the show_items callback: one entry per call, with the folder and the files to select
  // in it.
  struct Shown {
    std::mutex lock;
    std::vector<std::pair<fs::path, std::vector<fs::path>>> calls;
  };

  // How long a cut upload's bytes are kept waiting for a resume; ShortlyKept lowers it to one
  // second.
  std::chrono::steady_clock::duration partial_max_age_ = 24h;
  testing::TempDir dir_;
  Paths paths_;
  // Before the shell: replies it still holds refer to channels of this runtime.
  asio::io_context io_;
  TestShell shell_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
  std::shared_ptr<Disk> disk_ = std::make_shared<Disk>();
  std::vector<std::jthread> threads_;
  std::uint16_t port_ = 0;
  // Incremented from parallel fetches, so it must be atomic.
  std::atomic<int> requests_{0};
};

// Each test runs once over HTTP/1.1 and once over HTTP/2, named http1 and http2.
INSTANTIATE_TEST_SUITE_P(Both, Transfers, ::testing::Values("1.1", "2"), [](const auto& info) {
  return info.param == "2" ? std::string("http2") : std::string("http1");
});

// ---- Opening a batch ----

TEST_P(Transfers, AnApprovedBatchOpensWithTheWindowShowingWhatComes) {
  std::string thumb = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
  // The window sees a cleaned version of this request. first loses its path and has "<" and ">"
  // replaced (giving "a_b_.jpg"), kinds are cut to letters, the png thumbnail is dropped, and the
  // unknown field is ignored.
  auto answer = open_batch(kAna, {{"count", 1},
                                  {"bytes", 1234},
                                  {"first", "..\\fotos\\a<b>.jpg"},
                                  {"kinds", {{{"ext", "jp-eg!"}, {"count", 1}}}},
                                  {"thumbs",
                                   {{{"src", thumb}, {"video", false}},
                                    {{"src", "data:image/png;base64,AAAA"}, {"video", false}}}},
                                  {"unknown", true}});
  ASSERT_EQ(answer.status, 200) << answer.curl << answer.body;
  std::string id = answer.json()["batch_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;

  auto approvals = shell_.approvals();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].device, kAna.name);
  EXPECT_EQ(approvals[0].count, 1u);
  EXPECT_EQ(approvals[0].bytes, 1234u);
  EXPECT_EQ(approvals[0].first, "a_b_.jpg");
  ASSERT_EQ(approvals[0].kinds.size(), 1u);
  EXPECT_EQ(approvals[0].kinds[0].ext, "jpeg");
  ASSERT_EQ(approvals[0].thumbs.size(), 1u);
  EXPECT_EQ(approvals[0].thumbs[0].src, thumb);

  // Events reach the shell's loop on its own thread, a moment after the answer.
  ASSERT_TRUE(eventually([&] { return shell_.progress().size() == 1; }));
  auto progress = shell_.progress();
  EXPECT_EQ(progress[0].direction, "in");
  EXPECT_EQ(progress[0].files_done, 0u);
  EXPECT_EQ(progress[0].bytes_total, 1234u);
  EXPECT_NE(logged().find("Lote " + id + ": iPhone da Ana quer enviar 1 arquivos (1234 bytes)"),
            std::string::npos);
}

TEST_P(Transfers, RefusedOrUnansweredBatchesGet403AndOpenNothing) {
  // Refused at once, and again after the one-second approval wait with nobody answering. Both get
  // the same 403 and neither leaves a batch or a progress event.
  shell_.answer_approvals(Decision::refuse);
  auto refused = open_batch(kAna, {{"count", 1}, {"bytes", 1}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "recusado");

  shell_.answer_approvals(std::nullopt);  // the window stays open past the wait
  auto unanswered = open_batch(kAna, {{"count", 1}, {"bytes", 1}});
  EXPECT_EQ(unanswered.status, 403);
  EXPECT_EQ(unanswered.body, "recusado");

  std::lock_guard guard(state_->batches_lock);
  EXPECT_TRUE(state_->batches.empty());
  EXPECT_TRUE(shell_.progress().empty());
}

// Answering "always" sets always_accept for kAna in the saved config. Later batches from either
// phone then open even though the shell would refuse, and only the first one was ever shown.
TEST_P(Transfers, AlwaysIsSavedAndLaterBatchesSkipTheWindow) {
  shell_.answer_approvals(Decision::always);
  EXPECT_EQ(open_batch(kAna, {{"count", 1}, {"bytes", 1}}).status, 200);
  auto saved = parse_config(read_file(paths_.data_dir / "config.toml"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->devices[0].always_accept);

  shell_.answer_approvals(Decision::refuse);
  EXPECT_EQ(open_batch(kAna, {{"count", 1}, {"bytes", 1}}).status, 200);
  EXPECT_EQ(open_batch(kBia, {{"count", 1}, {"bytes", 1}}).status, 200);
  EXPECT_EQ(shell_.approvals().size(), 1u);
}

TEST_P(Transfers, BadBatchRequestsAreRejected) {
  // A negative or missing count is 422. An unknown phone id with a wrong token is 401, and none of
  // them reaches the window.
  EXPECT_EQ(open_batch(kAna, {{"count", -1}, {"bytes", 1}}).status, 422);
  EXPECT_EQ(open_batch(kAna, {{"bytes", 1}}).status, 422);
  EXPECT_EQ(open_batch(Phone{"x", "x", "wrong"}, {{"count", 1}, {"bytes", 1}}).status, 401);
  EXPECT_TRUE(shell_.approvals().empty());
}

TEST_P(Transfers, ABatchThatDoesNotFitOnTheDiskIsRefusedWithBothSizes) {
  // Needed space is bytes + max(bytes / 20, 64 MiB). For 10 MiB that is 10 + 64 = 74 MiB. For 2
  // GiB the twentieth (107374182 bytes) is more than 64 MiB, so 2 GiB plus that. 100 MiB needs 164
  // MiB, more than the 100 MiB free.
  constexpr std::uint64_t MiB = 1 << 20, GiB = 1 << 30, most = UINT64_MAX;
  // Room for the announced bytes and a margin of a twentieth of them, at least 64 MiB.
  struct Case {
    const char* what;
    const Phone& phone;
    std::uint64_t bytes, free;
    int status;
  } cases[] = {
      {"plenty of room", kAna, 1000, GiB, 200},
      {"room for the bytes but not the margin", kAna, 100 * MiB, 100 * MiB, 507},
      {"exactly the least margin", kAna, 10 * MiB, 74 * MiB, 200},
      {"a byte short of the least margin", kAna, 10 * MiB, 74 * MiB - 1, 507},
      {"exactly a twentieth more", kAna, 2 * GiB, 2 * GiB + 2 * GiB / 20, 200},
      {"a byte short of a twentieth more", kBia, 2 * GiB, 2 * GiB + 2 * GiB / 20 - 1, 507},
      {"a size past any disk", kBia, most, 1024 * GiB, 507},
      {"an empty batch on a full disk", kBia, 0, 0, 507},
  };
  // The free space pretended before each request is the figure the 507 answer and the log line
  // must repeat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pretend_free(c.free);
    auto approvals = shell_.approvals().size();
    // Announcing 3 files makes the log line's count checkable.
    auto answer = open_batch(c.phone, {{"count", 3}, {"bytes", c.bytes}});
    EXPECT_EQ(answer.status, c.status) << answer.curl << answer.body;
    if (c.status != 507) continue;
    // A size of UINT64_MAX is answered as needing UINT64_MAX, since adding the margin could not be
    // held in 64 bits.
    std::uint64_t needed = c.bytes == most ? most : c.bytes + std::max(c.bytes / 20, 64 * MiB);
    EXPECT_EQ(answer.body, fmt::format(R"({{"free":{},"needed":{}}})", c.free, needed));
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    // The disk check comes before the approval, so a refused batch never opens a window.
    EXPECT_EQ(shell_.approvals().size(), approvals) << "nobody is asked about what cannot fit";
    EXPECT_NE(logged().find(fmt::format("Sem espaço para o lote de {}: 3 arquivos ({} bytes) pedem "
                                        "{} bytes livres, há {}",
                                        c.phone.name, c.bytes, needed, c.free)),
              std::string::npos)
        << logged();
  }
  // Every free-space question was about the receive folder.
  std::lock_guard guard(disk_->lock);
  EXPECT_EQ(disk_->asked, paths_.input_dir);
  std::lock_guard batches(state_->batches_lock);
  // Only the three cases that got 200 left an open batch.
  EXPECT_EQ(state_->batches.size(), 3u);
}

// ---- Receiving files ----

TEST_P(Transfers, UnsafeNamesAreSavedUnderSafeOnes) {
  // kBia needs no approval. Each case gets its own file saved under the cleaned name with its own
  // contents.
  std::string batch = open_accepted_batch(kBia, 4);
  struct Case {
    std::string given, saved;
  };
  // Path parts are dropped, "<" and ">" become "_", surrounding spaces and dots are trimmed, and a
  // name that trims to nothing becomes "arquivo".
  for (const auto& c : std::vector<Case>{{"..\\..\\evil.txt", "evil.txt"},
                                         {"a<b>.txt", "a_b_.txt"},
                                         {" .hidden. ", "hidden"},
                                         {"...", "arquivo"}}) {
    auto answer = upload(kBia, batch, c.given, content("c", "conteúdo de " + c.saved));
    EXPECT_EQ(answer.status, 200) << c.given << answer.body;
    EXPECT_EQ(answer.json()["saved_as"], c.saved);
    EXPECT_EQ(read_file(paths_.input_dir / c.saved), "conteúdo de " + c.saved);
  }
  EXPECT_EQ(received(), (std::set<std::string>{"evil.txt", "a_b_.txt", "hidden", "arquivo"}));
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_NE(logged().find("  + a_b_.txt\n"), std::string::npos);
}

TEST_P(Transfers, NamesTooLongForTheFileSystemAreShortened) {
  std::string batch = open_accepted_batch(kBia);
  std::string long_stem, kept, kept_beside;
  // 130 two-byte characters plus ".txt" is 264 bytes. Whole characters are removed until the name
  // fits: 125 give 250 + 4 = 254, while 126 would give 256.
  for (int i = 0; i < 130; ++i) long_stem += "é";  // 260 bytes; a name holds 255
  for (int i = 0; i < 125; ++i) kept += "é";
  // With " (1)" added the name has 4 more bytes: 123 characters give 246 + 4 + 4 = 254, while 124
  // would give 256.
  for (int i = 0; i < 123; ++i) kept_beside += "é";
  auto first = upload(kBia, batch, long_stem + ".txt", content("a", "um"));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["saved_as"], kept + ".txt");
  auto second = upload(kBia, batch, long_stem + ".txt", content("b", "dois"));
  EXPECT_EQ(second.json()["saved_as"], kept_beside + " (1).txt") << second.body;
  EXPECT_EQ(read_file(paths_.input_dir / (kept_beside + " (1).txt")), "dois");
}

TEST_P(Transfers, ParallelUploadsOfOneNameGetTheirOwnFiles) {
  std::string batch = open_accepted_batch(kBia);
  auto first = content("one", std::string(3'000'000, '1'));
  auto second = content("two", std::string(3'000'000, '2'));
  // Both uploads of the same name run at once; whichever finishes second gets " (1)", and neither
  // file is overwritten.
  auto a =
      std::async(std::launch::async, [&] { return upload(kBia, batch, "IMG_0001.JPG", first); });
  auto b =
      std::async(std::launch::async, [&] { return upload(kBia, batch, "IMG_0001.JPG", second); });
  auto saved_a = a.get().json()["saved_as"], saved_b = b.get().json()["saved_as"];
  EXPECT_EQ((std::set<std::string>{saved_a, saved_b}),
            (std::set<std::string>{"IMG_0001.JPG", "IMG_0001 (1).JPG"}));
  EXPECT_EQ(read_file(paths_.input_dir / std::string(saved_a)), read_file(first));
  EXPECT_EQ(read_file(paths_.input_dir / std::string(saved_b)), read_file(second));
  EXPECT_EQ(upload(kBia, batch, "IMG_0001.JPG", first).json()["saved_as"], "IMG_0001 (2).JPG");

  // Bytes progress never passes what the batch announced.
  for (const auto& p : shell_.progress()) EXPECT_LE(p.bytes_done, 100u);
  std::lock_guard guard(state_->batches_lock);
  EXPECT_EQ(state_->batches[batch].received, 9'000'000u);
}

TEST_P(Transfers, ThePhonesTimeStampIsKept) {
  std::string batch = open_accepted_batch(kBia);
  // mtime is milliseconds since the epoch and becomes the saved file's modification time. A
  // non-numeric mtime, or a missing name, is a 400.
  ASSERT_EQ(upload(kBia, batch, "a.txt", content("a", "a"), "&mtime=1700000000000").status, 200);
  auto when = std::chrono::file_clock::to_sys(fs::last_write_time(paths_.input_dir / "a.txt"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count(),
            1700000000000);
  EXPECT_EQ(upload(kBia, batch, "b.txt", content("b", "b"), "&mtime=soon").status, 400);
  EXPECT_EQ(
      fetch(kBia, "/api/batches/" + batch + "/files", "-T " + content("c", "c").string()).status,
      400);
}

TEST_P(Transfers, ABatchBelongsToThePhoneThatOpenedIt) {
  std::string batch = open_accepted_batch(kBia);
  // A batch id owned by another phone gets the same 404 and body as an id that does not exist, and
  // nothing is written.
  auto upload_answer = upload(kAna, batch, "a.txt", content("a", "a"));
  EXPECT_EQ(upload_answer.status, 404);
  EXPECT_EQ(upload_answer.body, "lote inexistente");
  auto finish_answer = fetch(kAna, "/api/batches/" + batch + "/finish", "-X POST");
  EXPECT_EQ(finish_answer.status, 404);
  EXPECT_EQ(finish_answer.body, "lote inexistente");
  EXPECT_EQ(upload(kBia, "0000000000000000", "a.txt", content("a", "a")).status, 404);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(leftovers(), 0u);
}

TEST_P(Transfers, FinishingCountsTheSavedFilesAndSelectsThem) {
  std::string batch = open_accepted_batch(kBia, 3);
  ASSERT_EQ(upload(kBia, batch, "a.txt", content("a", "a")).status, 200);
  ASSERT_EQ(upload(kBia, batch, "b.txt", content("b", "b")).status, 200);
  // Finishing reports the 2 files saved of the 3 announced, closes the batch, and asks once to
  // show the receive folder with both files.
  auto answer = fetch(kBia, "/api/batches/" + batch + "/finish", "-X POST");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), nlohmann::json({{"received", 2}}));
  ASSERT_TRUE(eventually([&] { return shell_.done_in().size() == 1; }));
  auto done = shell_.done_in();
  EXPECT_EQ(done[0].count, 2u);
  EXPECT_NE(logged().find("Lote " + batch + " concluído: 2 de 3 arquivos"), std::string::npos);
  // The show_items failure lands in the log with the "Explorer" prefix and the callback's message.
  ASSERT_TRUE(
      eventually([&] { return logged().find("Explorer: sem gerenciador") != std::string::npos; }));
  {
    std::lock_guard guard(shown_->lock);
    ASSERT_EQ(shown_->calls.size(), 1u);
    EXPECT_EQ(shown_->calls[0].first, paths_.input_dir);
    EXPECT_EQ(shown_->calls[0].second,
              (std::vector<fs::path>{paths_.input_dir / "a.txt", paths_.input_dir / "b.txt"}));
  }
  // The batch is closed now; an empty one selects nothing.
  EXPECT_EQ(upload(kBia, batch, "c.txt", content("c", "c")).status, 404);
  // A finished batch with nothing saved selects nothing. The pause gives a late show request time
  // to appear before the count is checked.
  std::string empty = open_accepted_batch(kBia);
  EXPECT_EQ(fetch(kBia, "/api/batches/" + empty + "/finish", "-X POST").json(),
            nlohmann::json({{"received", 0}}));
  std::this_thread::sleep_for(100ms);
  std::lock_guard guard(shown_->lock);
  EXPECT_EQ(shown_->calls.size(), 1u);
}

TEST_P(Transfers, HeicPhotosAreSavedAsJpeg) {
  // The fixture writes a HEIC image, which the test expects to decode to a 64-pixel-wide JPEG.
  heic_test::write_heic(dir_ / "photo.heic", {});
  std::string batch = open_accepted_batch(kBia);
  auto by_name = upload(kBia, batch, "IMG_0001.HEIC", dir_ / "photo.heic");
  EXPECT_EQ(by_name.status, 200) << by_name.body;
  EXPECT_EQ(by_name.json()["saved_as"], "IMG_0001.jpg");
  EXPECT_NE(logged().find("  + IMG_0001.jpg (convertido de HEIC)\n"), std::string::npos);
  auto jpeg = heic_test::read_jpeg(paths_.input_dir / "IMG_0001.jpg");
  EXPECT_EQ(jpeg.width, 64);

  // With a name that says nothing, the content alone is recognised as HEIC and the name still ends
  // in .jpg.
  auto by_content = upload(kBia, batch, "photo.bin", dir_ / "photo.heic");
  EXPECT_EQ(by_content.json()["saved_as"], "photo.jpg") << by_content.body;

  // A JPEG under a HEIC name is tried as HEIC, fails, and leaves nothing.
  auto wrong = upload(kBia, batch, "x.heic", paths_.input_dir / "photo.jpg");
  EXPECT_EQ(wrong.status, 500);
  EXPECT_FALSE(wrong.body.empty());
  EXPECT_EQ(received(), (std::set<std::string>{"IMG_0001.jpg", "photo.jpg"}));
  EXPECT_EQ(leftovers(), 0u);
}

// ---- Nothing lost ----

// An upload of unknown length cannot be resumed: cut off, it leaves nothing.
TEST_P(Transfers, AnUploadOfUnknownLengthCutOffLeavesNothing) {
  // curl reads the body from stdin (-T -), so it sends no length, at 500 KB/s. The 20 MB body is
  // still arriving when one temporary file appears and curl is killed.
  std::string batch = open_accepted_batch(kBia);
  auto big = content("big", std::string(20'000'000, 'x'));
  std::string command = curl_command(kBia, "/api/batches/" + batch + "/files?name=big.bin",
                                     "--limit-rate 500k -T - -o /dev/null");
  testing::Process curl({"sh", "-c", "exec " + command + " < " + big.string()}, {});
  ASSERT_TRUE(eventually([&] { return leftovers() == 1; }));
  std::this_thread::sleep_for(300ms);
  curl.kill();
  EXPECT_TRUE(eventually([&] { return leftovers() == 0; }));
  EXPECT_TRUE(received().empty());
}

// ---- Resuming a cut upload ----

class Resuming : public Transfers {
 protected:
  // Fills each byte from the generator, so a resumed file that is out of place by one byte cannot
  // compare equal.
  static std::string random_bytes(std::size_t n, std::mt19937_64& random) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
  }
  std::string file_url(const std::string& batch, const std::string& name) {
    return "/api/batches/" + batch + "/files?name=" + url_encode(name);
  }
  // What the PC says it keeps of an upload.
  Answer kept(const Phone& phone, const std::string& batch, const std::string& name,
              std::size_t size) {
    // A GET on the file URL with a size asks how many bytes of that upload the PC keeps.
    return fetch(phone, file_url(batch, name) + "&size=" + std::to_string(size));
  }
  std::uint64_t kept_bytes(const Phone& phone, const std::string& batch, const std::string& name,
                           std::size_t size) {
    auto answer = kept(phone, batch, name, size);
    EXPECT_EQ(answer.status, 200) << answer.curl << answer.body;
    // 999999999 stands in when "received" is missing, so a broken answer fails the comparison
    // visibly.
    return answer.json().value("received", std::uint64_t{999999999});
  }
  // A PUT of `bytes` from `first` of a file of `size`; `known_length` false sends the body
  // without a length, as a stream, so the PC learns its end only when it ends.
  Answer send_part(const Phone& phone, const std::string& batch, const std::string& name,
                   std::string_view bytes, std::size_t first, std::size_t size,
                   bool known_length = true) {
    auto file = content("part" + std::to_string(++parts_), bytes);
    // The range always runs to the file's last byte: first 5 of size 10 gives "bytes 5-9/10".
    std::string range = fmt::format("-H 'Content-Range: bytes {}-{}/{}' ", first, size - 1, size);
    return fetch(phone, file_url(batch, name),
                 range + (known_length ? "-T " + file.string() : "-T - < " + file.string()));
  }
  // The one file in the temporary folder, once nothing is added to it any more.
  std::uint64_t settled_leftover() {
    // Waits until the temporary folder holds exactly one file whose size stays the same over 200
    // ms, and returns that size.
    std::uint64_t last = ~0ull;
    EXPECT_TRUE(eventually([&] {
      if (leftovers() != 1) return false;
      auto size = fs::file_size(fs::directory_iterator(paths_.tmp_dir)->path());
      std::this_thread::sleep_for(200ms);
      bool same = size == fs::file_size(fs::directory_iterator(paths_.tmp_dir)->path());
      last = size;
      return same;
    }));
    return last;
  }
  int parts_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Both, Resuming, ::testing::Values("1.1", "2"), [](const auto& info) {
  return info.param == "2" ? std::string("http2") : std::string("http1");
});

TEST_P(Resuming, AFileCutAtARandomPointIsResumedAndSavedWhole) {
  std::mt19937_64 random(std::random_device{}());
  // 6 MiB of random bytes, cut somewhere between 64 KiB and 5 MiB, so each run resumes from a
  // different point.
  const std::string original = random_bytes(6 << 20, random);
  const std::size_t cut = std::uniform_int_distribution<std::size_t>(64 << 10, 5 << 20)(random);
  SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
  std::string batch = open_accepted_batch(kBia, 1, original.size());
  auto whole = content("video.mov", original);
  // At 2 MB/s the upload takes about three seconds, so the temporary file can be watched passing
  // the cut before curl is killed.
  std::string command = curl_command(kBia, file_url(batch, "video.mov"),
                                     "--limit-rate 2M -T " + whole.string() + " -o /dev/null");
  testing::Process curl({"sh", "-c", "exec " + command}, {});
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths_.tmp_dir, ec))
      if (fs::file_size(entry.path(), ec) >= cut) return true;
    return false;
  }));
  curl.kill();

  // Kept out of sight, and the phone learns how much arrived.
  std::uint64_t kept_size = settled_leftover();
  ASSERT_GT(kept_size, 0u);
  ASSERT_LT(kept_size, original.size());
  EXPECT_TRUE(received().empty());
  // The count the PC reports equals the temporary file's size, and the rest is sent from exactly
  // there.
  EXPECT_EQ(kept_bytes(kBia, batch, "video.mov", original.size()), kept_size);

  auto rest = send_part(kBia, batch, "video.mov", std::string_view(original).substr(kept_size),
                        kept_size, original.size());
  ASSERT_EQ(rest.status, 200) << rest.curl << rest.body;
  EXPECT_EQ(rest.json()["saved_as"], "video.mov");
  EXPECT_TRUE(read_file(paths_.input_dir / "video.mov") == original);
  EXPECT_EQ(leftovers(), 0u);
  // Once saved, nothing is kept for this name and size any more.
  EXPECT_EQ(kept_bytes(kBia, batch, "video.mov", original.size()), 0u);
}

TEST_P(Resuming, APhotoIsConvertedOnlyOnceItIsComplete) {
  auto photo = content("photo.heic", "");
  heic_test::write_heic(photo, {});
  const std::string bytes = read_file(photo);
  std::mt19937_64 random(std::random_device{}());
  const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, bytes.size() - 1)(random);
  SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
  std::string batch = open_accepted_batch(kBia, 1, bytes.size());

  // A body that ends early is kept as far as it went.
  auto first =
      send_part(kBia, batch, "IMG_0001.HEIC", bytes.substr(0, cut), 0, bytes.size(), false);
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, fmt::format("corpo incompleto: {} de {} bytes", cut, bytes.size()));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(kept_bytes(kBia, batch, "IMG_0001.HEIC", bytes.size()), cut);

  auto rest = send_part(kBia, batch, "IMG_0001.HEIC", bytes.substr(cut), cut, bytes.size());
  ASSERT_EQ(rest.status, 200) << rest.curl << rest.body;
  // Conversion happens only on the completing request, which answers with the converted name.
  EXPECT_EQ(rest.body, R"({"saved_as":"IMG_0001.jpg"})");
  EXPECT_EQ(heic_test::read_jpeg(paths_.input_dir / "IMG_0001.jpg").width, 64);
  EXPECT_EQ(received(), std::set<std::string>{"IMG_0001.jpg"});
  EXPECT_EQ(leftovers(), 0u);
}

TEST_P(Resuming, OnlyTheRestFromWhereTheKeptBytesEndIsTaken) {
  const std::string bytes = "0123456789abcdefghij";
  std::string batch = open_accepted_batch(kBia, 1, bytes.size());
  // Leaves 8 of the 20 bytes kept; every case below must leave those 8 untouched.
  ASSERT_EQ(send_part(kBia, batch, "a.txt", bytes.substr(0, 8), 0, 20, false).status, 400);

  struct Case {
    std::string why, range;
    std::size_t body_from;  // the body sent: the file's bytes from here
    int status;
    std::string answer;
  };
  // A resume must start exactly at the kept count (8). Another total size names another upload,
  // with 0 kept. The range must run to size - 1, use bytes and fit in numbers. "bytes 4-19/20"
  // announces 16 bytes while the body from 8 has 12.
  const std::vector<Case> cases{
      {"a byte past the kept ones", "bytes 9-19/20", 9, 409,
       "retomada fora de lugar: o PC tem 8 bytes deste arquivo"},
      {"a byte before them", "bytes 7-19/20", 7, 409,
       "retomada fora de lugar: o PC tem 8 bytes deste arquivo"},
      {"another size is another file", "bytes 9-20/21", 8, 409,
       "retomada fora de lugar: o PC tem 0 bytes deste arquivo"},
      {"not up to the end", "bytes 8-18/20", 8, 400, "Content-Range inválido: bytes 8-18/20"},
      {"first after last", "bytes 9-8/20", 8, 400, "Content-Range inválido: bytes 9-8/20"},
      {"a number too big", "bytes 8-99999999999999999999999/1", 8, 400,
       "Content-Range inválido: bytes 8-99999999999999999999999/1"},
      {"another unit", "items 8-19/20", 8, 400, "Content-Range inválido: items 8-19/20"},
      {"a length that is not the rest", "bytes 4-19/20", 8, 400,
       "Content-Range não confere com o corpo"},
  };
  for (const auto& c : cases) {
    auto body = content("case", bytes.substr(c.body_from));
    auto answer = fetch(kBia, file_url(batch, "a.txt"),
                        "-H 'Content-Range: " + c.range + "' -T " + body.string());
    EXPECT_EQ(answer.status, c.status) << c.why << answer.curl;
    EXPECT_EQ(answer.body, c.answer) << c.why;
    EXPECT_EQ(kept_bytes(kBia, batch, "a.txt", 20), 8u) << c.why;
  }
  EXPECT_TRUE(received().empty());

  // A body longer than the file it continues is refused, and its kept bytes go with it.
  auto too_long = send_part(kBia, batch, "a.txt", bytes.substr(8) + "XYZ", 8, 20, false);
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, "corpo maior que o tamanho anunciado");
  EXPECT_EQ(kept_bytes(kBia, batch, "a.txt", 20), 0u);
  EXPECT_EQ(leftovers(), 0u);

  // Sent whole again, without Content-Range, it starts from its first byte, as always.
  ASSERT_EQ(send_part(kBia, batch, "a.txt", bytes.substr(0, 5), 0, 20, false).status, 400);
  auto whole = upload(kBia, batch, "a.txt", content("a.txt", bytes));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(read_file(paths_.input_dir / "a.txt"), bytes);
  EXPECT_EQ(leftovers(), 0u);
}

// The phone's old connection may still be open when it resumes on a new one (the Wi-Fi went,
// nothing closed it): the new one takes the upload over, and late bytes of the old one are
// never written into the file.
TEST_P(Resuming, AResumeTakesOverFromAConnectionThatStillHangs) {
  // Runs over HTTP/1.1 only, since the old connection is written by hand in HTTP/1.1.
  if (GetParam() == "2") GTEST_SKIP() << "taking over does not depend on the protocol";
  std::string batch = open_accepted_batch(kBia, 1, 10);
  // A raw request, so that its bytes leave exactly as written: five, a pause, five more.
  std::string head = "PUT " + file_url(batch, "e.txt") +
                     " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kBia.token +
                     "\r\nContent-Length: 10\r\n\r\n";
  fs::path answer = dir_ / "old.answer";
  // s_client sends the head and "01234", pauses two seconds, then sends "XXXXX" on the same
  // connection. -no_ign_eof ends it once its input ends, and the reply goes to old.answer.
  testing::Process old(
      {"sh", "-c",
       "{ printf '" + head +
           "01234'; sleep 2; printf XXXXX; sleep 1; } | openssl s_client -quiet -no_ign_eof "
           "-connect 127.0.0.1:" +
           std::to_string(port_) + " -servername localhost -CAfile " + (dir_ / "ca.pem").string() +
           " > " + answer.string() + " 2>/dev/null"},
      {});
  // While the old connection pauses, the new one resumes at byte 5 and completes the file.
  ASSERT_TRUE(eventually([&] { return kept_bytes(kBia, batch, "e.txt", 10) == 5; }));
  auto rest = send_part(kBia, batch, "e.txt", "56789", 5, 10);
  ASSERT_EQ(rest.status, 200) << rest.curl << rest.body;
  old.wait();
  // The old connection's late bytes are refused with 409, and the file holds only the resumed
  // contents.
  EXPECT_EQ(read_file(answer).substr(0, 12), "HTTP/1.1 409") << read_file(answer);
  EXPECT_EQ(read_file(paths_.input_dir / "e.txt"), "0123456789");
  EXPECT_EQ(received(), std::set<std::string>{"e.txt"});
  EXPECT_EQ(leftovers(), 0u);
}

TEST_P(Resuming, OnlyThePhoneThatStartedAnUploadMayResumeIt) {
  std::string batch = open_accepted_batch(kBia, 1, 10);
  // kBia keeps 5 bytes of b.txt. kAna cannot see or continue them through kBia's batch (404).
  ASSERT_EQ(send_part(kBia, batch, "b.txt", "01234", 0, 10, false).status, 400);
  EXPECT_EQ(kept(kAna, batch, "b.txt", 10).status, 404);
  auto answer = send_part(kAna, batch, "b.txt", "56789", 5, 10);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "lote inexistente");
  // Ana's own batch with the same name and size has nothing of Bia's.
  std::string own = open_accepted_batch(kAna, 1, 10);
  EXPECT_EQ(kept_bytes(kAna, own, "b.txt", 10), 0u);
  EXPECT_EQ(send_part(kAna, own, "b.txt", "56789", 5, 10).status, 409);
  EXPECT_EQ(kept_bytes(kBia, batch, "b.txt", 10), 5u);
  // Asking needs the size that names the upload.
  EXPECT_EQ(fetch(kBia, file_url(batch, "b.txt")).status, 400);
  EXPECT_EQ(fetch(kBia, file_url(batch, "b.txt") + "&size=1x").status, 400);
}

TEST_P(Resuming, KeptBytesGoWhenTheBatchCloses) {
  std::string batch = open_accepted_batch(kBia, 1, 10);
  // The cut part leaves one temporary file, and finishing the batch deletes it without saving
  // anything.
  ASSERT_EQ(send_part(kBia, batch, "c.txt", "01234", 0, 10, false).status, 400);
  EXPECT_EQ(leftovers(), 1u);
  EXPECT_EQ(fetch(kBia, "/api/batches/" + batch + "/finish", "-X POST").status, 200);
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_TRUE(received().empty());
}

// Uploads kept for a moment only, to watch them expire.
class ShortlyKept : public Resuming {
 protected:
  // Set in the constructor because SetUp, which runs after it, passes this value to the routes.
  ShortlyKept() { partial_max_age_ = 1s; }
};

INSTANTIATE_TEST_SUITE_P(Both, ShortlyKept, ::testing::Values("1.1", "2"), [](const auto& info) {
  return info.param == "2" ? std::string("http2") : std::string("http1");
});

TEST_P(ShortlyKept, KeptBytesExpireWhenThePhoneDoesNotComeBack) {
  // With a one-second age the kept part is deleted on its own, and a resume afterwards finds 0
  // bytes.
  std::string batch = open_accepted_batch(kBia, 1, 10);
  ASSERT_EQ(send_part(kBia, batch, "d.txt", "01234", 0, 10, false).status, 400);
  EXPECT_EQ(leftovers(), 1u);
  EXPECT_TRUE(eventually([&] { return leftovers() == 0; }));
  EXPECT_EQ(kept_bytes(kBia, batch, "d.txt", 10), 0u);
  auto late = send_part(kBia, batch, "d.txt", "56789", 5, 10);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "retomada fora de lugar: o PC tem 0 bytes deste arquivo");

  // Each byte that comes in puts the expiry off again.
  ASSERT_EQ(send_part(kBia, batch, "d.txt", "01234", 0, 10, false).status, 400);
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(send_part(kBia, batch, "d.txt", "567", 5, 10, false).status, 400);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(kept_bytes(kBia, batch, "d.txt", 10), 8u);
  ASSERT_EQ(send_part(kBia, batch, "d.txt", "89", 8, 10).status, 200);
  EXPECT_EQ(read_file(paths_.input_dir / "d.txt"), "0123456789");
}

TEST_P(Transfers, TheRealDiskDecidesAndAPhoneThatOverrunsItGets500) {
  // The parent run re-executes this binary inside unshare -rm, with a 66 MiB tmpfs mounted on a
  // temporary folder. TESSARY_FULL_DISK points the child's downloads folder there, and only the
  // child takes the branch below.
  if (GetParam() == "2") GTEST_SKIP() << "one protocol is enough for the disk";
  if (!full_disk_folder()) {
    // Run this case again in a private mount namespace with a downloads folder of 66 MiB:
    // room for a small batch and the least margin of 64 MiB, not for 3 MiB more.
    testing::TempDir small;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // In the sh -c script, $0 is the tmpfs folder and $1 this binary; the child's output goes to a
    // .log file beside it, shown if it fails.
    testing::Process child(
        {"unshare", "-rm", "sh", "-c",
         "mount -t tmpfs -o size=66m tessary-test \"$0\" && exec \"$1\" "
         "--gtest_filter=Both/Transfers.TheRealDiskDecidesAndAPhoneThatOverrunsItGets500/http1 "
         ">\"$0.log\" 2>&1",
         small.path().string(), self},
        {{"TESSARY_FULL_DISK", small.path().string()}});
    int code = child.wait();
    EXPECT_EQ(code, 0) << read_file(small.path().string() + ".log");
    fs::remove(small.path().string() + ".log");
    return;
  }
  // 3 MiB needs 3 + 64 = 67 MiB, more than the tmpfs holds, so the answer is 507 with the real
  // free space, between 64 and 66 MiB.
  auto too_big = open_batch(kBia, {{"count", 1}, {"bytes", 3 << 20}});
  EXPECT_EQ(too_big.status, 507) << too_big.body;
  auto sizes = too_big.json();
  EXPECT_GT(sizes.value("free", 0ull), 64ull << 20) << too_big.body;
  EXPECT_LE(sizes.value("free", 0ull), 66ull << 20) << too_big.body;

  // A phone that announces less than it sends fills the disk: that file fails, nothing stays.
  std::string batch = open_accepted_batch(kBia);
  auto answer = upload(kBia, batch, "big.bin", content("big", std::string(70'000'000, 'x')));
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("No space left"), std::string::npos) << answer.body;
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(leftovers(), 0u);
}

// ---- The inbox ----

class Inbox : public Transfers {
 protected:
  // Queues one file for one phone. Returns an empty item when the outbox did not give back exactly
  // one, after the test has been marked failed.
  OutboxItem queue(const std::string& name, std::string_view bytes, const Phone& phone = kAna) {
    auto items =
        state_->outbox->queue_files({content(name, bytes)}, {{phone.id, phone.name}}, false);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? OutboxItem{} : items[0];
  }
  // The ids in the order the inbox listed them.
  std::vector<std::string> listed(const Answer& answer) {
    std::vector<std::string> ids;
    auto json = answer.json();
    for (auto& item : json["items"]) ids.push_back(item["id"]);
    return ids;
  }
};

INSTANTIATE_TEST_SUITE_P(Both, Inbox, ::testing::Values("1.1", "2"), [](const auto& info) {
  return info.param == "2" ? std::string("http2") : std::string("http1");
});

TEST_P(Inbox, AWaitingPollIsAnsweredWhenAFileIsQueued) {
  // wait=25 with an empty have list holds the poll open; it is still open after 500 ms, and
  // queuing a file answers it with the file's id, name, size and type.
  auto poll =
      std::async(std::launch::async, [&] { return fetch(kAna, "/api/inbox?wait=25&have="); });
  EXPECT_EQ(poll.wait_for(500ms), std::future_status::timeout);
  auto item = queue("a.pdf", "pdf");
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
  auto answer = poll.get();
  EXPECT_EQ(answer.json(),
            nlohmann::json::parse(R"({"items":[{"id":")" + item.id +
                                  R"(","name":"a.pdf","size":3,"type":"application/pdf"}]})"));
}

TEST_P(Inbox, PollsWaitAtMostTheLongestWaitAndHaveIgnoresOrder) {
  // No wait: at once. wait=100: cut to the longest wait (2 s here), then the same list.
  EXPECT_EQ(fetch(kAna, "/api/inbox").json(), nlohmann::json::parse(R"({"items":[]})"));
  // wait=100 is cut to longest_poll (2 s): no answer after 1 s, then an empty list.
  auto capped = std::async(std::launch::async, [&] { return fetch(kAna, "/api/inbox?wait=100"); });
  EXPECT_EQ(capped.wait_for(1s), std::future_status::timeout);
  ASSERT_EQ(capped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capped.get().json(), nlohmann::json::parse(R"({"items":[]})"));

  auto a = queue("a.txt", "a"), b = queue("b.txt", "b");
  // have names only a while a and b are queued, so the list is out of date and answered at once.
  EXPECT_EQ(listed(fetch(kAna, "/api/inbox?wait=25&have=" + a.id)),
            (std::vector<std::string>{a.id, b.id}));  // out of date: at once
  // have lists both ids in the other order, which matches the queue, so the poll waits.
  auto same = std::async(std::launch::async, [&] {
    return fetch(kAna, "/api/inbox?wait=25&have=" + b.id + "," + a.id);
  });
  EXPECT_EQ(same.wait_for(1s), std::future_status::timeout);
  queue("c.txt", "c", kBia);  // any queuing wakes the poll; its list is unchanged, so it waits on
  EXPECT_EQ(same.wait_for(500ms), std::future_status::timeout);
  auto c = queue("d.txt", "d");
  ASSERT_EQ(same.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listed(same.get()), (std::vector<std::string>{a.id, b.id, c.id}));
}

// The body, length, type and attachment name come from the queued file. Another phone's item gets
// the same 404 as an unknown id.
TEST_P(Inbox, DownloadsCarryTheirNameAndType) {
  auto item = queue("Orçamento 2027.pdf", "%PDF-1.7 conteúdo");
  auto answer = fetch(kAna, "/api/inbox/" + item.id);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "%PDF-1.7 conteúdo");
  EXPECT_EQ(answer.headers["content-type"], "application/pdf");
  EXPECT_EQ(answer.headers["content-length"], std::to_string(answer.body.size()));
  EXPECT_EQ(answer.headers["content-disposition"],
            "attachment; filename*=UTF-8''Or%C3%A7amento%202027.pdf");
  EXPECT_EQ(answer.headers["cache-control"], "no-store");

  auto other = queue("b.txt", "b", kBia);
  auto refused = fetch(kAna, "/api/inbox/" + other.id);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "não está na fila");
  EXPECT_EQ(fetch(kAna, "/api/inbox/unknown").status, 404);
}

TEST_P(Inbox, AVanishedFileAnswers410AndLeavesTheQueue) {
  // Deleting the file behind a queued item: the download answers 410, logs the name, and removes
  // the item from the queue.
  auto item = queue("gone.txt", "x");
  fs::remove(item.path);
  auto answer = fetch(kAna, "/api/inbox/" + item.id);
  EXPECT_EQ(answer.status, 410);
  EXPECT_EQ(answer.body, "arquivo não existe mais");
  EXPECT_NE(logged().find("Arquivo da fila sumiu (gone.txt): "), std::string::npos);
  EXPECT_TRUE(listed(fetch(kAna, "/api/inbox")).empty());
}

TEST_P(Inbox, AQueuedPathThatIsNoLongerAFileAnswers410) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> replace;
  };
  // A folder or a FIFO at the queued path is also answered 410 and leaves the queue. --max-time
  // bounds the request, so a read that blocks on the pipe fails the case instead of hanging.
  for (const auto& c : std::vector<Case>{
           {"folder", [](const fs::path& p) { fs::create_directory(p); }},
           {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
       }) {
    auto item = queue(c.label + ".bin", "x");
    fs::remove(item.path);
    c.replace(item.path);
    auto answer = fetch(kAna, "/api/inbox/" + item.id, "--max-time 10");
    EXPECT_EQ(answer.status, 410) << c.label << answer.curl;
    EXPECT_EQ(answer.body, "arquivo não existe mais") << c.label;
    EXPECT_FALSE(state_->outbox->find_item(item.id)) << c.label;
    EXPECT_NE(logged().find("Arquivo da fila sumiu (" + c.label + ".bin): "), std::string::npos);
  }
}

TEST_P(Inbox, ThePanelFollowsEachDownloadToTheEnd) {
  // Two files queued for kAna make an outgoing panel of 2 files. After the first download it shows
  // 1 done, and no done_out is sent yet.
  auto first = queue("one.bin", std::string(3'000'000, '1'));
  auto second = queue("two.bin", std::string(1'000, '2'));
  std::this_thread::sleep_for(250ms);  // past the throttle, so the first chunk reports bytes
  EXPECT_EQ(fetch(kAna, "/api/inbox/" + first.id, "--limit-rate 3M").body.size(), 3'000'000u);
  ASSERT_TRUE(eventually([&] {
    auto seen = shell_.progress();
    return seen.size() >= 2 && seen.back().files_done == 1;
  }));
  auto progress = shell_.progress();
  EXPECT_EQ(progress.front().direction, "out");
  EXPECT_EQ(progress.front().files_done, 0u);
  EXPECT_EQ(progress.front().files_total, 2u);
  EXPECT_EQ(progress.back().files_done, 1u);
  EXPECT_TRUE(shell_.done_out().empty());

  // The second download completes the set: 2 files and 3,001,000 bytes done, then a single
  // done_out for kAna with count 2.
  EXPECT_EQ(fetch(kAna, "/api/inbox/" + second.id).body, std::string(1'000, '2'));
  ASSERT_TRUE(eventually([&] { return shell_.done_out().size() == 1; }));
  progress = shell_.progress();
  EXPECT_EQ(progress.back().files_done, 2u);
  EXPECT_EQ(progress.back().bytes_done, 3'001'000u);
  auto done = shell_.done_out();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].device, kAna.name);
  EXPECT_EQ(done[0].count, 2u);
}

TEST_P(Inbox, AcknowledgingTwiceIsHarmless) {
  auto item = queue("a.txt", "a");
  for (int i = 0; i < 2; ++i) {
    // Each ack answers 204 with no body, the first removing the item. An ack of an unknown id is
    // also 204.
    auto answer = fetch(kAna, "/api/inbox/" + item.id + "/ack", "-X POST");
    EXPECT_EQ(answer.status, 204);
    EXPECT_TRUE(answer.body.empty());
  }
  EXPECT_FALSE(state_->outbox->find_item(item.id));
  EXPECT_EQ(fetch(kAna, "/api/inbox/" + item.id).status, 404);
  EXPECT_EQ(fetch(kAna, "/api/inbox/unknown/ack", "-X POST").status, 204);
}

// ---- Download links ----

class Links : public Inbox {
 protected:
  // resize_file on an empty file makes a sparse file of the given size. from_output true marks a
  // file that moves to the sent folder once delivered.
  OutboxItem queue_sized(const std::string& name, std::uint64_t size, bool from_output = false) {
    auto path = content(name, "");
    fs::resize_file(path, size);  // sparse: large files cost no disk
    auto items = state_->outbox->queue_files({path}, {{kAna.id, kAna.name}}, from_output);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? OutboxItem{} : items[0];
  }
  std::string link(const OutboxItem& item, const Phone& phone = kAna) {
    auto answer = fetch(phone, "/api/inbox/" + item.id + "/link", "-X POST");
    EXPECT_EQ(answer.status, 200) << answer.curl << answer.body;
    return answer.json().value("url", "");
  }
  // The browser's download manager: no token.
  Answer download(const std::string& url, const std::string& extra = "") {
    // Phone{} has an empty token, so no Authorization header is sent; the link alone must be
    // enough.
    return fetch(Phone{}, url, extra);
  }
  bool queued(const OutboxItem& item) { return state_->outbox->find_item(item.id).has_value(); }
  // Counts every "Entregue: <name>" line in the log.
  std::size_t delivered_lines(const std::string& name) {
    auto log = logged();
    std::size_t count = 0;
    for (auto at = log.find("Entregue: " + name); at != std::string::npos;
         at = log.find("Entregue: " + name, at + 1))
      ++count;
    return count;
  }
};

INSTANTIATE_TEST_SUITE_P(Both, Links, ::testing::Values("1.1", "2"), [](const auto& info) {
  return info.param == "2" ? std::string("http2") : std::string("http1");
});

TEST_P(Links, ALinkServesTheFileOnceAndDeliversItWhenAllWasSent) {
  auto item = queue("Férias 2027.txt", "conteúdo do arquivo");
  auto url = link(item);
  // A link is /dl/, 32 hex digits, then the percent-encoded name, and it does not contain the
  // phone's token.
  EXPECT_TRUE(std::regex_match(url, std::regex("/dl/[0-9a-f]{32}/F%C3%A9rias%202027\\.txt")))
      << url;
  EXPECT_EQ(url.find(kAna.token), std::string::npos);

  // A look before the download leaves the link usable and the file queued.
  auto look = download(url, "-I");
  EXPECT_EQ(look.status, 200);
  EXPECT_EQ(look.headers["content-length"], "20");
  EXPECT_TRUE(queued(item));

  auto answer = download(url);
  EXPECT_EQ(answer.status, 200) << answer.curl;
  EXPECT_EQ(answer.body, "conteúdo do arquivo");
  EXPECT_EQ(answer.headers["content-type"], "text/plain");
  EXPECT_EQ(answer.headers["content-disposition"],
            "attachment; filename*=UTF-8''F%C3%A9rias%202027.txt");
  EXPECT_EQ(answer.headers["cache-control"], "no-store");
  // The GET delivers the file, which leaves the queue; the link is spent and a second GET is 404.
  // The delivery is logged once.
  ASSERT_TRUE(eventually([&] { return !queued(item); }));
  EXPECT_TRUE(listed(fetch(kAna, "/api/inbox")).empty());

  auto again = download(url);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "link de download inválido ou expirado");
  EXPECT_EQ(delivered_lines("Férias 2027.txt"), 1u);
}

TEST_P(Links, AFileFromTheOutputFolderMovesToSentOnceDownloaded) {
  // A file queued from the output folder ends up in the sent folder after its link download.
  auto item = queue_sized("video.mov", 3'000'000, true);
  auto answer = download(link(item));
  EXPECT_EQ(answer.body.size(), 3'000'000u);
  ASSERT_TRUE(eventually([&] { return fs::exists(paths_.sent_dir / "video.mov"); }));
  EXPECT_FALSE(queued(item));
}

TEST_P(Links, OnlyThePhonesOwnQueuedFilesGetLinks) {
  // kAna can neither link kBia's file nor an unknown one. No token or a wrong token is 401, and a
  // made-up /dl/ path is 404.
  auto bias = queue("b.txt", "b", kBia);
  struct Case {
    std::string label;
    Phone phone;
    std::string target;
    int status;
  } cases[] = {
      {"another phone's file", kAna, "/api/inbox/" + bias.id + "/link", 404},
      {"unknown file", kAna, "/api/inbox/unknown/link", 404},
      {"no token", Phone{}, "/api/inbox/" + bias.id + "/link", 401},
      {"wrong token", Phone{"", "", "nope"}, "/api/inbox/" + bias.id + "/link", 401},
      {"made-up link", kAna, "/dl/" + std::string(32, 'a') + "/b.txt", 404},
  };
  for (const auto& c : cases) {
    auto answer = fetch(c.phone, c.target, c.target.starts_with("/dl/") ? "" : "-X POST");
    EXPECT_EQ(answer.status, c.status) << c.label << answer.body;
  }
  // A link made for a file that then left the queue serves nothing.
  auto url = link(bias, kBia);
  state_->outbox->acknowledge(bias.id, kBia.id);
  EXPECT_EQ(download(url).status, 404);
}

TEST_P(Links, ALinkExpiresWhenNotUsedInTime) {
  auto item = queue("a.txt", "a");
  auto url = link(item);
  // 2.1 s is past the 2 s link lifetime; the expired link is 404 and the file stays queued.
  std::this_thread::sleep_for(2100ms);
  auto answer = download(url);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "link de download inválido ou expirado");
  EXPECT_TRUE(queued(item));
}

TEST_P(Links, LiveLinksAreBoundedPerPhoneAndInAll) {
  auto a = queue("a.txt", "a"), b = queue("b.txt", "b"), c = queue("c.txt", "c");
  // kAna may hold two live links, so the third replaces the first. kBia's link makes three in all,
  // and any further link is refused with 503 while they live.
  auto first = link(a), second = link(b), third = link(c);  // two per phone: the first goes
  auto bias = queue("d.txt", "d", kBia);
  link(bias, kBia);  // three in all
  auto refused = fetch(kBia, "/api/inbox/" + bias.id + "/link", "-X POST");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "links de download demais; tente de novo");

  EXPECT_EQ(download(first).status, 404);
  EXPECT_EQ(download(second).body, "b");
  EXPECT_EQ(download(third).body, "c");
}

TEST_P(Links, ACutDownloadLeavesTheFileQueuedAndTheLinkSpent) {
  // Large enough that the cut comes well before the socket buffers could hold the rest.
  auto item = queue_sized("big.bin", 256u << 20);
  auto url = link(item);
  auto cut =
      std::async(std::launch::async, [&] { return download(url, "--limit-rate 2M --max-time 3"); });
  // The phone's inbox says the file is on its way meanwhile.
  EXPECT_TRUE(eventually([&] {
    auto items = fetch(kAna, "/api/inbox").json()["items"];
    return items.size() == 1 && items[0].value("fetching", false);
  }));
  auto answer = cut.get();
  EXPECT_LT(answer.body.size(), 256u << 20);
  EXPECT_TRUE(eventually([&] {
    auto items = fetch(kAna, "/api/inbox").json()["items"];
    return items.size() == 1 && !items[0].contains("fetching");
  }));
  EXPECT_TRUE(queued(item));
  EXPECT_EQ(delivered_lines("big.bin"), 0u);
  EXPECT_EQ(download(url).status, 404);
}

TEST_P(Links, AFileOver4GiBAnnouncesItsExactLength) {
  // The whole body is sent by the program's own test; here the length as announced.
  std::uint64_t size = (4ull << 30) + 3;
  auto item = queue_sized("huge.bin", size);
  auto look = download(link(item), "-I");
  EXPECT_EQ(look.status, 200);
  EXPECT_EQ(look.headers["content-length"], std::to_string(size));
}

}  // namespace
}  // namespace tessary
