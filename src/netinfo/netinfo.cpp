/*
 * Works out how phones reach this PC: an mDNS host name derived from the computer's name, the
 * private IPv4 addresses filtered and ordered from the interface list, and the app and pairing
 * URLs built from those. Each function reads the environment or the interfaces again at every
 * call; nothing is cached.
 */
#include "netinfo/netinfo.h"

#include <algorithm>

#include "core/text.h"

namespace tessary {

std::optional<std::string> computer_name() {
  auto usable = [](std::optional<std::string> name) {
    return name && is_valid_utf8(*name) ? name : std::nullopt;
  };
  // A COMPUTERNAME that fails the UTF-8 check is treated as unset, so the system host name is
  // tried next.
  if (auto set = usable(platform::env("COMPUTERNAME"))) return set;
  return usable(platform::system_host_name());
}

std::string host_label(std::optional<std::string_view> computer_name) {
  // A name that is not valid UTF-8 counts as unset, as an unreadable variable would.
  if (!computer_name || !is_valid_utf8(*computer_name)) return "pc";
  std::string label;
  std::string_view name = *computer_name;
  for (std::size_t i = 0; i < name.size();) {
    // decode_utf8 advances i past the whole code point, and each code point adds one character to
    // the label except the dotted capital I, which adds two. "Meu PC" gives "meu-pc", and "Café"
    // gives "caf-".
    char32_t cp = decode_utf8(name, i);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      label += keep ? c : '-';
    } else if (cp == 0x212a) {
      label += 'k';  // KELVIN SIGN lower-cases to ASCII k
    } else if (cp == 0x0130) {
      label += "i-";  // capital I with dot lower-cases to i + combining dot
    } else {
      label += '-';
    }
  }
  return label;
}

std::string host_name() {
  auto name = computer_name();
  return "tessary-" + host_label(name ? std::optional<std::string_view>(*name) : std::nullopt) +
         ".local";
}

bool is_private_ipv4(const Ipv4& a) {
  // The mask keeps the upper four bits of the second octet, so 172.16 through 172.31 pass; 10/8
  // and 192.168/16 are the other two ranges.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string to_string(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::vector<Ipv4> lan_ipv4s_from(const std::vector<Ipv4>& interface_addresses) {
  std::vector<Ipv4> out;
  std::ranges::copy_if(interface_addresses, std::back_inserter(out), is_private_ipv4);
  std::ranges::stable_partition(out, [](const Ipv4& a) { return a[0] == 192; });
  auto tail = std::ranges::unique(out);
  out.erase(tail.begin(), tail.end());
  return out;
}

std::vector<Ipv4> lan_ipv4s() {
  return lan_ipv4s_from(platform::interface_ipv4s());
}

std::string app_url() {
  return "https://" + host_name() + ":" + std::to_string(kHttpsPort) + "/";
}

std::string pairing_url_for(const std::vector<Ipv4>& lan, std::string_view host) {
  // With no LAN address the pairing URL carries the host name instead.
  std::string where = lan.empty() ? std::string(host) : to_string(lan.front());
  return "http://" + where + ":" + std::to_string(kHttpPort) + "/";
}

std::string pairing_url() {
  return pairing_url_for(lan_ipv4s(), host_name());
}

}  // namespace tessary
