// libFuzzer target: the bytes are one datagram arriving on port 5353. It goes through the
// message decoder and, when read, through everything the responder does with a message:
// answering, looking for rivals, the probe tie-break; and what we would send back must
// decode to the same message. Any crash, sanitizer report or mismatch is a finding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns/dns.h"
#include "mdns/zone.h"

using namespace tessary::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = dns::decode(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;

  Identity id{.host = dns::name_from_text("tessary-pc.local."),
              .instance = "Tessary",
              .addresses = {{192, 168, 0, 9}, {10, 0, 0, 7}},
              .port = 8443};
  if (auto reply = answer(*message, id)) {
    dns::Message out;
    out.answers = reply->answers;
    out.additionals = reply->additionals;
    if (!dns::decode(dns::encode(out))) std::abort();
  }
  (void)find_clash(*message, id, true);
  (void)find_clash(*message, id, false);
  (void)probe_beats_ours(*message, id);

  // Our encoder compresses less than some senders (never inside record data), so only a
  // re-encoding that still fits must read back.
  auto again = dns::encode(*message);
  if (again.size() <= dns::kMaxMessage) {
    auto back = dns::decode(again);
    if (!back || !(*back == *message)) std::abort();
  }
  return 0;
}
