#include "state/app_state.h"

namespace tessary {

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

void PairingMode::window_opened() {
  std::lock_guard guard(lock_);
  ++windows_;
}

void PairingMode::window_closed() {
  std::lock_guard guard(lock_);
  if (windows_ > 0) --windows_;
  // Closing the window ends any earlier grace period too: the user is done pairing.
  until_.reset();
}

void PairingMode::open_for(Clock::duration span) {
  std::lock_guard guard(lock_);
  until_ = Clock::now() + span;
}

bool PairingMode::is_open() const {
  std::lock_guard guard(lock_);
  return windows_ > 0 || (until_ && Clock::now() < *until_);
}

AppState::AppState(ShellProxy shell_proxy, Paths folders, std::unique_ptr<Outbox> queue,
                   std::vector<unsigned char> authority, std::string url, Config loaded)
    : shell(std::move(shell_proxy)),
      paths(std::move(folders)),
      outbox(std::move(queue)),
      ca_der(std::move(authority)),
      app_url(std::move(url)),
      config(std::move(loaded)),
      now(unix_now) {}

Result<void> AppState::save_config_locked() {
  return save_config(config, paths);
}

}  // namespace tessary
