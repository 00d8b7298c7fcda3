/*
 * Rasterizes a size-by-size RGBA icon, row-major with four bytes per pixel: a rounded square with
 * a diagonal color gradient and a white upward arrow over a bar, laid out in 32-unit design space
 * and scaled by size/32. Each pixel takes 16 samples; square coverage sets alpha, and the glyph's
 * share of covered samples blends the color toward white. `lift` moves only the arrow, in design
 * units.
 */
#include "ui/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tessary::ui {

namespace {

struct Segment {
  double ax, ay, bx, by;
};

// Projects the point onto the segment, clamping t to [0,1] so ends measure to the nearest
// endpoint; a zero-length segment measures to its start.
double distance_to(const Segment& s, double x, double y) {
  double vx = s.bx - s.ax, vy = s.by - s.ay;
  double length2 = vx * vx + vy * vy;
  double t = length2 > 0 ? ((x - s.ax) * vx + (y - s.ay) * vy) / length2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  double dx = x - (s.ax + t * vx), dy = y - (s.ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

std::uint8_t channel(double value) {
  // std::round rounds halves away from zero.
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

}  // namespace

std::vector<std::uint8_t> render_icon(int size, double lift) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
  if (size <= 0) return pixels;
  const double k = size / 32.0;
  const double r = 8 * k;
  const std::array<Segment, 4> glyph = {{
      {16, 21.5 + lift, 16, 8.5 + lift},
      {10.5, 14 + lift, 16, 8.5 + lift},
      {21.5, 14 + lift, 16, 8.5 + lift},
      {9.5, 24.5, 22.5, 24.5},
  }};
  // Distance to the inner rectangle within r gives corners that are quarter circles of radius
  // size/4.
  auto in_square = [&](double x, double y) {
    double dx = x - std::clamp(x, r, size - r);
    double dy = y - std::clamp(y, r, size - r);
    return dx * dx + dy * dy <= r * r;
  };
  auto in_glyph = [&](double x, double y) {
    return std::ranges::any_of(
        glyph, [&](const Segment& s) { return distance_to(s, x / k, y / k) <= 1.45; });
  };
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      int square = 0, mark = 0;
      for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
          double x = j + (a + 0.5) * 0.25, y = i + (b + 0.5) * 0.25;
          if (!in_square(x, y)) continue;
          ++square;
          if (in_glyph(x, y)) ++mark;
        }
      }
      double c = square / 16.0;
      // Normalizing by coverage keeps edge pixels from dimming the glyph: 8 covered samples with 4
      // marked give g = 0.5.
      double g = c > 0 ? (mark / 16.0) / c : 0.0;
      // At the top-left pixel t is 0, and it stays just below 1 at the bottom-right, since i + j
      // is at most 2·size − 2.
      double t = std::min(1.0, static_cast<double>(i + j) / (2.0 * size));
      double background[3] = {91 + 47 * t, 91 + t, 240 + 6 * t};
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(i) * size + j) * 4];
      for (int ch = 0; ch < 3; ++ch) p[ch] = channel(background[ch] + (255 - background[ch]) * g);
      p[3] = channel(255 * c);
    }
  }
  return pixels;
}

}  // namespace tessary::ui
