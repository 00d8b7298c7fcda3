// The two configurations the crash-safety test saves in turn: a small one and one long enough
// that a save takes a while.
#pragma once

#include <string>

#include "config/config.h"

namespace tessary::testing {

inline Config small_config() {
  Config small = default_config();
  small.pc_name = "pequeno";
  return small;
}

inline Config large_config() {
  Config large = small_config();
  large.pc_name = "grande";
  for (int i = 0; i < 200; ++i)
    large.devices.push_back(Device{.id = std::to_string(i),
                                   .name = std::string(40, 'n'),
                                   .token = token_digest(std::to_string(i)),
                                   .paired_at = "2025-03-07 9:41:05.25 +00:00:00",
                                   .model = ""});
  return large;
}

}  // namespace tessary::testing
