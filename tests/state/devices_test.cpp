/*
 * Tests pairing, token authentication, presence and last-seen over an AppState in a temporary
 * folder, with a clock the test advances through now_. run() drives a coroutine to its end on an
 * io_context of its own. pair gives each phone a new address 10.0.1.n unless one is passed, so the
 * per-address pairing limit only bites when a test repeats an address. The pairing window is open
 * from the start, and saves go through the state's saver into config.toml.
 */
#include "state/devices.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "test_support.h"

namespace tessary {
namespace {

using testing::read_file;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a coroutine to its end on an io_context of its own.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::optional<T> result;
  // The completion handler rethrows the coroutine's exception, and otherwise stores the value and
  // stops io, which the work guard would keep running.
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
    io.stop();
  });
  io.run();
  return std::move(*result);
}

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    Paths paths = paths_under(dir_ / "config", dir_ / "Downloads");
    ASSERT_TRUE(create_folders(paths));
    log_init(dir_ / "log");
    Config config = default_config();
    config.pc_name = "PC \"Sala\"";
    state_ = std::make_unique<AppState>(ShellProxy{}, paths,
                                        Outbox::load(paths.data_dir, paths.sent_dir),
                                        std::vector<unsigned char>{}, "https://x:8443/", config);
    // The state's clock reads now_, so tests move time by changing it.
    state_->now = [this] { return now_; };
    state_->pairing.window_opened();
  }
  // Each phone from an address of its own, unless told.
  Paired pair(std::string_view name, std::optional<asio::ip::address> from = std::nullopt) {
    auto p = run(pair_device(*state_, std::string(name), from ? *from : next_address()));
    EXPECT_TRUE(p) << (p ? "" : p.error().text);
    return *p;
  }
  std::expected<Paired, Refusal> try_pair(std::string_view name, asio::ip::address from) {
    return run(pair_device(*state_, std::string(name), from));
  }
  asio::ip::address next_address() {
    // phones_ is incremented first, so the first address is 10.0.1.1.
    return asio::ip::make_address_v4(asio::ip::address_v4::uint_type(0x0a000100 + ++phones_));
  }
  std::string config_text() { return read_file(state_->paths.data_dir / "config.toml"); }
  std::string logged() { return read_file(dir_ / "log"); }

  testing::TempDir dir_;
  std::unique_ptr<AppState> state_;
  std::uint64_t now_ = 1'741'340'465;
  int phones_ = 0;
};

TEST_F(Devices, PairingTrimsCutsAndStoresOnlyADigest) {
  // Names are trimmed, and the 64-character token is absent from the saved configuration, which
  // keeps only a digest.
  Paired ana = pair("  Ana  ");
  EXPECT_EQ(ana.name, "Ana");
  EXPECT_EQ(ana.device_id.size(), 16u);
  EXPECT_EQ(ana.token.size(), 64u);
  EXPECT_EQ(config_text().find(ana.token), std::string::npos);
  EXPECT_NE(logged().find("Pareado: Ana"), std::string::npos);

  // Names are cut to 40 characters, not bytes: 45 e's plus é become 40 e's, and "ção" with 39 z's,
  // 42 characters, keeps "ção" and 37 z's.
  EXPECT_EQ(pair(std::string(50, 'x')).name, std::string(40, 'x'));
  EXPECT_EQ(pair(std::string(45, 'e') + "\xc3\xa9").name, std::string(40, 'e'));
  EXPECT_EQ(pair("ção" + std::string(39, 'z')).name, "ção" + std::string(37, 'z'));

  // A name that is empty after trimming is refused with 400.
  for (std::string_view blank : {"", "   ", "\t\n"}) {
    auto refused = try_pair(blank, next_address());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().text, "nome vazio");
  }
}

TEST_F(Devices, PairingOnlyWhileThePcIsInPairingMode) {
  state_->pairing.window_closed();
  auto refused = try_pair("Ana", next_address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_TRUE(state_->config.devices.empty());
  state_->pairing.open_for(std::chrono::minutes(10));
  EXPECT_TRUE(try_pair("Ana", next_address()));
  // A negative duration leaves the window already expired.
  state_->pairing.open_for(std::chrono::seconds(-1));
  EXPECT_FALSE(try_pair("Bia", next_address()));
}

// A flood of pairings while the window is open adds a handful of devices, not thousands, and
// leaves the person's own phone able to pair; opening the window again admits a new handful.
TEST_F(Devices, EachOpeningAdmitsAFewPairingsPerAddressAndABoundedNumberInAll) {
  constexpr int per_address = PairingMode::kPairingsPerAddress;
  constexpr int in_all = PairingMode::kPairingsPerOpening;
  auto intruder = asio::ip::make_address("10.0.9.9");
  for (int i = 0; i < per_address; ++i) pair("Intrusa " + std::to_string(i), intruder);
  for (int i = 0; i < 3; ++i) {
    auto refused = try_pair("Intrusa", intruder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
    EXPECT_EQ(refused.error().text, kPairingFull);
  }
  pair("Ana");  // the flood from one machine did not use up the opening

  for (int i = int(state_->config.devices.size()); i < in_all; ++i)
    pair("Bia " + std::to_string(i));
  auto refused = try_pair("Cris", next_address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kPairingFull);
  EXPECT_EQ(state_->config.devices.size(), std::size_t(in_all));

  std::string log_text = logged();
  for (auto limit : {"limite de 3 aparelhos por endereço (10.0.9.9)", "limite de 32 aparelhos"}) {
    auto first = log_text.find(limit);
    EXPECT_NE(first, std::string::npos) << log_text;
    // Each limit is logged once, right after the prefix "Pareamento recusado: ", which is 21 bytes
    // long.
    EXPECT_EQ(log_text.rfind("Pareamento recusado: ", first) + 21, first) << limit;
    EXPECT_EQ(log_text.find(limit, first + 1), std::string::npos) << "logged once: " << limit;
  }

  // Closing and reopening starts a new opening with fresh counts, and so does open_for; the total
  // becomes 32, plus 1, plus 3.
  state_->pairing.window_closed();
  state_->pairing.window_opened();
  pair("Intrusa de novo", intruder);
  state_->pairing.window_closed();
  state_->pairing.open_for(PairingMode::kHeadlessWindow);
  for (int i = 0; i < per_address; ++i) pair("Davi " + std::to_string(i), intruder);
  EXPECT_FALSE(try_pair("Davi", intruder));
  EXPECT_EQ(state_->config.devices.size(), std::size_t(in_all + 1 + per_address));
}

// The phone gets its token only when the device is on disk; a failed save answers 500.
TEST_F(Devices, PairingAnswersOnlyAfterTheSave) {
  // A folder in place of the temporary file makes the save fail, so the pairing is answered with
  // 500 and nothing is logged.
  fs::create_directory(state_->paths.data_dir / "config.tmp-gravando");
  auto refused = try_pair("Ana", next_address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(logged().find("Pareado: Ana"), std::string::npos);
  fs::remove(state_->paths.data_dir / "config.tmp-gravando");
  Paired bia = pair("Bia");
  auto on_disk = parse_config(config_text());
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->devices.size(), 2u);  // the first one is written with the next save
  EXPECT_EQ(on_disk->devices[1].id, bia.device_id);
}

#ifndef _WIN32
// A pairing waits for the disk without holding its request thread: with the configuration's
// temporary file a pipe nobody reads, the write stalls, and the one request thread still
// serves other work meanwhile. Linux-only: the stall is a FIFO.
TEST_F(Devices, AStalledSaveHoldsNoRequestThread) {
  fs::path stalled = state_->paths.data_dir / "config.tmp-gravando";
  // Opening a FIFO for writing blocks until a reader opens it, so the save stalls here.
  ASSERT_EQ(mkfifo(stalled.c_str(), 0600), 0);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::atomic<bool> answered = false;
  asio::co_spawn(io, pair_device(*state_, "Ana", next_address()), [&](std::exception_ptr, auto) {
    answered = true;
    io.stop();
  });
  std::atomic<bool> served = false;
  asio::post(io, [&] { served = true; });
  std::thread thread([&] { io.run(); });
  // Waits up to two seconds for the posted task to run while the save is still stalled.
  bool served_while_stalled = testing::eventually([&] { return served.load(); }, 2s);
  EXPECT_TRUE(served_while_stalled);
  EXPECT_FALSE(answered);
  // Reading the pipe lets the write through.
  int reader = ::open(stalled.c_str(), O_RDONLY | O_NONBLOCK);
  thread.join();
  ::close(reader);
  EXPECT_TRUE(answered);
}
#endif

TEST_F(Devices, AuthorizationHeaderRules) {
  Paired ana = pair("Ana");
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> refusal;
  };
  // The scheme is case-sensitive, and exactly one space follows it; an extra space or an empty
  // token parses but matches no device, while a non-ASCII byte after the token means no token at
  // all. Every refusal is 401.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "sem token"},
           {"bearer " + ana.token, "sem token"},
           {"Bearer  " + ana.token, "aparelho não pareado"},
           {"Bearer " + ana.token + "\xc3\xa9", "sem token"},
           {"Bearer ", "aparelho não pareado"},
           {"Bearer " + ana.token, std::nullopt},
       }) {
    auto got = authenticate(*state_, c.header, std::nullopt);
    if (c.refusal) {
      ASSERT_FALSE(got) << *c.header;
      EXPECT_EQ(got.error().status, 401);
      EXPECT_EQ(got.error().text, *c.refusal);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id, ana.device_id);
    }
  }
}

// Tokens are found through a map from digest to device: it must follow phones removed in
// the devices window, phones paired since, and records added to the list directly.
TEST_F(Devices, TokensMatchWhilePhonesComeAndGo) {
  auto accepted = [&](const std::string& token) {
    return authenticate(*state_, "Bearer " + token, std::nullopt).has_value();
  };
  Paired ana = pair("Ana"), bia = pair("Bia");
  ASSERT_TRUE(accepted(ana.token));
  {
    // As the devices window removes a phone: straight from the list.
    std::lock_guard guard(state_->config_lock);
    // The phone is removed from the list directly, as the devices window does, not through
    // forget_device.
    std::erase_if(state_->config.devices, [&](const Device& d) { return d.id == ana.device_id; });
  }
  // The list is as long as before the removal, so a lookup that only watched the list's length
  // would miss the change.
  Paired cris = pair("Cris");  // the list is as long as before
  EXPECT_FALSE(accepted(ana.token));
  EXPECT_TRUE(accepted(bia.token));
  EXPECT_TRUE(accepted(cris.token));
  {
    std::lock_guard guard(state_->config_lock);
    // A record added directly is found through the digest of its token "segredo".
    state_->config.devices.push_back(Device{.id = "d1d1d1d1d1d1d1d1",
                                            .name = "Davi",
                                            .token = token_digest("segredo"),
                                            .paired_at = "p",
                                            .model = ""});
  }
  EXPECT_TRUE(accepted("segredo"));
  EXPECT_FALSE(accepted(std::string(64, '0')));
}

TEST_F(Devices, ModelHeaderIsCutTrimmedAndSavedOnlyWhenItChanges) {
  Paired ana = pair("Ana");
  std::string bearer = "Bearer " + ana.token;
  // One leading space, 78 m's, then two spaces and "tail": the cut drops the tail and the trim
  // drops the spaces, leaving 78 m's.
  std::string long_model = " " + std::string(78, 'm') + "  tail";
  auto first = authenticate(*state_, bearer, long_model);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model, "");  // the handler sees the record before the update
  EXPECT_EQ(state_->config.devices[0].model, std::string(78, 'm'));

  state_->saver.flush();
  // With the file deleted, any later save would recreate it, so its absence after the flush shows
  // that no save took place.
  fs::remove(state_->paths.data_dir / "config.toml");
  ASSERT_TRUE(authenticate(*state_, bearer, long_model));  // same model: no save
  // A model that is not ASCII leaves the stored model unchanged.
  ASSERT_TRUE(authenticate(*state_, bearer, "iPhone é"));  // not ASCII: ignored
  state_->saver.flush();
  EXPECT_FALSE(fs::exists(state_->paths.data_dir / "config.toml"));
  EXPECT_EQ(state_->config.devices[0].model, std::string(78, 'm'));
}

TEST_F(Devices, LastSeenIsWrittenEveryFiveMinutesOrWhenAway) {
  Paired ana = pair("Ana");
  std::string bearer = "Bearer " + ana.token;
  ASSERT_TRUE(authenticate(*state_, bearer, std::nullopt));
  EXPECT_EQ(state_->config.devices[0].last_seen, now_);
  auto saved_at = now_;
  // 299 seconds after the stored value nothing changes; at 300 seconds last_seen is rewritten, and
  // a touch marked away rewrites it at once.
  now_ += 299;
  ASSERT_TRUE(authenticate(*state_, bearer, std::nullopt));
  EXPECT_EQ(state_->config.devices[0].last_seen, saved_at);
  now_ += 1;
  ASSERT_TRUE(authenticate(*state_, bearer, std::nullopt));
  EXPECT_EQ(state_->config.devices[0].last_seen, now_);
  now_ += 5;
  touch(*state_, ana.device_id, true);
  EXPECT_EQ(state_->config.devices[0].last_seen, now_);
}

TEST_F(Devices, OnlineWhileCallingOfflineWhenAwayOrSilent) {
  Paired ana = pair("Ana");
  EXPECT_FALSE(is_online(*state_, ana.device_id));
  // Online for 50 seconds after a touch and offline at 51; a touch marked away makes the phone
  // offline at once, and a later normal touch brings it back.
  touch(*state_, ana.device_id, false);
  now_ += 50;
  EXPECT_TRUE(is_online(*state_, ana.device_id));
  now_ += 1;
  EXPECT_FALSE(is_online(*state_, ana.device_id));
  touch(*state_, ana.device_id, true);
  EXPECT_FALSE(is_online(*state_, ana.device_id));
  now_ += 10;
  touch(*state_, ana.device_id, false);
  EXPECT_TRUE(is_online(*state_, ana.device_id));
}

TEST_F(Devices, ForgettingTwiceRefusesTheSecondTime) {
  Paired ana = pair("Ana");
  auto device = authenticate(*state_, "Bearer " + ana.token, std::nullopt);
  ASSERT_TRUE(device);
  // After forgetting, the same token is refused as not paired.
  EXPECT_TRUE(run(forget_device(*state_, *device)));
  EXPECT_NE(logged().find("Desconectado: Ana"), std::string::npos);
  auto again = authenticate(*state_, "Bearer " + ana.token, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "aparelho não pareado");
}

TEST_F(Devices, InfoBytes) {
  // The quote in the PC name is escaped in the JSON, and the version is 0.1.10.
  EXPECT_EQ(info_json(*state_), R"({"pc":"PC \"Sala\"","version":"0.1.10"})");
}

// A COMPUTERNAME that is not UTF-8 counts as unset: the default name is then the host name,
// and /api/info can still be written.
TEST_F(Devices, InfoWithAComputerNameThatIsNotUtf8) {
  // These two bytes are not valid UTF-8.
  testing::ScopedEnv env("COMPUTERNAME", "\xff\xfe");
  {
    std::lock_guard guard(state_->config_lock);
    state_->config.pc_name = default_config().pc_name;
  }
  // Parsing succeeds, so the name written to /api/info is valid JSON.
  auto info = nlohmann::json::parse(info_json(*state_));
  EXPECT_EQ(info["pc"], state_->config.pc_name);
  EXPECT_NE(state_->config.pc_name, "Meu PC");
}

TEST(PairedAt, FormatOfThePairingTime) {
  using namespace std::chrono;
  // Builds a UTC time on 2025-03-07 from hours, minutes, seconds and milliseconds.
  auto at = [](int h, int m, int s, int ms) {
    return sys_days(year{2025} / 3 / 7) + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
  };
  // The hour has no leading zero, and the fraction drops trailing zeros but keeps at least one
  // digit: 250 ms gives .25, 0 ms gives .0 and 1 ms gives .001. The offset is always +00:00:00
  // here.
  EXPECT_EQ(paired_at_text(at(9, 41, 5, 250)), "2025-03-07 9:41:05.25 +00:00:00");
  EXPECT_EQ(paired_at_text(at(13, 0, 0, 0)), "2025-03-07 13:00:00.0 +00:00:00");
  EXPECT_EQ(paired_at_text(at(0, 5, 9, 1)), "2025-03-07 0:05:09.001 +00:00:00");
}

}  // namespace
}  // namespace tessary
