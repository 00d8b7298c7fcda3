#include "state/devices.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "test_support.h"

namespace tessary {
namespace {

using testing::read_file;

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
    state_->now = [this] { return now_; };
    state_->pairing.window_opened();
  }
  Paired pair(std::string_view name) {
    auto p = pair_device(*state_, name);
    EXPECT_TRUE(p) << (p ? "" : p.error().text);
    return *p;
  }
  std::string config_text() { return read_file(state_->paths.data_dir / "config.toml"); }
  std::string logged() { return read_file(dir_ / "log"); }

  testing::TempDir dir_;
  std::unique_ptr<AppState> state_;
  std::uint64_t now_ = 1'741'340'465;
};

TEST_F(Devices, PairingTrimsCutsAndStoresOnlyADigest) {
  Paired ana = pair("  Ana  ");
  EXPECT_EQ(ana.name, "Ana");
  EXPECT_EQ(ana.device_id.size(), 16u);
  EXPECT_EQ(ana.token.size(), 64u);
  EXPECT_EQ(config_text().find(ana.token), std::string::npos);
  EXPECT_NE(logged().find("Pareado: Ana"), std::string::npos);

  EXPECT_EQ(pair(std::string(50, 'x')).name, std::string(40, 'x'));
  EXPECT_EQ(pair(std::string(45, 'e') + "\xc3\xa9").name, std::string(40, 'e'));
  EXPECT_EQ(pair("ção" + std::string(39, 'z')).name, "ção" + std::string(37, 'z'));

  for (std::string_view blank : {"", "   ", "\t\n"}) {
    auto refused = pair_device(*state_, blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().text, "nome vazio");
  }
}

TEST_F(Devices, PairingOnlyWhileThePcIsInPairingMode) {
  state_->pairing.window_closed();
  auto refused = pair_device(*state_, "Ana");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_TRUE(state_->config.devices.empty());
  state_->pairing.open_for(std::chrono::minutes(10));
  EXPECT_TRUE(pair_device(*state_, "Ana"));
  state_->pairing.open_for(std::chrono::seconds(-1));
  EXPECT_FALSE(pair_device(*state_, "Bia"));
}

TEST_F(Devices, AuthorizationHeaderRules) {
  Paired ana = pair("Ana");
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> refusal;
  };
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

TEST_F(Devices, ModelHeaderIsCutTrimmedAndSavedOnlyWhenItChanges) {
  Paired ana = pair("Ana");
  std::string bearer = "Bearer " + ana.token;
  std::string long_model = " " + std::string(78, 'm') + "  tail";
  auto first = authenticate(*state_, bearer, long_model);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model, "");  // the handler sees the record before the update
  EXPECT_EQ(state_->config.devices[0].model, std::string(78, 'm'));

  fs::remove(state_->paths.data_dir / "config.toml");
  ASSERT_TRUE(authenticate(*state_, bearer, long_model));  // same model: no save
  ASSERT_TRUE(authenticate(*state_, bearer, "iPhone é"));  // not ASCII: ignored
  EXPECT_FALSE(fs::exists(state_->paths.data_dir / "config.toml"));
  EXPECT_EQ(state_->config.devices[0].model, std::string(78, 'm'));
}

TEST_F(Devices, LastSeenIsWrittenEveryFiveMinutesOrWhenAway) {
  Paired ana = pair("Ana");
  std::string bearer = "Bearer " + ana.token;
  ASSERT_TRUE(authenticate(*state_, bearer, std::nullopt));
  EXPECT_EQ(state_->config.devices[0].last_seen, now_);
  auto saved_at = now_;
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
  EXPECT_TRUE(forget_device(*state_, *device));
  EXPECT_NE(logged().find("Desconectado: Ana"), std::string::npos);
  auto again = authenticate(*state_, "Bearer " + ana.token, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "aparelho não pareado");
}

TEST_F(Devices, InfoBytes) {
  EXPECT_EQ(info_json(*state_), R"({"pc":"PC \"Sala\"","version":"0.1.10"})");
}

TEST(PairedAt, FormatOfThePairingTime) {
  using namespace std::chrono;
  auto at = [](int h, int m, int s, int ms) {
    return sys_days(year{2025} / 3 / 7) + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
  };
  EXPECT_EQ(paired_at_text(at(9, 41, 5, 250)), "2025-03-07 9:41:05.25 +00:00:00");
  EXPECT_EQ(paired_at_text(at(13, 0, 0, 0)), "2025-03-07 13:00:00.0 +00:00:00");
  EXPECT_EQ(paired_at_text(at(0, 5, 9, 1)), "2025-03-07 0:05:09.001 +00:00:00");
}

}  // namespace
}  // namespace tessary
