// The program's icon: a rounded gradient square with a white arrow over a bar.
#pragma once

#include <cstdint>
#include <vector>

namespace tessary::ui {

// size x size RGBA pixels, rows top to bottom, not premultiplied. `lift` raises the arrow
// (negative values move it up) for the busy animation.
std::vector<std::uint8_t> render_icon(int size, double lift);

// The lifts of the six busy frames: the arrow rises and comes back.
inline constexpr double kBusyLifts[6] = {0.0, -1.2, -2.4, -3.4, -2.4, -1.2};

}  // namespace tessary::ui
