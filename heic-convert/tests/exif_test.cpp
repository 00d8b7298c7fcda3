// The EXIF rules on hand-made blocks, including ones that point outside themselves.
#include "exif.h"

#include <gtest/gtest.h>

#include "heic_fixtures.h"

namespace {

using heic_convert::reset_orientation;
using heic_convert::tiff_payload;
using heic_test::Bytes;
using heic_test::kOrientationValueAt;
using heic_test::tiff;

// Checks tiff_payload and reset_orientation against EXIF bytes built by the heic_test helpers.
// Each table row pairs a block with the TIFF bytes expected back, or with nothing. The cut-short
// loops require that a truncated structure is left exactly as it was until the orientation value
// fits inside it. Blocks whose offsets or counts point past their own end must come back
// unchanged.
TEST(TiffPayload, FindsTheTiffHeaderOrNothing) {
  const Bytes little = tiff(true, 6);
  const Bytes big = tiff(false, 6);
  const Bytes prefix{'E', 'x', 'i', 'f', 0, 0};
  struct Case {
    const char* name;
    Bytes block;
    std::optional<Bytes> payload;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"three bytes", {0, 0, 0}, std::nullopt},
      {"offset only", {0, 0, 0, 0}, std::nullopt},
      {"offset 6 over the prefix", heic_test::exif_block(6, prefix, little), little},
      {"zero offset, prefix", heic_test::exif_block(0, prefix, big), big},
      {"zero offset, no prefix", heic_test::exif_block(0, {}, big), big},
      {"prefix twice",
       heic_test::exif_block(0, prefix,
                             [&] {
                               // The payload itself starts with the prefix again, so the bytes
                               // after the block's prefix begin with a second prefix rather than a
                               // TIFF header, and the row expects nothing.
                               Bytes b = prefix;
                               b.insert(b.end(), little.begin(), little.end());
                               return b;
                             }()),
       std::nullopt},
      {"offset to the last byte", heic_test::exif_block(3, {}, {'I', 'I', 0x2A, 0}), std::nullopt},
      {"offset past the end", heic_test::exif_block(1000, {}, little), std::nullopt},
      {"largest offset", heic_test::exif_block(0xFFFFFFFF, {}, little), std::nullopt},
      {"bare header", heic_test::exif_block(0, {}, {'M', 'M', 0, 0x2A}), Bytes{'M', 'M', 0, 0x2A}},
      {"wrong magic", heic_test::exif_block(0, {}, {'I', 'I', 0, 0x2A}), std::nullopt},
      {"mixed marks", heic_test::exif_block(0, {}, {'I', 'M', 0x2A, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the row's name, so a table failure shows which block it
    // came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tiff_payload(c.block), c.payload);
  }
}

TEST(ResetOrientation, WritesOneInTheOwnByteOrderAndStaysInside) {
  Bytes little = tiff(true, 6);
  reset_orientation(little);
  EXPECT_EQ(little, tiff(true, 1));
  Bytes big = tiff(false, 8);
  reset_orientation(big);
  // kOrientationValueAt is 30, so in the big-endian structure byte 30 must hold 0 and byte 31 must
  // hold 1, high byte first.
  EXPECT_EQ(big[kOrientationValueAt], 0);
  EXPECT_EQ(big[kOrientationValueAt + 1], 1);
  EXPECT_EQ(big, tiff(false, 1));

  // Cut short at every length: never touched outside, and only changed once the value fits.
  const Bytes full = tiff(true, 6);
  // Tries every prefix of the structure, from 0 bytes up to one byte short of the whole.
  for (std::size_t size = 0; size < full.size(); ++size) {
    Bytes cut(full.begin(), full.begin() + size);
    reset_orientation(cut);
    // The value occupies bytes 30 and 31, so only cuts of 32 bytes or more may change; any shorter
    // cut must still equal its source byte for byte.
    const bool reachable = size >= kOrientationValueAt + 2;
    EXPECT_EQ(cut == Bytes(full.begin(), full.begin() + size), !reachable) << size;
  }

  struct Case {
    const char* name;
    Bytes tiff;
  } untouched[] = {
      {"IFD offset past the end", {'I', 'I', 0x2A, 0, 0xF0, 0xFF, 0xFF, 0xFF, 1, 0}},
      {"count larger than the data", {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0xFF, 0xFF, 0x01, 0x13}},
      {"no orientation",
       [] {
         Bytes b = tiff(true, 6);
         b[22] = 0x13;  // the tag becomes 0x0113
         return b;
       }()},
  };
  // Every row must come back byte for byte equal to what went in.
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.name);
    Bytes copy = c.tiff;
    reset_orientation(copy);
    EXPECT_EQ(copy, c.tiff);
  }
}

}  // namespace
