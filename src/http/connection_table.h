// Who holds the service's connections, counted across both listeners and every thread, so that
// no device on the network can take all of them.
//
// Each address may hold a bounded number. When all are taken, a newcomer from an address that
// holds fewer than the largest holder takes that holder's oldest connection: a phone that holds
// none still gets in while a flood from a few addresses is spread thin. A newcomer from the
// largest holder itself is turned away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tessary::http {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct Entry {
    boost::asio::ip::address address;
    boost::asio::any_io_executor executor;
    // Set, used and cleared on the connection's executor only.
    std::function<void()> hang_up;
    bool evicted = false;
  };

 public:
  ConnectionTable(std::size_t total, std::size_t per_address)
      : total_limit_(total), per_address_limit_(per_address) {}

  // Clears the connection's way of being ended when it goes.
  class HangUpGuard {
   public:
    explicit HangUpGuard(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    HangUpGuard(const HangUpGuard&) = delete;
    HangUpGuard& operator=(const HangUpGuard&) = delete;
    ~HangUpGuard() { entry_->hang_up = nullptr; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  // A connection's place in the table, given back when the seat goes.
  class Seat {
   public:
    Seat(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    Seat(Seat&&) noexcept = default;
    Seat& operator=(Seat&&) = delete;
    ~Seat();

    // On the connection's executor: `hang_up` ends the connection should it have to make room,
    // for as long as the guard lives (keep it inside the lifetime of what hang_up touches).
    [[nodiscard]] HangUpGuard hang_up_with(std::function<void()> hang_up);

   private:
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<Entry> entry_;
  };

  // A seat for a connection from `from` that runs on `executor`, or nothing when it must be
  // turned away (logged at most once a minute).
  std::optional<Seat> admit(const boost::asio::ip::address& from,
                            boost::asio::any_io_executor executor);

 private:
  void release(const std::shared_ptr<Entry>& entry);
  // Oldest first.
  using Holders = std::map<boost::asio::ip::address, std::deque<std::shared_ptr<Entry>>>;
  void evict_oldest_of(Holders::iterator holder);

  const std::size_t total_limit_, per_address_limit_;
  std::mutex mutex_;
  Holders by_address_;
  std::size_t total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_note_;
};

}  // namespace tessary::http
