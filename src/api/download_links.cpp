/*
 * Keeps a mutex-guarded table of random keys, each naming a device and item with its creation
 * time. Every issue, spend and peek first purges keys past the lifetime. Issue caps links per
 * device and in all, spend removes the key it finds, and peek leaves it. A separate count per
 * device and item tracks link downloads under way.
 */
#include "api/download_links.h"

#include <algorithm>

#include "api/transfer_rules.h"
#include "core/text.h"

namespace tessary::api {

// Callers hold lock_; a link exactly lifetime old already counts as expired.
void DownloadLinks::drop_expired(Clock::time_point now) {
  std::erase_if(links_,
                [&](const auto& entry) { return now - entry.second.made >= limits_.lifetime; });
}

std::optional<std::string> DownloadLinks::issue(const std::string& device,
                                                const std::string& item) {
  auto now = Clock::now();
  std::lock_guard guard(lock_);
  drop_expired(now);
  // The phone's oldest links give way to its newest.
  for (;;) {
    auto oldest = links_.end();
    std::size_t held = 0;
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->second.target.device != device) continue;
      ++held;
      if (oldest == links_.end() || it->second.made < oldest->second.made) oldest = it;
    }
    if (held < limits_.per_device) break;
    links_.erase(oldest);
  }
  // Checked after eviction, so a device's replaced link frees room.
  if (links_.size() >= limits_.in_all) return std::nullopt;
  auto key = random_hex(16);
  links_.emplace(key, Link{{device, item}, now});
  return key;
}

std::optional<LinkTarget> DownloadLinks::spend(std::string_view key) {
  auto now = Clock::now();
  std::lock_guard guard(lock_);
  drop_expired(now);
  auto found = links_.find(key);
  if (found == links_.end()) return std::nullopt;
  auto target = std::move(found->second.target);
  links_.erase(found);
  return target;
}

std::optional<LinkTarget> DownloadLinks::peek(std::string_view key) {
  auto now = Clock::now();
  std::lock_guard guard(lock_);
  drop_expired(now);
  auto found = links_.find(key);
  if (found == links_.end()) return std::nullopt;
  return found->second.target;
}

void DownloadLinks::started(const LinkTarget& target) {
  std::lock_guard guard(lock_);
  ++fetching_[{target.device, target.item}];
}

void DownloadLinks::ended(const LinkTarget& target) {
  std::lock_guard guard(lock_);
  auto found = fetching_.find({target.device, target.item});
  // An ended without a matching started changes nothing; at zero the entry goes, so fetching turns
  // false.
  if (found != fetching_.end() && --found->second <= 0) fetching_.erase(found);
}

bool DownloadLinks::fetching(const std::string& device, const std::string& item) {
  std::lock_guard guard(lock_);
  return fetching_.contains({device, item});
}

std::string download_path(std::string_view key, std::string_view name) {
  return "/dl/" + std::string(key) + "/" + percent_encoded(name);
}

}  // namespace tessary::api
