#include "heic_convert/heic_convert.h"

#include <libheif/heif.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "exif.h"
#include "file_io.h"
#include "heif_boxes.h"
#include "jpeg_writer.h"

namespace heic_convert {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A JPEG dimension is a 16-bit field.
constexpr std::uint32_t kJpegMaxDimension = 65535;
// One APP1 segment holds at most this much data after its length field.
constexpr std::size_t kApp1MaxData = 65533;
constexpr int kMaxExifBlocks = 4;

std::unexpected<Error> failure(std::string message, std::string cause = {}) {
  return std::unexpected(Error{std::move(message), std::move(cause)});
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// libheif is initialised for each call and released on every way out.
class HeifSession {
 public:
  HeifSession() : ok_(heif_init(nullptr).code == heif_error_Ok) {}
  ~HeifSession() {
    if (ok_) heif_deinit();
  }
  HeifSession(const HeifSession&) = delete;
  HeifSession& operator=(const HeifSession&) = delete;

 private:
  bool ok_;
};

struct ContextFree {
  void operator()(heif_context* p) const { heif_context_free(p); }
};
struct HandleRelease {
  void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
};
struct ImageRelease {
  void operator()(heif_image* p) const { heif_image_release(p); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Image = std::unique_ptr<heif_image, ImageRelease>;

bool failed(const heif_error& error) {
  return error.code != heif_error_Ok;
}

// The photo read as libheif asks for it. libheif's own file reader takes a narrow name, which
// Windows reads in the ANSI code page; std::ifstream takes the path as the system names it.
class SourceStream {
 public:
  explicit SourceStream(const std::filesystem::path& path)
      : in_(path, std::ios::binary | std::ios::ate) {
    size_ = in_ ? static_cast<std::int64_t>(in_.tellg()) : -1;
    in_.seekg(0);
  }
  bool opened() const { return size_ >= 0 && in_.good(); }
  static const heif_reader* reader() { return &kReader; }

 private:
  static std::int64_t position(void* self) {
    auto& in = static_cast<SourceStream*>(self)->in_;
    return static_cast<std::int64_t>(in.tellg());
  }
  static int read(void* data, std::size_t size, void* self) {
    auto& in = static_cast<SourceStream*>(self)->in_;
    in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    return in.gcount() == static_cast<std::streamsize>(size) ? 0 : -1;
  }
  static int seek(std::int64_t at, void* self) {
    auto& in = static_cast<SourceStream*>(self)->in_;
    in.clear();
    in.seekg(at);
    return in ? 0 : -1;
  }
  static heif_reader_grow_status wait_for_size(std::int64_t wanted, void* self) {
    return wanted > static_cast<SourceStream*>(self)->size_
               ? heif_reader_grow_status_size_beyond_eof
               : heif_reader_grow_status_size_reached;
  }
  static constexpr heif_reader kReader{1, position, read, seek, wait_for_size};

  std::ifstream in_;
  std::int64_t size_;
};

std::expected<Context, Error> read_file(const std::filesystem::path& source, SourceStream& stream) {
  Context context(heif_context_alloc());
  if (!context || !stream.opened()) return failure("lendo " + path_text(source));
  const auto error =
      heif_context_read_from_reader(context.get(), SourceStream::reader(), &stream, nullptr);
  if (failed(error)) return failure("lendo " + path_text(source), error.message);
  // Big photos are stored as grids of tiles that decode in parallel.
  heif_context_set_max_decoding_threads(
      context.get(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return context;
}

std::expected<Handle, Error> primary_image(heif_context& context) {
  heif_image_handle* handle = nullptr;
  const auto error = heif_context_get_primary_image_handle(&context, &handle);
  if (failed(error)) return failure(error.message);
  return Handle(handle);
}

std::expected<Bytes, Error> icc_profile(const heif_image_handle& handle) {
  const std::size_t size = heif_image_handle_get_raw_color_profile_size(&handle);
  if (size == 0) return Bytes{};
  Bytes profile(size);
  const auto error = heif_image_handle_get_raw_color_profile(&handle, profile.data());
  if (failed(error)) return failure(error.message);
  return profile;
}

// The TIFF payload of the first "Exif" block, with its orientation reset to upright, since the
// decoder applies the rotation to the pixels.
std::expected<std::optional<Bytes>, Error> exif_payload(const heif_image_handle& handle) {
  heif_item_id ids[kMaxExifBlocks];
  const int count =
      heif_image_handle_get_list_of_metadata_block_IDs(&handle, "Exif", ids, kMaxExifBlocks);
  if (count < 1) return std::nullopt;
  Bytes block(heif_image_handle_get_metadata_size(&handle, ids[0]));
  const auto error = heif_image_handle_get_metadata(&handle, ids[0], block.data());
  if (failed(error)) return failure(error.message);
  auto payload = tiff_payload(block);
  if (payload) reset_orientation(*payload);
  return payload;
}

// "Exif\0\0" and the payload, or nothing when that does not fit in one APP1 segment.
Bytes app1_data(const std::optional<Bytes>& payload) {
  if (!payload) return {};
  Bytes data{'E', 'x', 'i', 'f', 0, 0};
  if (data.size() + payload->size() > kApp1MaxData) return {};
  data.insert(data.end(), payload->begin(), payload->end());
  return data;
}

struct OptionsFree {
  void operator()(heif_decoding_options* p) const { heif_decoding_options_free(p); }
};

std::expected<Image, Error> decode(const heif_image_handle& handle, heif_chroma chroma,
                                   bool untransformed = false) {
  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options) return failure("decodificando HEIC");
  options->ignore_transformations = untransformed;
  heif_image* image = nullptr;
  const auto error = heif_decode_image(&handle, &image, heif_colorspace_RGB, chroma, options.get());
  if (failed(error)) return failure("decodificando HEIC", error.message);
  return Image(image);
}

// libheif builds a decoded RGB image as three 8-bit planes and then interleaves them into a
// second full-size copy. Taking the planes as they are gives the same samples without that
// copy (600 MB for 200 megapixels); the encoder weaves them a few rows at a time. Deeper
// colour and alpha take libheif's own interleaved path, whose reduction to 8 bits is its own.
bool planes_match_interleaved(const heif_image_handle& handle) {
  return heif_image_handle_get_luma_bits_per_pixel(&handle) == 8 &&
         heif_image_handle_get_chroma_bits_per_pixel(&handle) == 8 &&
         !heif_image_handle_has_alpha_channel(&handle);
}

// The three 8-bit colour planes, when that is what the decoder produced.
std::optional<RgbImage> rgb_planes(heif_image& image) {
  if (heif_image_get_colorspace(&image) != heif_colorspace_RGB ||
      heif_image_get_chroma_format(&image) != heif_chroma_444 ||
      heif_image_has_channel(&image, heif_channel_Alpha)) {
    return std::nullopt;
  }
  RgbImage rgb{0, 0, false, {}, {}};
  const heif_channel channels[] = {heif_channel_R, heif_channel_G, heif_channel_B};
  for (int i = 0; i < 3; ++i) {
    const auto channel = channels[i];
    int stride = 0;
    const auto* data = heif_image_get_plane_readonly(&image, channel, &stride);
    const int width = heif_image_get_width(&image, channel);
    const int height = heif_image_get_height(&image, channel);
    if (!data || heif_image_get_bits_per_pixel(&image, channel) != 8 || width <= 0 || height <= 0 ||
        stride < width ||
        (i > 0 && (std::uint32_t(width) != rgb.width || std::uint32_t(height) != rgb.height))) {
      return std::nullopt;
    }
    rgb.width = static_cast<std::uint32_t>(width);
    rgb.height = static_cast<std::uint32_t>(height);
    rgb.planes[i] = data;
    rgb.strides[i] = static_cast<std::size_t>(stride);
  }
  return rgb;
}

std::optional<RgbImage> interleaved_plane(heif_image& image) {
  int stride = 0;
  const auto* data = heif_image_get_plane_readonly(&image, heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(&image, heif_channel_interleaved);
  const int height = heif_image_get_height(&image, heif_channel_interleaved);
  if (!data || heif_image_get_chroma_format(&image) != heif_chroma_interleaved_RGB || width <= 0 ||
      height <= 0 || stride / 3 < width) {
    return std::nullopt;
  }
  return RgbImage{static_cast<std::uint32_t>(width),
                  static_cast<std::uint32_t>(height),
                  true,
                  {data, nullptr, nullptr},
                  {static_cast<std::size_t>(stride), 0, 0}};
}

// The decoded image and how to read it as upright 8-bit RGB rows.
struct DecodedRgb {
  Image image;
  RgbImage rgb;
};

// A turned photo (a portrait taken with the phone held upright, say) would get a second
// full-size copy from the decoder's rotation; instead the planes are taken as stored and the
// encoder reads them turned. Only when a rotation alone is asked for and the sizes agree.
std::optional<DecodedRgb> decode_unturned(const heif_image_handle& handle, int quarter_turns) {
  auto image = decode(handle, heif_chroma_444, true);
  if (!image) return std::nullopt;
  auto planes = rgb_planes(**image);
  if (!planes) return std::nullopt;
  if (quarter_turns % 2 == 1) std::swap(planes->width, planes->height);
  if (planes->width != std::uint32_t(heif_image_handle_get_width(&handle)) ||
      planes->height != std::uint32_t(heif_image_handle_get_height(&handle))) {
    return std::nullopt;
  }
  planes->quarter_turns = quarter_turns;
  return DecodedRgb{std::move(*image), *planes};
}

// Decodes the primary image upright (rotation and mirroring applied) as 8-bit RGB.
std::expected<DecodedRgb, Error> decode_rgb(const std::filesystem::path& source,
                                            const heif_image_handle& handle) {
  if (planes_match_interleaved(handle)) {
    const auto turns = primary_quarter_turns(source);
    if (turns && *turns != 0) {
      if (auto decoded = decode_unturned(handle, *turns)) return std::move(*decoded);
    }
    auto image = decode(handle, heif_chroma_444);
    if (!image) return std::unexpected(image.error());
    if (auto planes = rgb_planes(**image)) return DecodedRgb{std::move(*image), *planes};
  }
  auto image = decode(handle, heif_chroma_interleaved_RGB);
  if (!image) return std::unexpected(image.error());
  const auto plane = interleaved_plane(**image);
  if (!plane) return failure("imagem decodificada sem plano RGB intercalado");
  return DecodedRgb{std::move(*image), *plane};
}

std::expected<void, Error> check_jpeg_size(const RgbImage& rgb) {
  if (rgb.width > kJpegMaxDimension || rgb.height > kJpegMaxDimension) {
    return failure("imagem grande demais para JPEG: " + std::to_string(rgb.width) + "x" +
                   std::to_string(rgb.height));
  }
  return {};
}

// The JPEG gets the source's last-write time; a source whose time cannot be read is skipped.
std::expected<void, Error> copy_modification_time(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(source, error);
  if (error) return {};
  std::filesystem::last_write_time(destination, time, error);
  if (error) return failure(error.message());
  return {};
}

}  // namespace

std::expected<void, Error> convert(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, std::uint8_t quality) {
  if (!is_utf8(path_text(source))) return failure("caminho de entrada não é UTF-8");

  const HeifSession session;
  SourceStream stream(source);
  auto context = read_file(source, stream);
  if (!context) return std::unexpected(context.error());
  auto handle = primary_image(**context);
  if (!handle) return std::unexpected(handle.error());
  auto icc = icc_profile(**handle);
  if (!icc) return std::unexpected(icc.error());
  auto exif = exif_payload(**handle);
  if (!exif) return std::unexpected(exif.error());
  const Bytes app1 = app1_data(*exif);
  exif->reset();

  auto decoded = decode_rgb(source, **handle);
  if (!decoded) return std::unexpected(decoded.error());
  // The decoded image stands on its own: the file's data is no longer needed while encoding.
  handle->reset();
  context->reset();
  if (auto fits = check_jpeg_size(decoded->rgb); !fits) return fits;

  auto written = write_jpeg(destination, decoded->rgb, JpegOptions{quality, app1, *icc});
  if (!written) return written;
  return copy_modification_time(source, destination);
}

}  // namespace heic_convert
