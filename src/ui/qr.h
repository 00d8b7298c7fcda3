// The pairing QR code as an SVG document.
#pragma once

#include <string>

#include "core/error.h"

namespace tessary::ui {

struct QrImage {
  int modules = 0;      // modules per side
  int module_size = 0;  // pixels per module
  std::string svg;
};

// Level M, the smallest version that holds the text, modes chosen by the encoder.
Result<QrImage> qr_svg(const std::string& text);

}  // namespace tessary::ui
