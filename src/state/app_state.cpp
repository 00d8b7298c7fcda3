/*
 * Implements the pairing gate and the device look-up and save helpers of the shared state.
 * PairingMode tracks a count of open windows and an optional grace deadline under one mutex; a
 * move from closed to open resets the per-opening counters, and admit then draws from them.
 * AppState keeps a digest-to-id map beside config.devices and rebuilds it lazily when the list's
 * length differs from the length it was built for. Every method ending in _locked expects
 * config_lock to be held already, and saves go through the ConfigSaver built in the constructor.
 */
#include "state/app_state.h"

#include <algorithm>
#include <utility>

#include "log/log.h"

namespace tessary {

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 gives a negative count, which is returned as 0 instead of wrapping to
  // a huge unsigned value.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

bool PairingMode::open_locked() const {
  // Open while at least one window is counted, or while the deadline set by open_for still lies
  // ahead; with until_ empty, only windows count.
  return windows_ > 0 || (until_ && Clock::now() < *until_);
}

// Starts a fresh opening: the total, the once-per-opening log flag and every address's share go
// back to zero.
void PairingMode::start_opening_locked() {
  admitted_ = 0;
  full_logged_ = false;
  by_address_.clear();
}

void PairingMode::window_opened() {
  std::lock_guard guard(lock_);
  // The check comes before the increment, so a second window opened while pairing is already open
  // keeps the current opening's counts.
  if (!open_locked()) start_opening_locked();
  ++windows_;
}

void PairingMode::window_closed() {
  std::lock_guard guard(lock_);
  // Guarded so that an unmatched close cannot drive the count below zero.
  if (windows_ > 0) --windows_;
  // Closing the window ends any earlier grace period too: the user is done pairing.
  until_.reset();
}

void PairingMode::open_for(Clock::duration span) {
  std::lock_guard guard(lock_);
  // Resets whenever no window is counted, even inside a grace period that is still running, so
  // each open_for call without a window starts a new opening.
  if (windows_ == 0) start_opening_locked();
  // Replaces any earlier deadline instead of extending it: open_for(10 min) called twice, five
  // minutes apart, ends ten minutes after the second call.
  until_ = Clock::now() + span;
}

bool PairingMode::is_open() const {
  std::lock_guard guard(lock_);
  return open_locked();
}

// Checks in order: closed, then the opening's total, then the address's share. A refusal takes
// nothing, and only an admission counts against both the address and the total. With 3 per
// address, a fourth request from one address is refused as full, while other addresses can still
// reach the total of 32.
PairingMode::Admission PairingMode::admit(const boost::asio::ip::address& from) {
  std::lock_guard guard(lock_);
  if (!open_locked()) return Admission::closed;
  if (admitted_ >= kPairingsPerOpening) {
    // std::exchange sets the flag and returns its old value, so the log line is written only on
    // the first refusal of the opening.
    if (!std::exchange(full_logged_, true))
      log("Pareamento recusado: limite de " + std::to_string(kPairingsPerOpening) +
          " aparelhos por abertura da janela de pareamento");
    return Admission::full;
  }
  // operator[] creates a zeroed share for an address seen for the first time; the whole map is
  // cleared when the next opening starts.
  Share& share = by_address_[from];
  if (share.admitted >= kPairingsPerAddress) {
    if (!std::exchange(share.refusal_logged, true))
      log("Pareamento recusado: limite de " + std::to_string(kPairingsPerAddress) +
          " aparelhos por endereço (" + from.to_string() +
          ") por abertura da janela de pareamento");
    return Admission::full;
  }
  ++share.admitted;
  ++admitted_;
  return Admission::admitted;
}

// The saver's write function captures its own copy of paths, which member order initialises before
// saver, and it writes whatever snapshot it is given.
AppState::AppState(ShellProxy shell_proxy, Paths folders, std::unique_ptr<Outbox> queue,
                   std::vector<unsigned char> authority, std::string url, Config loaded)
    : shell(std::move(shell_proxy)),
      paths(std::move(folders)),
      outbox(std::move(queue)),
      ca_der(std::move(authority)),
      app_url(std::move(url)),
      config(std::move(loaded)),
      now(unix_now),
      saver([folders = paths](const Config& snapshot) { return save_config(snapshot, folders); }) {
  // Authentication compares digests only.
  hash_clear_tokens(config);
}

// Rebuilds from scratch and records the list length it covers; emplace keeps the first id if two
// devices share a digest.
void AppState::reindex_locked() {
  digest_to_id_.clear();
  for (const Device& d : config.devices) digest_to_id_.emplace(d.token, d.id);
  indexed_devices_ = config.devices.size();
}

void AppState::index_device_locked(const Device& device) {
  digest_to_id_.emplace(device.token, device.id);
  // Counted in only when the map was complete before: a removal since, not yet noticed,
  // must still make the next look-up rebuild it.
  if (indexed_devices_ + 1 == config.devices.size()) indexed_devices_ = config.devices.size();
}

// The length comparison is the only sign that the map is out of date. Whatever id the map gives is
// still checked against the current list and its stored digest before a pointer is returned.
Device* AppState::device_with_digest_locked(const std::string& digest) {
  if (indexed_devices_ != config.devices.size()) reindex_locked();
  auto entry = digest_to_id_.find(digest);
  if (entry == digest_to_id_.end()) return nullptr;
  auto it = std::ranges::find(config.devices, entry->second, &Device::id);
  // A device removed since is no longer in the list; one whose entry went stale fails here.
  if (it == config.devices.end() || !digest_matches(it->token, digest)) return nullptr;
  return &*it;
}

// Blocks the caller, who still holds config_lock, until the writer thread has written this
// snapshot or a newer one.
Result<void> AppState::save_config_locked() {
  return saver.save_and_wait(config);
}

// Hands over a copy of config and returns at once; a later call replaces it if the writer has not
// picked it up yet.
void AppState::queue_save_locked() {
  saver.save(config);
}

}  // namespace tessary
