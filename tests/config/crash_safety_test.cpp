#include <gtest/gtest.h>

#include <random>

#include "config/config.h"
#include "test_support.h"

namespace tessary {
namespace {

// A process killed at any moment while saving leaves a complete, valid config.toml.
TEST(ConfigCrashSafety, KilledWhileSavingLeavesACompleteFile) {
  testing::TempDir dir;
  Paths paths = paths_under(dir / "config", dir / "Downloads");
  ASSERT_TRUE(create_folders(paths));

  Config small = default_config();
  small.pc_name = "pequeno";
  Config large = small;
  large.pc_name = "grande";
  for (int i = 0; i < 200; ++i)
    large.devices.push_back(Device{.id = std::to_string(i),
                                   .name = std::string(40, 'n'),
                                   .token = token_digest(std::to_string(i)),
                                   .paired_at = "2025-03-07 9:41:05.25 +00:00:00",
                                   .model = ""});
  ASSERT_TRUE(save_config(small, paths));

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30'000);
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool flip = false;; flip = !flip) (void)save_config(flip ? large : small, paths);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    auto text = testing::read_file(paths.data_dir / "config.toml");
    auto parsed = parse_config(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text();
    EXPECT_TRUE(*parsed == small || *parsed == large) << "round " << round;
  }
}

}  // namespace
}  // namespace tessary
