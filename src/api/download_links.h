// Short-lived, single-use download links: a phone hands one to its browser's own download
// manager, which fetches a large file straight to disk. The link carries no token, so it is
// good for one start only, soon after it was made, and names one queued file for one phone.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::api {

struct LinkLimits {
  // How long a link may wait for its download to start.
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(60);
  // Unused links a phone may hold; a new one replaces its oldest.
  std::size_t per_device = 4;
  // Unused links in all; past it no more are made until some are used or expire.
  std::size_t in_all = 256;
};

struct LinkTarget {
  std::string device;
  std::string item;
};

class DownloadLinks {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadLinks(LinkLimits limits = {}) : limits_(limits) {}

  // A fresh key (128 random bits, hex) for the device's queued item; nothing when the table
  // is full.
  std::optional<std::string> issue(const std::string& device, const std::string& item);
  // The key's target, once: the key is spent whether or not the download then completes.
  // Nothing when it is unknown, spent or expired.
  std::optional<LinkTarget> spend(std::string_view key);
  // The target without spending the key (a HEAD request).
  std::optional<LinkTarget> peek(std::string_view key);

  // Downloads through a link under way, so the phone can tell one apart from a cut one.
  void started(const LinkTarget& target);
  void ended(const LinkTarget& target);
  bool fetching(const std::string& device, const std::string& item);

 private:
  struct Link {
    LinkTarget target;
    Clock::time_point made;
  };
  void drop_expired(Clock::time_point now);

  LinkLimits limits_;
  std::mutex lock_;
  std::map<std::string, Link, std::less<>> links_;
  std::map<std::pair<std::string, std::string>, int> fetching_;
};

// "/dl/<key>/<name percent-encoded>": the name is there for browsers that take the last
// segment as the file's name; the answer's Content-Disposition names it too.
std::string download_path(std::string_view key, std::string_view name);

}  // namespace tessary::api
