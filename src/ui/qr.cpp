/*
 * Encodes the text with libqrencode and draws each dark module as one square in a single SVG path,
 * scaled so the code plus a quiet zone spans at least 240 pixels.
 */
#include "ui/qr.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace tessary::ui {

Result<QrImage> qr_svg(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  // A failed encode is reported through errno.
  if (!code) return std::unexpected(errno_error(errno).context("gerando o código QR"));
  const int n = code->width;
  // A 4-module quiet zone counts in the size although the page draws its own margin.
  const int m = std::max(1, (240 + n + 8 - 1) / (n + 8));
  const int side = n * m;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} "
      "{0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" "
      "fill=\"#ffffff\"/><path fill=\"#0c0c10\" d=\"",
      side);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1) svg += fmt::format("M{} {}h{}v{}h-{}z", x * m, y * m, m, m, m);
  svg += "\"/></svg>";
  return QrImage{.modules = n, .module_size = m, .svg = std::move(svg)};
}

}  // namespace tessary::ui
