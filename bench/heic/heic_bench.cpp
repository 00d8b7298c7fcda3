// Converts one HEIC file to JPEG with the library, for run.sh to time and measure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "heic_convert/heic_convert.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s source.heic destination.jpg [quality]\n", argv[0]);
    return 2;
  }
  const int quality = argc == 4 ? std::atoi(argv[3]) : 90;
  const auto result = heic_convert::convert(argv[1], argv[2], static_cast<std::uint8_t>(quality));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
