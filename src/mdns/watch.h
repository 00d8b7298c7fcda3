// The address watch behind the announcement: when to look at the PC's addresses again and
// when to announce anew. The world (addresses, sleeping, the announcer, the log) comes in
// through WatchIo, so the decisions run the same under test as in the program.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"

namespace tessary::mdns {

using Addresses = std::vector<platform::Ipv4>;

inline constexpr std::chrono::seconds kSettledPause{60};
inline constexpr std::chrono::seconds kWaitingPause{5};

struct WatchIo {
  std::function<Addresses()> read_addresses;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<Result<void>(const Addresses&)> announce;
  std::function<void(std::string_view)> log;
};

// "[a.b.c.d, e.f.g.h]", "[]" when empty.
std::string address_list_text(const Addresses& addresses);

class AddressWatch {
 public:
  explicit AddressWatch(WatchIo io) : io_(std::move(io)) {}

  // The first look at start-up: announces the addresses there are, or says it waits for them.
  void start();
  // One round of the loop: pause, read the addresses, announce again when they changed.
  void step();
  [[noreturn]] void run_forever();

  // The list the next comparison is made against (empty when nothing is announced yet).
  const Addresses& last() const { return last_; }
  std::chrono::seconds next_pause() const { return last_.empty() ? kWaitingPause : kSettledPause; }

 private:
  WatchIo io_;
  Addresses last_;
};

}  // namespace tessary::mdns
