// How phones find this PC: its mDNS host name, its LAN addresses and the two URLs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tessary {

using platform::Ipv4;

inline constexpr int kHttpsPort = 8443;
inline constexpr int kHttpPort = 8080;
inline constexpr std::string_view kVersion = "0.1.10";
inline constexpr std::string_view kVersionText = "Tessary 0.1.10";

// The computer's name: COMPUTERNAME when set (Windows always sets it; tests may), else the
// machine's host name. A value that is not UTF-8 counts as missing.
std::optional<std::string> computer_name();

// "tessary-" + the computer name lower-cased with every character that is not an ASCII letter
// or digit turned into "-" + ".local". Recomputed from the environment at each call.
std::string host_name();
// The label rule alone, for a given computer name (nothing, or text that is not UTF-8, means
// "pc").
std::string host_label(std::optional<std::string_view> computer_name);

// The machine's private IPv4 addresses, 192.x first, consecutive duplicates removed.
std::vector<Ipv4> lan_ipv4s();
// The ordering and filtering rule applied to a list of interface addresses.
std::vector<Ipv4> lan_ipv4s_from(const std::vector<Ipv4>& interface_addresses);

bool is_private_ipv4(const Ipv4& a);
std::string to_string(const Ipv4& a);

// "https://{host_name()}:8443/", the phone app.
std::string app_url();
// "http://{first LAN address or host name}:8080/", what the pairing QR code carries.
std::string pairing_url();
std::string pairing_url_for(const std::vector<Ipv4>& lan, std::string_view host);

}  // namespace tessary
