// Prints how many requests per second authentication refuses (a wrong token) and accepts
// (the last paired phone's token), with 1 and with 2,400 paired phones.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "core/text.h"
#include "state/devices.h"

using namespace tessary;

namespace {

// Times kRounds calls on the same header and returns calls per second, whatever each call returns.
double per_second(AppState& state, const std::string& authorization) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 20'000;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) (void)authenticate(state, authorization, std::nullopt);
  std::chrono::duration<double> took = Clock::now() - start;
  return kRounds / took.count();
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / "tessary-auth-bench";
  // Starts from empty folders, with nothing left from an earlier run.
  std::filesystem::remove_all(dir);
  Paths paths = paths_under(dir / "config", dir / "Downloads");
  (void)create_folders(paths);
  for (int phones : {1, 2400}) {
    Config config;
    config.pc_name = "PC";
    std::string token;
    // Only the last raw token is kept, and each device stores just its digest, so the accepting
    // case uses the last device's token: with 2,400 phones, the 2,400th.
    for (int i = 0; i < phones; ++i) {
      token = random_hex(32);
      config.devices.push_back(Device{.id = random_hex(8),
                                      .name = "x",
                                      .token = token_digest(token),
                                      .paired_at = "p",
                                      .last_seen = UINT64_MAX / 2,
                                      .model = ""});
    }
    AppState state(ShellProxy{}, paths, Outbox::load(paths.data_dir, paths.sent_dir), {}, "",
                   std::move(config));
    // The clock is pinned to 0, so every round sees the same time, far below each device's
    // last_seen of UINT64_MAX / 2.
    state.now = [] { return std::uint64_t(0); };
    fmt::print("{:5} phones: wrong token {:9.0f}/s, last phone's token {:9.0f}/s\n", phones,
               per_second(state, "Bearer " + std::string(64, '0')),
               per_second(state, "Bearer " + token));
  }
  // The benchmark's folders are removed once both runs have printed.
  std::filesystem::remove_all(dir);
}
