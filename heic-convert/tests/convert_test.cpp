// Converts HEIC files made on the spot and reads the JPEGs back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "heic_convert/heic_convert.h"
#include "heic_fixtures.h"

namespace fs = std::filesystem;
using heic_test::Bytes;
using heic_test::exif_block;
using heic_test::HeicFixture;
using heic_test::read_jpeg;
using heic_test::tiff;

namespace {

// The six bytes that open an EXIF APP1 segment, expected before each carried TIFF payload.
const Bytes kExifPrefix{'E', 'x', 'i', 'f', 0, 0};

class ConvertTest : public testing::Test {
 protected:
  // Skips the case when no HEIC encoder can build fixtures; dir_ then stays empty, which TearDown
  // checks.
  void SetUp() override {
    if (!heic_test::can_write_heic()) GTEST_SKIP() << heic_test::kNoEncoder;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // Cases run in parallel processes: the name and the clock keep their folders apart.
    dir_ = fs::temp_directory_path() /
           (std::string("heic-convert-") + info->name() + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path heic(const HeicFixture& fixture, const std::string& name = "in.heic") {
    const auto path = dir_ / name;
    heic_test::write_heic(path, fixture);
    return path;
  }

  // Converts and expects success.
  heic_test::Jpeg convert_ok(const fs::path& source, std::uint8_t quality = 90,
                             const std::string& name = "out.jpg") {
    // EXPECT_TRUE lets the test go on to read the output after a reported failure.
    const auto out = dir_ / name;
    const auto result = heic_convert::convert(source, out, quality);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return read_jpeg(out);
  }

  fs::path dir_;
};

// A red pixel, allowing for lossy coding on both sides.
bool is_red(const heic_test::Jpeg& jpeg, int x, int y) {
  // Pixels are packed RGB rows, so pixel (x, y) starts at (y * width + x) * 3; e.g. (2, 1) in a
  // 48-wide image starts at byte 150.
  const auto* p = &jpeg.rgb[(static_cast<std::size_t>(y) * jpeg.width + x) * 3];
  return p[0] > 150 && p[2] < 100;
}

// An EXIF orientation of 6 must be applied to the pixels and rewritten as 1, in the block's own
// byte order.
TEST_F(ConvertTest, RotatedPhotoBecomesUprightWithOrientationOneInBothByteOrders) {
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    HeicFixture fixture;
    fixture.orientation = heif_orientation_rotate_90_cw;
    // Offset 6 skips the prefix inside the EXIF block to reach the TIFF data.
    fixture.exif_block = exif_block(6, kExifPrefix, tiff(little, 6));
    const auto jpeg = convert_ok(heic(fixture));

    // 64x48 landscape turned clockwise: portrait, and the red top-left corner is now top-right.
    EXPECT_EQ(jpeg.width, 48);
    EXPECT_EQ(jpeg.height, 64);
    EXPECT_TRUE(is_red(jpeg, jpeg.width - 4, 4));
    EXPECT_FALSE(is_red(jpeg, 4, 4));

    ASSERT_EQ(jpeg.app1.size(), 1u);
    // The carried block is the prefix, then the same TIFF data with orientation 1.
    Bytes expected = kExifPrefix;
    const Bytes upright = tiff(little, 1);
    expected.insert(expected.end(), upright.begin(), upright.end());
    EXPECT_EQ(jpeg.app1[0], expected);
    // The whole output file must equal the reference encoding that gets this exact APP1 block and
    // no ICC profile.
    EXPECT_EQ(heic_test::read_file(dir_ / "out.jpg"),
              heic_test::reference_jpeg(dir_ / "in.heic", 90, expected, {}));
    const std::size_t value_at = kExifPrefix.size() + heic_test::kOrientationValueAt;
    // Orientation 1 as a 16-bit value is bytes 01 00 in little-endian (II) order and 00 01 in
    // big-endian (MM) order.
    EXPECT_EQ(jpeg.app1[0][value_at], little ? 1 : 0);
    EXPECT_EQ(jpeg.app1[0][value_at + 1], little ? 0 : 1);
  }
}

TEST_F(ConvertTest, ExifBlockShapes) {
  const Bytes payload = tiff(true, 1);
  Bytes with_prefix = kExifPrefix;
  with_prefix.insert(with_prefix.end(), payload.begin(), payload.end());
  // carried says whether the payload should reach the JPEG; the two large sizes sit on either side
  // of the 65,533 data bytes one JPEG segment can hold.
  struct Case {
    const char* name;
    Bytes block;
    bool carried;
  } cases[] = {
      {"offset over the prefix", exif_block(6, kExifPrefix, payload), true},
      {"zero offset, then the prefix", exif_block(0, kExifPrefix, payload), true},
      {"zero offset, no prefix", exif_block(0, {}, payload), true},
      {"not TIFF", exif_block(0, kExifPrefix, Bytes(40, 'x')), false},
      {"offset past the end", exif_block(0xFFFFFFFF, {}, payload), false},
      {"shorter than an offset", Bytes{0, 0}, false},
      {"largest payload that fits", exif_block(0, {}, tiff(true, 1, 65533 - 6 - 30 - 8)), true},
      {"70,000 bytes", exif_block(0, {}, tiff(true, 1, 70000 - 30 - 8)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeicFixture fixture;
    fixture.exif_block = c.block;
    const auto jpeg = convert_ok(heic(fixture));
    // A rejected block leaves no APP1 segment at all, not an empty one.
    if (!c.carried) {
      EXPECT_TRUE(jpeg.app1.empty());
      continue;
    }
    ASSERT_EQ(jpeg.app1.size(), 1u);
    const Bytes& data = jpeg.app1[0];
    ASSERT_GE(data.size(), 6 + payload.size());
    // The prefix is present even when the block had none, and the payload follows it at byte 6.
    EXPECT_TRUE(std::equal(kExifPrefix.begin(), kExifPrefix.end(), data.begin()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data.begin() + 6));
  }
}

TEST_F(ConvertTest, ColourProfileIsCarriedOnlyWhenPresent) {
  // A fixture without a profile yields no ICC data.
  EXPECT_TRUE(convert_ok(heic({})).icc.empty());

  // Bigger than one APP2 segment, so it has to be split.
  HeicFixture fixture;
  // 100,000 bytes exceed what one APP2 segment carries, so the writer must split the profile and
  // the reader rejoin it.
  fixture.icc.resize(100000);
  // Multiplying by 7 and wrapping at 256 makes the bytes depend on their position, so most shifts
  // or reorderings of the pieces would change them.
  for (std::size_t i = 0; i < fixture.icc.size(); ++i)
    fixture.icc[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(convert_ok(heic(fixture), 90, "icc.jpg").icc, fixture.icc);
}

TEST_F(ConvertTest, QualityAndChromaSubsampling) {
  const auto source = heic({});
  struct Case {
    std::uint8_t quality;
    int luma_factor;
  } cases[] = {{0, 2}, {1, 2}, {89, 2}, {90, 1}, {100, 1}, {255, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.quality});
    const auto jpeg = convert_ok(source, c.quality, "q" + std::to_string(c.quality) + ".jpg");
    // Quality 90 and up keeps full colour resolution with a luma sampling factor of 1; below 90
    // the factor is 2 (4:2:0).
    EXPECT_EQ(jpeg.luma_h, c.luma_factor);
    EXPECT_EQ(jpeg.luma_v, c.luma_factor);
  }
  const auto file = [&](int q) {
    return heic_test::read_file(dir_ / ("q" + std::to_string(q) + ".jpg"));
  };
  // 0 is clamped to 1 and 255 to 100, so their files are byte-identical.
  EXPECT_EQ(file(0), file(1));
  EXPECT_EQ(file(255), file(100));
  EXPECT_NE(file(1), file(89));
  for (const auto& c : cases) {
    // Each file also matches the reference encoding at the same configured quality.
    EXPECT_EQ(file(c.quality), heic_test::reference_jpeg(source, c.quality, {}, {}))
        << int{c.quality};
  }
}

// Whatever way the pixels take through the decoder, the JPEG is the one the plain way gives:
// libheif's interleaved RGB, packed and encoded.
TEST_F(ConvertTest, SameJpegAsThePlainWay) {
  const auto fixture = [](int width, int height, heif_orientation orientation, int bit_depth,
                          bool alpha) {
    HeicFixture s;
    s.width = width;
    s.height = height;
    s.orientation = orientation;
    s.bit_depth = bit_depth;
    s.alpha = alpha;
    return s;
  };
  struct Case {
    const char* name;
    HeicFixture fixture;
  } cases[] = {
      {"8-bit", fixture(67, 45, heif_orientation_normal, 8, false)},
      {"quarter turn clockwise", fixture(67, 45, heif_orientation_rotate_90_cw, 8, false)},
      {"quarter turn anticlockwise", fixture(45, 67, heif_orientation_rotate_270_cw, 8, false)},
      {"half turn", fixture(67, 45, heif_orientation_rotate_180, 8, false)},
      {"mirrored", fixture(40, 70, heif_orientation_flip_horizontally, 8, false)},
      {"turned and mirrored",
       fixture(67, 45, heif_orientation_rotate_90_cw_then_flip_horizontally, 8, false)},
      {"10-bit", fixture(50, 34, heif_orientation_normal, 10, false)},
      {"alpha", fixture(48, 48, heif_orientation_normal, 8, true)},
      {"10-bit, alpha, turned", fixture(64, 48, heif_orientation_rotate_270_cw, 10, true)},
  };
  // The cases cover turns in both directions, mirroring, 10-bit samples and alpha, each of which
  // may send the pixels along a different path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = heic(c.fixture, std::string(c.name) + ".heic");
    // 75 and 95 fall on both sides of the subsampling switch at 90.
    for (const int quality : {75, 95}) {
      convert_ok(source, quality);
      EXPECT_EQ(heic_test::read_file(dir_ / "out.jpg"),
                heic_test::reference_jpeg(source, quality, {}, {}));
    }
  }
}

TEST_F(ConvertTest, CopiesTheModificationTime) {
  const auto source = heic({});
  // A time 400 days back, far from when the output is written, so a destination time left
  // unchanged could not pass.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) +
                    std::chrono::nanoseconds(123456789);
  fs::last_write_time(source, when);
  convert_ok(source);
  EXPECT_EQ(fs::last_write_time(dir_ / "out.jpg"), when);
}

TEST_F(ConvertTest, OverwritesAnExistingDestination) {
  // Pre-fills the destination with 1 MiB of 'z'; a smaller file afterwards shows it was truncated
  // rather than written over in place.
  std::ofstream(dir_ / "out.jpg") << std::string(1 << 20, 'z');
  const auto jpeg = convert_ok(heic({}));
  EXPECT_EQ(jpeg.width, 64);
  EXPECT_LT(fs::file_size(dir_ / "out.jpg"), 1u << 20);
}

TEST_F(ConvertTest, ConcurrentCallsAgree) {
  // Rotation, EXIF rewriting and ICC embedding all run in each conversion.
  HeicFixture fixture;
  fixture.orientation = heif_orientation_rotate_90_cw;
  fixture.exif_block = exif_block(6, kExifPrefix, tiff(false, 6));
  fixture.icc = Bytes(3000, 0x42);
  const auto source = heic(fixture);
  // The reference comes from a single conversion before any thread starts.
  convert_ok(source, 90, "reference.jpg");
  const auto reference = heic_test::read_file(dir_ / "reference.jpg");

  std::vector<std::jthread> workers;
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread converts five times into its own file and keeps the last error it saw, so
    // threads share neither a destination nor an error slot.
    workers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const auto out = dir_ / ("t" + std::to_string(i) + ".jpg");
        const auto result = heic_convert::convert(source, out, 90);
        if (!result)
          errors[i] = result.error().text();
        else if (heic_test::read_file(out) != reference)
          errors[i] = "different output";
      }
    });
  }
  // Destroying the jthreads joins them, so the errors are final before they are checked.
  workers.clear();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST_F(ConvertTest, Failures) {
  const auto good = heic({});
  const Bytes bytes = heic_test::read_file(good);
  const auto write = [&](const std::string& name, const Bytes& data) {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return dir_ / name;
  };
  // Every byte after the first 64 inverted: the boxes no longer parse.
  Bytes corrupt = bytes;
  // Leaving the first 64 bytes intact keeps the start of the file while breaking the boxes after
  // it.
  for (std::size_t i = 64; i < corrupt.size(); ++i) corrupt[i] = ~corrupt[i];
  const auto corrupt_path = write("corrupt.heic", corrupt);
  const auto truncated_path =
      write("truncated.heic", Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
  const auto not_heic = write("text.heic", Bytes(100, 'a'));

  // Boxes intact, coded picture zeroed: the file opens but does not decode.
  Bytes blank = bytes;
  const std::string mdat = "mdat";
  const auto at = std::search(blank.begin(), blank.end(), mdat.begin(), mdat.end());
  ASSERT_NE(at, blank.end());
  // Zeroes everything after the mdat type, so the boxes before it still parse.
  std::fill(at + 4, blank.end(), 0);
  const auto blank_path = write("blank.heic", blank);

  struct Case {
    const char* name;
    fs::path source;
    fs::path destination;
    std::string message;
  } cases[] = {
      {"corrupt", corrupt_path, dir_ / "a.jpg", "lendo " + corrupt_path.string()},
      {"truncated", truncated_path, dir_ / "b.jpg", "lendo " + truncated_path.string()},
      {"picture data zeroed", blank_path, dir_ / "g.jpg", "decodificando HEIC"},
      {"not HEIC", not_heic, dir_ / "c.jpg", "lendo " + not_heic.string()},
      {"missing", dir_ / "none.heic", dir_ / "d.jpg", "lendo " + (dir_ / "none.heic").string()},
#ifndef _WIN32  // a Windows path is UTF-16 text: no bytes to be anything but UTF-8
      {"not UTF-8", dir_ / "\xff\xfe.heic", dir_ / "e.jpg", "caminho de entrada não é UTF-8"},
      {"overlong UTF-8", dir_ / "\xc0\xaf.heic", dir_ / "e.jpg", "caminho de entrada não é UTF-8"},
#endif
      {"destination folder missing", good, dir_ / "no" / "f.jpg",
       "criando " + (dir_ / "no" / "f.jpg").string()},
  };
  // Each failure must return an error whose message is exactly the expected text, which names the
  // path for read and create failures.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = heic_convert::convert(c.source, c.destination, 90);
    // ASSERT ends the case here, because calling error() on a success would be invalid.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
  }
  // The missing destination folder again, this time to check the cause: the system's text for the
  // failed create.
  const auto no_folder = heic_convert::convert(good, dir_ / "no" / "f.jpg", 90);
  EXPECT_EQ(no_folder.error().cause, "No such file or directory");
}

}  // namespace
