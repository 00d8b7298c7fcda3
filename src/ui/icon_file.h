// The program's icon as a PNG file, for the application entry's icon theme.
#pragma once

#include <filesystem>

namespace tessary::ui {

// Writes the resting icon of size x size pixels; false when it cannot be written.
bool write_icon_png(const std::filesystem::path& file, int size);

}  // namespace tessary::ui
