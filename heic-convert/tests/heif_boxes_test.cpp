// Reading the primary image's rotation from the file's boxes.
#include "heif_boxes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "heic_fixtures.h"

namespace fs = std::filesystem;
using heic_convert::primary_quarter_turns;
using heic_convert::quarter_turns_in_meta;

namespace {

// Writes one HEIC per orientation and compares the rotation read back: 90° clockwise reads as 3
// and 270° clockwise as 1. Any orientation that includes a flip gives nothing.
TEST(PrimaryQuarterTurns, FollowsRotationAloneAndNothingElse) {
  if (!heic_test::can_write_heic()) GTEST_SKIP() << heic_test::kNoEncoder;
  // The steady-clock count makes the folder name differ between runs.
  const auto dir =
      fs::temp_directory_path() /
      ("heif-boxes-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  struct Case {
    heif_orientation orientation;
    std::optional<int> turns;
  } cases[] = {
      {heif_orientation_normal, 0},
      {heif_orientation_rotate_90_cw, 3},
      {heif_orientation_rotate_180, 2},
      {heif_orientation_rotate_270_cw, 1},
      {heif_orientation_flip_horizontally, std::nullopt},
      {heif_orientation_rotate_90_cw_then_flip_vertically, std::nullopt},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the orientation's numeric value.
    SCOPED_TRACE(int{c.orientation});
    heic_test::HeicFixture fixture;
    fixture.orientation = c.orientation;
    const auto path = dir / ("o" + std::to_string(int{c.orientation}) + ".heic");
    heic_test::write_heic(path, fixture);
    EXPECT_EQ(primary_quarter_turns(path), c.turns);
  }
  // A path that does not exist yields nothing rather than an exception.
  EXPECT_EQ(primary_quarter_turns(dir / "missing.heic"), std::nullopt);
  fs::remove_all(dir);
}

TEST(QuarterTurnsInMeta, RejectsWhatItCannotFollow) {
  using heic_test::Bytes;
  // Builds a box with an 8-byte header. Only the two low bytes of the big-endian size are filled,
  // so a body must stay under 65528 bytes; an irot body of {1} gives the header 00 00 00 09
  // "irot".
  const auto box = [](const char* type, const Bytes& body) {
    Bytes out{0,
              0,
              0,
              0,
              std::uint8_t(type[0]),
              std::uint8_t(type[1]),
              std::uint8_t(type[2]),
              std::uint8_t(type[3])};
    const auto size = body.size() + 8;
    out[2] = std::uint8_t(size >> 8);
    out[3] = std::uint8_t(size);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Names item 7 as primary, the item that ipma below refers to.
  const Bytes pitm = box("pitm", {0, 0, 0, 0, 0, 7});
  const Bytes ipco = box("ipco", join({box("ispe", Bytes(12, 0)), box("irot", {1})}));
  // Item 7 has properties 1 and 2 (the second marked essential).
  const Bytes ipma = box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 7, 2, 0x01, 0x82});
  const Bytes good = join({pitm, box("iprp", join({ipco, ipma}))});
  // The well-formed layout yields one quarter turn.
  EXPECT_EQ(quarter_turns_in_meta(good), 1);

  const Bytes other_item = box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 1, 0x82});
  const Bytes index_too_big = box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 7, 1, 0x09});
  const Bytes short_ipma = box("ipma", {0, 0, 0, 0, 0, 0, 0, 2, 0, 7, 1, 0x02});
  const Bytes mirror =
      box("ipco", join({box("ispe", Bytes(12, 0)), box("irot", {1}), box("imir", {0})}));
  // Properties assigned to a different item leave the primary item without a rotation, which reads
  // as 0 rather than nothing.
  EXPECT_EQ(quarter_turns_in_meta(join({pitm, box("iprp", join({ipco, other_item}))})), 0);
  EXPECT_EQ(quarter_turns_in_meta(join({pitm, box("iprp", join({ipco, index_too_big}))})),
            std::nullopt);
  EXPECT_EQ(quarter_turns_in_meta(join({pitm, box("iprp", join({ipco, short_ipma}))})),
            std::nullopt);
  // An imir box next to irot makes the result nothing.
  EXPECT_EQ(quarter_turns_in_meta(join({pitm, box("iprp", join({mirror, ipma}))})), std::nullopt);
  // A repeated pitm is rejected rather than one of the two being picked.
  EXPECT_EQ(quarter_turns_in_meta(join({pitm, pitm, box("iprp", join({ipco, ipma}))})),
            std::nullopt);
  // Cut short anywhere: never a rotation read from bytes that are not there.
  for (std::size_t size = 0; size < good.size(); ++size) {
    // Every truncation of the well-formed layout, down to zero bytes, must give nothing.
    EXPECT_EQ(quarter_turns_in_meta(std::span(good).first(size)), std::nullopt) << size;
  }
}

}  // namespace
