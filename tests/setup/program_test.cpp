// The real program writes its "Send To" entry at start; a file sent through that entry, run
// the way Nautilus runs it, reaches the running copy's send queue.
#include <gtest/gtest.h>

#include "config/config.h"
#include "test_support.h"

namespace tessary {
namespace {

using namespace testing;

TEST(SendToEntry, AFileSentFromTheNautilusScriptReachesTheRunningCopy) {
  TempDir home;
  fs::create_directories(home / "run");
  // One paired phone, so a sent file goes straight into the outbox.
  Paths paths = paths_under(home / ".config", home / "Downloads");
  ASSERT_TRUE(create_folders(paths));
  Config config = default_config();
  config.devices.push_back(Device{.id = "a1",
                                  .name = "iPhone de Ana",
                                  .token = token_digest("secret"),
                                  .always_accept = false,
                                  .paired_at = "2024-01-01T00:00:00Z",
                                  .last_seen = 0,
                                  .model = ""});
  ASSERT_TRUE(save_config(config, paths));

  auto env = confined_env(home.path(), "PC-Sala");
  Process program({"unshare", "-rn", program_path().string()}, env);
  fs::path log = paths.data_dir / "tessary.log";
  ASSERT_TRUE(eventually([&] { return read_file(log).find("App        : ") != std::string::npos; }))
      << read_file(log);

  fs::path script = home / ".local/share/nautilus/scripts/Phone (Tessary)";
  ASSERT_TRUE(fs::exists(script));
  fs::path folder = home / "Pictures";
  write_file(folder / "beach day.jpg", "jpeg bytes");

  // Nautilus: the selection's folder as working folder, names as arguments, full paths in
  // the environment.
  env["NAUTILUS_SCRIPT_SELECTED_FILE_PATHS"] = (folder / "beach day.jpg").string() + "\n";
  Process nautilus({"sh", "-c", "cd \"$1\" && exec \"$2\" 'beach day.jpg'", "sh", folder.string(),
                    script.string()},
                   env);
  EXPECT_EQ(nautilus.wait(), 0);

  fs::path outbox = paths.data_dir / "outbox.json";
  EXPECT_TRUE(eventually([&] {
    return read_file(outbox).find((folder / "beach day.jpg").string()) != std::string::npos;
  })) << read_file(outbox)
      << read_file(log);
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace tessary
