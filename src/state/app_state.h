// The one shared application state: configuration, folders, outbox, presence, open batches,
// the send queue and pairing mode, each behind its own lock.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "outbox/outbox.h"
#include "shell/events.h"
#include "state/config_saver.h"

namespace tessary {

// An open receive batch.
struct Batch {
  std::string device_id;
  std::string device_name;
  std::vector<std::filesystem::path> files;
  std::chrono::steady_clock::time_point last_progress;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t received = 0;
};

struct Presence {
  std::uint64_t last_contact = 0;  // Unix seconds
  bool away = false;
};

// Phones may pair only while the PC user is looking: while the pairing window is open, or
// for a while after start-up or a "show" request when there is no window to open.
// A person pairs a few phones while the window is open, not thousands: each opening admits a
// few pairings per address and a bounded number in all. The per-address share keeps a flood
// from one machine from using up the opening before the person's own phone pairs.
class PairingMode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kHeadlessWindow = std::chrono::minutes(10);
  static constexpr int kPairingsPerAddress = 3;
  static constexpr int kPairingsPerOpening = 32;

  void window_opened();
  void window_closed();
  // Opens pairing for the display-less window of time, from now.
  void open_for(Clock::duration span);
  bool is_open() const;

  enum class Admission { admitted, closed, full };
  // Takes one of this opening's pairings for a phone at `from`. The first refusal of each
  // kind (an address's share, the opening's total) is logged.
  Admission admit(const boost::asio::ip::address& from);

 private:
  struct Share {
    int admitted = 0;
    bool refusal_logged = false;
  };

  bool open_locked() const;
  void start_opening_locked();

  mutable std::mutex lock_;
  int windows_ = 0;
  std::optional<Clock::time_point> until_;
  int admitted_ = 0;
  bool full_logged_ = false;
  std::map<boost::asio::ip::address, Share> by_address_;
};

struct AppState {
  using Seconds = std::function<std::uint64_t()>;

  AppState(ShellProxy shell, Paths paths, std::unique_ptr<Outbox> outbox,
           std::vector<unsigned char> ca_der, std::string app_url, Config config);

  const ShellProxy shell;
  const Paths paths;
  const std::unique_ptr<Outbox> outbox;
  const std::vector<unsigned char> ca_der;
  const std::string app_url;

  std::mutex config_lock;
  Config config;

  std::mutex batches_lock;
  std::unordered_map<std::string, Batch> batches;

  // Serialises choosing and reserving destination names among concurrent uploads. Held
  // only for a few file-system calls, never across a wait.
  std::mutex upload_gate;

  std::mutex presence_lock;
  std::unordered_map<std::string, Presence> presence;

  std::mutex send_queue_lock;
  std::vector<std::filesystem::path> send_queue;

  PairingMode pairing;

  // Unix seconds; tests move time forward.
  Seconds now;

  // Writes config.toml away from the request threads, one write at a time.
  ConfigSaver saver;

 private:
  void reindex_locked();
  std::unordered_map<std::string, std::string> digest_to_id_;
  std::size_t indexed_devices_ = 0;

 public:
  // The device whose stored digest equals `digest` (constant-time on the entry found), or
  // nothing. A map from digest to id finds it without walking every paired phone; the map
  // is rebuilt when the list's length shows it changed behind it. The caller holds
  // config_lock.
  Device* device_with_digest_locked(const std::string& digest);
  // Adds the device just appended to the list to that map; the caller holds config_lock.
  void index_device_locked(const Device& device);

  // Saves the configuration and waits for the disk; the caller holds config_lock.
  Result<void> save_config_locked();
  // Queues a save whose outcome nobody waits for; the caller holds config_lock.
  void queue_save_locked();
};

// Unix seconds from the system clock (0 before 1970).
std::uint64_t unix_now();

}  // namespace tessary
