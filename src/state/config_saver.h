// Writes config.toml on a thread of its own, so that no request thread waits for the disk
// while others queue behind the configuration lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.h"

namespace tessary {

// Every change hands over a snapshot of the configuration; the writer always writes the newest
// one it has, so many changes made during one write become a single next write. A caller that
// must know its change is on disk waits for the write that covers its snapshot.
class ConfigSaver {
 public:
  using Write = std::function<Result<void>(const Config&)>;
  using Done = std::function<void(const Result<void>&)>;

  explicit ConfigSaver(Write write);
  // Writes what is still queued, then stops the writer.
  ~ConfigSaver();
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;

  // Queues `snapshot`. The caller holds the configuration lock, so snapshots arrive in the
  // order of the changes. `done`, when given, is called on the writer's thread with the
  // result of the write that holds this snapshot or a newer one.
  void save(Config snapshot, Done done = {});

  // A queued save that a coroutine awaits without holding a thread.
  class Pending {
   public:
    boost::asio::awaitable<Result<void>> result();

   private:
    friend class ConfigSaver;
    struct Slot;
    std::shared_ptr<Slot> slot_;
  };
  Pending save_awaitable(Config snapshot);

  // Queues `snapshot` and blocks until it is written.
  Result<void> save_and_wait(Config snapshot);

  // Blocks until every queued snapshot is written.
  void flush();

 private:
  void run();

  Write write_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Config> newest_;
  std::vector<Done> waiting_;  // for newest_
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tessary
