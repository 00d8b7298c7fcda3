/*
 * Authenticates phones, tracks their presence, and pairs and forgets them on top of AppState. Each
 * function holds config_lock only for short reads or edits. pair_device and forget_device queue an
 * awaitable save while they hold the lock, then await it after releasing the lock, so no thread
 * waits on the disk. Presence lives in its own map under presence_lock. The stored last_seen is
 * written back only every kLastSeenInterval seconds, or when the phone reports it is going away.
 */
#include "state/devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "log/log.h"
#include "netinfo/netinfo.h"

namespace tessary {

namespace {

// Matched case-sensitively and including the single space, so "bearer x" or "Bearer" alone are
// refused.
constexpr std::string_view kBearer = "Bearer ";

Device* find_device(Config& config, const std::string& id) {
  auto it = std::ranges::find(config.devices, id, &Device::id);
  return it == config.devices.end() ? nullptr : &*it;
}

}  // namespace

// Rejects control characters other than tab and every byte above 126, so any non-ASCII UTF-8
// fails.
bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Advances past one lead byte for each counted character, then skips its continuation bytes
// (10xxxxxx). For "ção" with limit 2, 'ç' takes two bytes and 'ã' two more, so the cut falls at
// byte 4. A limit of 0 gives an empty string.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::expected<Device, Refusal> authenticate(AppState& state,
                                            std::optional<std::string_view> authorization,
                                            std::optional<std::string_view> device_header) {
  // A missing header, one that is not visible ASCII and one without the Bearer prefix all get the
  // same 401.
  if (!authorization || !is_visible_ascii(*authorization) || !authorization->starts_with(kBearer))
    return std::unexpected(Refusal{401, "sem token"});
  // One digest per request, whatever the number of paired phones.
  std::string presented = token_digest(authorization->substr(kBearer.size()));
  // Copied out under the lock, so a later change to the device list cannot affect what the caller
  // receives.
  Device device;
  {
    std::lock_guard guard(state.config_lock);
    const Device* found = state.device_with_digest_locked(presented);
    if (!found) return std::unexpected(Refusal{401, "aparelho não pareado"});
    device = *found;
  }
  // touch takes presence_lock and then config_lock itself, so it must run after the block above
  // has released config_lock, because a std::mutex cannot be locked twice by one thread.
  touch(state, device.id, false);
  if (device_header && is_visible_ascii(*device_header)) {
    // Cut to kModelLength bytes before trimming; the header is plain ASCII here, so bytes and
    // characters agree.
    std::string model(trim(device_header->substr(0, kModelLength)));
    if (!model.empty() && model != device.model) {
      std::lock_guard guard(state.config_lock);
      // Looked up again by id under a new lock, because the device may have been removed after the
      // first lock was released.
      if (Device* d = find_device(state.config, device.id)) {
        d->model = model;
        state.queue_save_locked();
      }
    }
  }
  return device;
}

// Presence is always updated. The stored last_seen changes only when the phone goes away or the
// stored value is at least 300 seconds old, which limits disk writes to one queued save per
// interval per phone. A last_seen in the future gives age 0.
void touch(AppState& state, const std::string& id, bool away) {
  std::uint64_t now = state.now();
  {
    std::lock_guard guard(state.presence_lock);
    state.presence[id] = Presence{now, away};
  }
  std::lock_guard guard(state.config_lock);
  Device* d = find_device(state.config, id);
  if (!d) return;
  std::uint64_t age = now > d->last_seen ? now - d->last_seen : 0;
  if (away || age >= kLastSeenInterval) {
    d->last_seen = now;
    state.queue_save_locked();
  }
}

// Online means a contact younger than kOnlineWindow (51) seconds that is not marked away: with a
// contact at 1000, now 1050 is online and 1051 is not. An unknown id is offline.
bool is_online(AppState& state, const std::string& id) {
  std::uint64_t now = state.now();
  std::lock_guard guard(state.presence_lock);
  auto it = state.presence.find(id);
  if (it == state.presence.end() || it->second.away) return false;
  std::uint64_t age = now > it->second.last_contact ? now - it->second.last_contact : 0;
  return age < kOnlineWindow;
}

// Splits the time since the epoch into whole UTC days and the rest of the day; the hour is printed
// without padding.
std::string paired_at_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto days = floor<std::chrono::days>(since);
  year_month_day date{sys_days(days)};
  auto in_day = since - days;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto nanos = duration_cast<nanoseconds>(in_day - h - m - s).count();
  // For 9:41:05.250 the nanoseconds are 250000000; trimming trailing zeros leaves "25", while a
  // zero fraction trims down to "0".
  std::string fraction = fmt::format("{:09}", nanos);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), h.count(), m.count(), s.count(),
                     fraction);
}

boost::asio::awaitable<std::expected<Paired, Refusal>> pair_device(AppState& state,
                                                                   std::string given,
                                                                   boost::asio::ip::address from) {
  // Trimmed and cut before admission, so an empty name is refused without using up a pairing slot.
  std::string name = cut_chars(trim(given), kNameLength);
  if (name.empty()) co_return std::unexpected(Refusal{400, "nome vazio"});
  switch (state.pairing.admit(from)) {
    case PairingMode::Admission::closed:
      co_return std::unexpected(Refusal{403, std::string(kPairingClosed)});
    case PairingMode::Admission::full:
      co_return std::unexpected(Refusal{403, std::string(kPairingFull)});
    case PairingMode::Admission::admitted:
      break;
  }
  // An 8-hex id and a 32-hex token; only the token's digest goes into the configuration.
  Paired paired{random_hex(8), name, random_hex(32)};
  ConfigSaver::Pending saving;
  {
    std::lock_guard guard(state.config_lock);
    state.config.devices.push_back(
        Device{.id = paired.device_id,
               .name = name,
               .token = token_digest(paired.token),
               .always_accept = false,
               .paired_at = paired_at_text(std::chrono::system_clock::now()),
               .last_seen = 0,
               .model = ""});
    // Indexed at once, while still under the lock, so the phone's first authenticated request
    // finds it without a full rebuild.
    state.index_device_locked(state.config.devices.back());
    // Queued under the lock so that snapshots reach the saver in the order of the changes; the
    // waiting happens later, outside the lock.
    saving = state.saver.save_awaitable(state.config);
  }
  // The phone gets its token only once the device is on disk: a crash after the answer must
  // not leave a phone holding a token the PC forgot.
  if (auto saved = co_await saving.result(); !saved)
    co_return std::unexpected(Refusal{500, saved.error().text()});
  log("Pareado: " + name);
  co_return paired;
}

// Erases by id, which removes every record with that id. The shrunken list makes the next digest
// look-up rebuild its map.
boost::asio::awaitable<std::expected<void, Refusal>> forget_device(AppState& state, Device device) {
  ConfigSaver::Pending saving;
  {
    std::lock_guard guard(state.config_lock);
    std::erase_if(state.config.devices, [&](const Device& d) { return d.id == device.id; });
    saving = state.saver.save_awaitable(state.config);
  }
  if (auto saved = co_await saving.result(); !saved)
    co_return std::unexpected(Refusal{500, saved.error().text()});
  log("Desconectado: " + device.name);
  co_return std::expected<void, Refusal>{};
}

// Copies the name under the lock and builds the JSON after releasing it.
std::string info_json(AppState& state) {
  std::string pc;
  {
    std::lock_guard guard(state.config_lock);
    pc = state.config.pc_name;
  }
  return nlohmann::json{{"pc", pc}, {"version", kVersion}}.dump();
}

}  // namespace tessary
