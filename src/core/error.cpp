#include "core/error.h"

#include <cstring>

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
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  return Error(strerror_r(error_number, buffer, sizeof buffer));
}

}  // namespace tessary
