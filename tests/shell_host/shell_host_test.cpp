/*
 * Tests a ShellHost built over a shared AppState with its clock fixed at 1000. A device is listed
 * online when its last contact is at most 50 seconds before now and it is not away. The worked
 * cases: fresh at 950 is online, stale at 949 is offline, away is offline despite a contact at
 * 1000, ahead at 1200 counts as online, and never has no presence entry. The host also forgets
 * presence, opens and closes the pairing window in the state and saves configuration changes to
 * disk.
 */
#include "app/shell_host.h"

#include <gtest/gtest.h>

#include "device_support.h"
#include "log/log.h"
#include "test_support.h"

namespace tessary {
namespace {

class ShellHostOverState : public ::testing::Test {
 protected:
  void SetUp() override {
    Paths paths = paths_under(dir_ / "config", dir_ / "Downloads");
    ASSERT_TRUE(create_folders(paths));
    log_init(dir_ / "log");
    Config config = default_config();
    for (const char* id : {"fresh", "stale", "away", "ahead", "never"})
      config.devices.push_back(testing::device(id, id));
    // Only the last device, "never", gets a pairing time and a stored last-seen of 77.
    config.devices.back().paired_at = "p";
    config.devices.back().last_seen = 77;
    state_ = std::make_shared<AppState>(ShellProxy{}, paths,
                                        Outbox::load(paths.data_dir, paths.sent_dir),
                                        std::vector<unsigned char>{}, "https://x:8443/", config);
    state_->now = [] { return std::uint64_t{1000}; };
    state_->presence["fresh"] = {.last_contact = 950, .away = false};
    state_->presence["stale"] = {.last_contact = 949, .away = false};
    state_->presence["away"] = {.last_contact = 1000, .away = true};
    state_->presence["ahead"] = {.last_contact = 1200, .away = false};
    host_ = shell_host_over(state_, ui::ShellHost{});
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
  ui::ShellHost host_;
};

TEST_F(ShellHostOverState, DeviceListUsesPresenceWithinFiftySeconds) {
  auto list = host_.devices();
  ASSERT_EQ(list.size(), 5u);
  std::vector<bool> online;
  for (const auto& d : list) online.push_back(d.online);
  // The list follows the order of config.devices.
  EXPECT_EQ(online, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(list[0].last_contact, 950u);
  EXPECT_FALSE(list[4].last_contact);  // the stored last-seen time is used instead
  EXPECT_EQ(list[4].device.last_seen, 77u);
}

TEST_F(ShellHostOverState, ForgettingDropsPresenceAndPairingFollowsTheWindow) {
  host_.forget_presence("fresh");
  EXPECT_FALSE(host_.devices()[0].online);
  // Pairing starts closed; the host's pairing mode opens and closes the window in the state
  // itself.
  EXPECT_FALSE(state_->pairing.is_open());
  host_.set_pairing_mode(true);
  EXPECT_TRUE(state_->pairing.is_open());
  host_.set_pairing_mode(false);
  EXPECT_FALSE(state_->pairing.is_open());
}

TEST_F(ShellHostOverState, ConfigurationChangesAreSaved) {
  ASSERT_TRUE(host_.update_config([](Config& c) {
    c.pc_name = "Escritório";
    return true;
  }));
  // The change reaches config.toml on disk as well as the host's view of the configuration.
  EXPECT_NE(testing::read_file(state_->paths.data_dir / "config.toml").find("Escritório"),
            std::string::npos);
  EXPECT_EQ(host_.config().pc_name, "Escritório");
}

}  // namespace
}  // namespace tessary
