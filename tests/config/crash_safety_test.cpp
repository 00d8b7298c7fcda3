/*
 * Kills a separate saver process at random moments while it alternates between saving a small and
 * a large configuration. After each kill, config.toml must parse and equal one of the two. The
 * saver creates a marker file just before it starts saving; each round waits for that marker, then
 * sleeps 0 to 30 ms and kills the process. There are 40 rounds with a fixed seed, so the delays
 * repeat from run to run.
 */
#include <gtest/gtest.h>

#include <random>

#include "config/config.h"
#include "crash_configs.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tessary {
namespace {

// A process killed at any moment while saving leaves a complete, valid config.toml.
TEST(ConfigCrashSafety, KilledWhileSavingLeavesACompleteFile) {
  testing::TempDir dir;
  Paths paths = paths_under(dir / "config", dir / "Downloads");
  ASSERT_TRUE(create_folders(paths));
  const Config small = testing::small_config(), large = testing::large_config();
  ASSERT_TRUE(save_config(small, paths));

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30'000);
  for (int round = 0; round < 40; ++round) {
    // Removing the marker first makes the wait below see the new process's marker rather than the
    // previous round's.
    fs::remove(dir / "saving");
    testing::Process saver(
        {TESSARY_SAVE_FOREVER, platform::utf8_of(dir / "config"),
         platform::utf8_of(dir / "Downloads"), platform::utf8_of(dir / "saving")},
        {});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "saving"); }));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    saver.kill();

    auto text = testing::read_file(paths.data_dir / "config.toml");
    auto parsed = parse_config(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text();
    EXPECT_TRUE(*parsed == small || *parsed == large) << "round " << round;
  }
}

}  // namespace
}  // namespace tessary
