// DNS messages as multicast DNS uses them: small value types, an encoder with name
// compression and a decoder that treats every byte as hostile (bounded sizes, counts and
// compression jumps).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tessary::mdns::dns {

// A domain name as its labels, without the empty root label: {"tessary-pc", "local"}.
using Name = std::vector<std::string>;

// "tessary-pc.local." or "tessary-pc.local" → labels. Dots split labels; no escapes.
Name name_from_text(std::string_view text);
// Labels joined by dots, with the trailing dot.
std::string name_text(const Name& name);
// DNS names compare without regard to ASCII case.
bool same_name(const Name& a, const Name& b);

namespace type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kNsec = 47;
inline constexpr std::uint16_t kAny = 255;
}  // namespace type
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer (QU); of a record's class, it
// says the record replaces what caches hold for its name and type (cache flush).
inline constexpr std::uint16_t kTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// Multicast DNS messages may be up to 9000 bytes (jumbo frames); nothing larger is read.
inline constexpr std::size_t kMaxMessage = 9000;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the QU bit
  bool unicast_response = false;

  friend bool operator==(const Question&, const Question&) = default;
};

// A resource record. Names inside the data (PTR, SRV) are kept uncompressed, so records
// from the network compare byte for byte with our own.
struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;

  // Same name, type, class and data: the same record, whatever its TTL.
  bool same_record(const Record& other) const;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Record data in wire form.
std::vector<std::uint8_t> a_data(const std::array<std::uint8_t, 4>& address);
std::vector<std::uint8_t> ptr_data(const Name& target);
std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                   const Name& target);
// Each string one length-prefixed piece; no strings at all is the single empty string that
// stands for an empty property list.
std::vector<std::uint8_t> txt_data(const std::vector<std::string>& strings);

std::vector<std::uint8_t> encode(const Message& message);
// An error for anything that is not one well-formed message of at most kMaxMessage bytes.
Result<Message> decode(std::span<const std::uint8_t> bytes);

}  // namespace tessary::mdns::dns
