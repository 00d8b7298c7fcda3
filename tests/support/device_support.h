// A paired phone for tests: every field at its plain default but the ones a test names.
#pragma once

#include <string>

#include "config/config.h"

namespace tessary::testing {

inline Device device(std::string id, std::string name) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

}  // namespace tessary::testing
