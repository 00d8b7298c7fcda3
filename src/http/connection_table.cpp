/*
 * Tracks each connection's seat by peer address under one mutex, against a total limit and a
 * per-address limit. admit hands out a Seat whose destructor gives the place back. Once the
 * connection's executor has its seat, it registers how to end the connection through hang_up_with.
 * An eviction drops the entry from the table at once, then posts to that executor to mark it
 * evicted and call the hang-up, if one is set.
 */
#include "http/connection_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <string>

#include "log/log.h"

namespace tessary::http {

namespace {

// A flood of refused connections must not become a flood of log lines.
constexpr auto quiet_time = std::chrono::minutes(1);

}  // namespace

ConnectionTable::Seat::~Seat() {
  if (table_) table_->release(entry_);
}

ConnectionTable::HangUpGuard ConnectionTable::Seat::hang_up_with(std::function<void()> hang_up) {
  // An eviction posted before this was set still ends the connection.
  if (entry_->evicted)
    hang_up();
  else
    entry_->hang_up = std::move(hang_up);
  return HangUpGuard(entry_);
}

std::optional<ConnectionTable::Seat> ConnectionTable::admit(const boost::asio::ip::address& from,
                                                            boost::asio::any_io_executor executor) {
  std::string refused;
  {
    std::lock_guard lock(mutex_);
    // operator[] creates an empty deque for a new address; a refusal erases it again below.
    auto& mine = by_address_[from];
    if (mine.size() >= per_address_limit_) {
      refused = fmt::format("Conexão recusada de {}: limite de {} conexões por endereço",
                            from.to_string(), per_address_limit_);
    } else if (total_ >= total_limit_) {
      // Example: total limit 4, A holds 3, B holds 1. A newcomer from C (0) takes A's oldest seat.
      // A newcomer from A is refused because 3 is not greater than 3.
      auto largest = std::ranges::max_element(
          by_address_, {}, [](const auto& holder) { return holder.second.size(); });
      if (largest->second.size() > mine.size())
        evict_oldest_of(largest);
      else
        refused = fmt::format("Conexão recusada de {}: limite de {} conexões", from.to_string(),
                              total_limit_);
    }
    if (refused.empty()) {
      auto entry = std::make_shared<Entry>(
          Entry{.address = from, .executor = executor, .hang_up = {}, .evicted = false});
      mine.push_back(entry);
      ++total_;
      return Seat(shared_from_this(), std::move(entry));
    }
    if (mine.empty()) by_address_.erase(from);
    auto now = std::chrono::steady_clock::now();
    if (last_note_ && now - *last_note_ < quiet_time) return std::nullopt;
    last_note_ = now;
  }
  // Logged outside the lock so slow logging does not hold up other admissions.
  log(refused);
  return std::nullopt;
}

// Under the lock; the holder is not the newcomer's address.
void ConnectionTable::evict_oldest_of(Holders::iterator holder) {
  // The count drops now, before the evicted connection closes, so the newcomer fits within the
  // total at once.
  auto entry = std::move(holder->second.front());
  holder->second.pop_front();
  if (holder->second.empty()) by_address_.erase(holder);
  --total_;
  // The lambda's copy of the entry keeps it alive until the posted hang-up has run.
  boost::asio::post(entry->executor, [entry] {
    entry->evicted = true;
    if (entry->hang_up) entry->hang_up();
  });
}

void ConnectionTable::release(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  auto holder = by_address_.find(entry->address);
  // An evicted entry may already be gone from the table, so its seat gives back nothing.
  if (holder == by_address_.end()) return;
  auto& entries = holder->second;
  auto at = std::ranges::find(entries, entry);
  if (at == entries.end()) return;  // evicted: no longer counted
  entries.erase(at);
  --total_;
  if (entries.empty()) by_address_.erase(holder);
}

}  // namespace tessary::http
