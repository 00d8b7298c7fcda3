// Files waiting for phones, kept in outbox.json, with the per-phone delivery counters and the
// change signal that wakes waiting inbox requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary {

namespace fs = std::filesystem;

struct OutboxItem {
  std::string id;
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
  std::vector<std::string> targets;
  std::vector<std::string> done;
  bool from_output = false;
  std::uint64_t added = 0;

  bool pending_for(const std::string& device) const;
  bool operator==(const OutboxItem&) const = default;
};

struct Target {
  std::string id;
  std::string name;
};

struct Delivery {
  std::string device_name;
  std::chrono::steady_clock::time_point last_progress;
  std::unordered_map<std::string, std::uint64_t> bytes_sent;
  std::set<std::string> pending;
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;

  // min(sum of bytes_sent, bytes_total): what progress events report.
  std::uint64_t bytes_done() const;
};

// Wakes every waiter registered at the moment it fires. A waiter registers before reading the
// queue, so a file queued in between is never missed.
class ChangeSignal {
 public:
  using Waiter = std::function<void()>;
  // Registers a one-shot waiter; the number unregisters it.
  std::uint64_t wait(Waiter waiter);
  void cancel(std::uint64_t ticket);
  void fire();

 private:
  std::mutex lock_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Waiter> waiters_;
};

class Outbox {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix seconds

  // Reads outbox.json from `data_dir` (an unreadable or damaged file gives an empty queue).
  static std::unique_ptr<Outbox> load(const fs::path& data_dir, const fs::path& sent_dir,
                                      Clock now = {});

  std::vector<OutboxItem> queue_files(const std::vector<fs::path>& paths,
                                      const std::vector<Target>& targets, bool from_output);
  std::vector<OutboxItem> pending_for(const std::string& device);
  bool contains_path(const fs::path& path);
  std::optional<OutboxItem> find_item(const std::string& id);
  std::size_t count_pending(const std::string& device);
  void acknowledge(const std::string& item, const std::string& device);
  void remove_item(const std::string& item);
  void prune_targets(const std::vector<std::string>& paired);
  void clean_sent();

  // Runs `f` on the delivery table under the delivery lock.
  template <class F>
  decltype(auto) with_deliveries(F&& f) {
    std::lock_guard guard(delivery_lock_);
    return f(deliveries_);
  }

  ChangeSignal& changes() { return changes_; }
  const fs::path& file() const { return file_; }

 private:
  Outbox(fs::path file, fs::path sent_dir, Clock now);
  // Writes outbox.json; the caller holds the queue lock.
  void save();
  void move_to_sent(const OutboxItem& item);

  fs::path file_;
  fs::path sent_dir_;
  Clock now_;

  std::mutex queue_lock_;
  std::vector<OutboxItem> items_;
  std::unordered_map<std::string, std::uint64_t> sent_;

  std::mutex delivery_lock_;
  std::unordered_map<std::string, Delivery> deliveries_;

  ChangeSignal changes_;
};

// outbox.json text (pretty, two spaces, item keys in their fixed order) and its reader.
std::string serialize_outbox(const std::vector<OutboxItem>& items,
                             const std::unordered_map<std::string, std::uint64_t>& sent);
bool parse_outbox(std::string_view text, std::vector<OutboxItem>& items,
                  std::unordered_map<std::string, std::uint64_t>& sent);

}  // namespace tessary
