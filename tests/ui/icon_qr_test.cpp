/*
 * Checks the tray icon rasteriser and the QR code SVG against fixed pixels, sizes and colours.
 * render_icon yields a square RGBA byte image. qr_svg yields a result carrying the module count,
 * the module size and the SVG text.
 */
#include <gtest/gtest.h>

#include <array>

#include "ui/icon.h"
#include "ui/qr.h"

namespace tessary::ui {
namespace {

// Reads one pixel from a row-major RGBA image of size × size pixels, four bytes each; at size 32,
// row 16, column 16 starts at byte (16·32 + 16)·4 = 2112.
std::array<int, 4> pixel(const std::vector<std::uint8_t>& image, int size, int row, int column) {
  const auto* p = &image[(static_cast<std::size_t>(row) * size + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(RenderIcon, KnownPixelsOfTheTrayIcon) {
  auto image = render_icon(32, 0);
  ASSERT_EQ(image.size(), 32u * 32 * 4);
  EXPECT_EQ(pixel(image, 32, 0, 0)[3], 0);  // outside the rounded corner
  EXPECT_EQ(pixel(image, 32, 16, 16), (std::array<int, 4>{255, 255, 255, 255}));  // on the shaft
  EXPECT_EQ(pixel(image, 32, 0, 16), (std::array<int, 4>{103, 91, 242, 255}));    // gradient
  EXPECT_EQ(pixel(image, 32, 2, 2)[3], 207);  // partly covered corner pixel
}

TEST(RenderIcon, LiftMovesTheArrowButNotTheBar) {
  auto rest = render_icon(32, 0), lifted = render_icon(32, -3.4);
  // The arrow's tip area changes, the bar row stays.
  EXPECT_NE(pixel(rest, 32, 6, 16), pixel(lifted, 32, 6, 16));
  EXPECT_EQ(pixel(rest, 32, 24, 16), pixel(lifted, 32, 24, 16));
  EXPECT_EQ(render_icon(64, 0).size(), 64u * 64 * 4);
}

TEST(QrCode, TwentyFiveCharacterUrlIsVersionTwoAtEightPixels) {
  auto qr = qr_svg("http://192.168.1.20:8080/");
  ASSERT_TRUE(qr) << qr.error().text();
  // Version 2 has 25 modules a side, and 25 modules of 8 pixels give the 200-pixel width checked
  // below.
  EXPECT_EQ(qr->modules, 25);
  EXPECT_EQ(qr->module_size, 8);
  EXPECT_NE(qr->svg.find("width=\"200\" height=\"200\""), std::string::npos);
  EXPECT_NE(qr->svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(qr->svg.find("fill=\"#0c0c10\""), std::string::npos);
  EXPECT_NE(qr->svg.find("crispEdges"), std::string::npos);
}

TEST(QrCode, LongerUrlsGetSmallerModulesAndAtLeastOnePixel) {
  auto qr = qr_svg("http://tessary-a-very-long-computer-name-for-testing.local:8080/");
  ASSERT_TRUE(qr);
  EXPECT_GT(qr->modules, 25);
  // The expected size is 240 divided by modules plus eight, rounded up: 29 modules give
  // ceil(240/37) = 7.
  EXPECT_EQ(qr->module_size, (240 + qr->modules + 7) / (qr->modules + 8));
  EXPECT_GE(qr->module_size, 1);
}

}  // namespace
}  // namespace tessary::ui
