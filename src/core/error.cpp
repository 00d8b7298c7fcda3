#include "core/error.h"

#include <system_error>

namespace tessary {

std::string Error::text() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

Error errno_error(int error_number) {
  // The C library's own text (strerror), which every platform's run-time provides.
  return Error(std::generic_category().message(error_number));
}

}  // namespace tessary
