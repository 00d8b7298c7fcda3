// The program's own certificate authority and the server certificate it issues at each start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"

namespace tessary {

struct CertSet {
  std::vector<unsigned char> ca_der;  // the authority, as phones download it
  std::string chain_pem;              // server certificate, then ca.crt.pem unchanged
  std::string key_pem;                // server key, PKCS #8
};

// Loads the authority from certs_dir (creating it when either file is missing) and issues a
// fresh server certificate for the host name and addresses.
Result<CertSet> ensure_certs(const std::filesystem::path& certs_dir, std::string_view host,
                             const std::vector<platform::Ipv4>& addresses);

// The DER bytes inside ca.crt.pem text: lines without "-----" joined and base64-decoded,
// "=" skipped, any other stray character is "base64 inválido".
Result<std::vector<unsigned char>> pem_body_der(std::string_view pem_text);

}  // namespace tessary
