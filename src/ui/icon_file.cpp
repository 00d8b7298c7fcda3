/*
 * Saves the resting icon, rendered to RGBA pixels, as a PNG file through GdkPixbuf.
 */
#include "ui/icon_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

#include "ui/icon.h"

namespace tessary::ui {

bool write_icon_png(const std::filesystem::path& file, int size) {
  std::vector<std::uint8_t> pixels = render_icon(size, 0);
  // The pixbuf borrows the vector's bytes and has no destroy callback, so pixels must outlive it;
  // each row is size * 4 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size,
                                               size, size * 4, nullptr, nullptr);
  if (!pixbuf) return false;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace tessary::ui
