// Announces this PC on the local network (mDNS / DNS-SD): on Linux through the system's Avahi
// daemon, on Windows (or on Linux with TESSARY_MDNS=own) through the program's own responder.
#pragma once

#include <string>

#include "core/error.h"

namespace tessary {

// Publishes `host` + "." with every address of lan_ipv4s() and the service "Tessary"
// (_tessary._tcp, port 8443, no TXT properties) on that host, then watches the addresses in
// the thread "mdns-ip" for the rest of the process, announcing again when they change.
//
// An error means nothing is announced right now. When the daemon (or the system bus) is only
// unreachable, the announcer keeps running, waits for it and publishes once it is there; when
// the announcer itself could not be started, nothing runs.
Result<void> start_mdns(const std::string& host);

// For the quit paths: withdraws what the program's own responder announced (records with
// TTL 0), so that browsers drop the PC at once. Nothing to do with Avahi, whose daemon
// withdraws the records itself when the program's connection ends.
void mdns_goodbye();

}  // namespace tessary
