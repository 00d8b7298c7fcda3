#include "certs/certs.h"

namespace tessary {

Result<CertSet> ensure_certs(const std::filesystem::path&, std::string_view,
                             const std::vector<platform::Ipv4>&) {
  return fail("certificados ainda não implementados");
}

Result<std::vector<unsigned char>> pem_body_der(std::string_view) {
  return fail("base64 inválido");
}

}  // namespace tessary
