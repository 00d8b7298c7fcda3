// Paired phones: bearer-token authentication, presence, pairing and forgetting. Written
// against plain values so the HTTP routes only translate requests and answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.h"

namespace tessary {

inline constexpr std::size_t kNameLength = 40;
inline constexpr std::size_t kModelLength = 80;
inline constexpr std::uint64_t kLastSeenInterval = 300;
inline constexpr std::uint64_t kOnlineWindow = 51;

// A refusal with its status and plain-text body.
struct Refusal {
  int status;
  std::string text;
};

// The caller's device record (as it was before this request's model update), or 401.
std::expected<Device, Refusal> authenticate(AppState& state,
                                            std::optional<std::string_view> authorization,
                                            std::optional<std::string_view> device_header);

// Records a contact; away marks the phone gone to the background.
void touch(AppState& state, const std::string& id, bool away);
bool is_online(AppState& state, const std::string& id);

struct Paired {
  std::string device_id;
  std::string name;
  std::string token;  // given to the phone once; only its digest is stored
};
// Pairs a new phone at address `from` under the trimmed, cut name: 400 "nome vazio", 403 when
// pairing is closed or this opening of it has admitted its pairings (for that address or in
// all), 500 when the configuration cannot be saved. Answers once the new device is on disk,
// without holding a thread meanwhile.
boost::asio::awaitable<std::expected<Paired, Refusal>> pair_device(AppState& state,
                                                                   std::string name,
                                                                   boost::asio::ip::address from);

// Removes every record with the device's id and waits for the disk: 500 when the save fails.
boost::asio::awaitable<std::expected<void, Refusal>> forget_device(AppState& state, Device device);

// {"pc":…,"version":"0.1.10"}
std::string info_json(AppState& state);

// "2025-03-07 9:41:05.25 +00:00:00": UTC, hour without a leading zero, the fraction without
// trailing zeros but at least one digit.
std::string paired_at_text(std::chrono::system_clock::time_point when);

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t limit);

// Visible ASCII (32 to 126) and tab only, as header values must be to be read.
bool is_visible_ascii(std::string_view value);

// The answer a phone gets when pairing is closed.
inline constexpr std::string_view kPairingClosed =
    "pareamento fechado: abra a janela de pareamento no PC";
// The answer once an opening of the pairing window has admitted its pairings. Same status as
// a closed window: the phone's advice (open the window on the PC) is the remedy here too.
inline constexpr std::string_view kPairingFull =
    "pareamentos demais: feche e abra a janela de pareamento no PC";

}  // namespace tessary
