/*
 * Tests safe_name, which turns a name sent by a phone into a single file name. Also tests
 * unique_path, which picks a path in a folder that no existing entry holds by adding a counter in
 * parentheses before the extension. The cases cover stripped path parts, characters replaced with
 * underscores, trimming, the fallback name, and names cut to 255 bytes on a character boundary
 * with room for the counter.
 */
#include "files/names.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace tessary {
namespace {
namespace fs = std::filesystem;

TEST(SafeName, CleansWhatPhonesSend) {
  struct Case {
    std::string given, safe;
  };
  // Only the last path component is kept, whichever separator is used, and forbidden characters
  // and controls become "_". A name that ends up empty or made only of dots, or one that is not
  // valid UTF-8, becomes "arquivo".
  for (const Case& c : std::vector<Case>{
           {"IMG_0001.JPG", "IMG_0001.JPG"},
           {"..\\..\\evil.txt", "evil.txt"},
           {"../../etc/passwd", "passwd"},
           {"a<b>.txt", "a_b_.txt"},
           {" . hidden . ", " hidden "},  // spaces trimmed before the dots, not after
           {"...", "arquivo"},
           {"", "arquivo"},
           {"dir/", "arquivo"},
           {"x/..", "arquivo"},
           {"tab\there", "tab_here"},
           {"c1\xc2\x85z", "c1_z"},
           {"\xff.jpg", "arquivo"},
           {"Fotos: férias?.heic", "Fotos_ férias_.heic"},
           {"\xe3\x80\x80名前\xe3\x80\x80", "名前"},
       })
    EXPECT_EQ(safe_name(c.given), c.safe) << c.given;
}

TEST(UniquePath, CountsInParentheses) {
  testing::TempDir dir;
  // A free name comes back unchanged.
  EXPECT_EQ(unique_path(dir.path(), "IMG_0001.jpg"), dir / "IMG_0001.jpg");
  testing::write_file(dir / "IMG_0001.jpg", "");
  EXPECT_EQ(unique_path(dir.path(), "IMG_0001.jpg"), dir / "IMG_0001 (1).jpg");
  testing::write_file(dir / "IMG_0001 (1).jpg", "");
  EXPECT_EQ(unique_path(dir.path(), "IMG_0001.jpg"), dir / "IMG_0001 (2).jpg");
  testing::write_file(dir / "notes", "");
  // A name without an extension gets the counter at its end.
  EXPECT_EQ(unique_path(dir.path(), "notes"), dir / "notes (1)");
  testing::write_file(dir / "a.tar.gz", "");
  // The counter goes before the last extension only.
  EXPECT_EQ(unique_path(dir.path(), "a.tar.gz"), dir / "a.tar (1).gz");
}

TEST(UniquePath, ADanglingLinkHoldsItsName) {
  testing::TempDir dir;
  if (!testing::make_symlink(dir / "nowhere", dir / "dangling.txt"))
    GTEST_SKIP() << "no symbolic links on this system";
  // The link exists even though its target does not, so its name counts as taken.
  EXPECT_EQ(unique_path(dir.path(), "dangling.txt"), dir / "dangling (1).txt");
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(UniquePath, NamesFitTheFileSystemWithRoomForTheCounter) {
  struct Case {
    std::string label, name;
    std::vector<std::string> present;  // already in the folder
    std::string expected;
  };
  const std::string e130 = repeat("é", 130);  // 260 bytes
  // 247 + 4 = 251 bytes.
  const std::string a251 = repeat("a", 247) + ".txt";
  // 252 bytes plus " (1)" would be 256, so one more "a" is dropped. e130 with ".jpg" is 264 bytes;
  // 125 "é" give 250 + 4 = 254, while 126 would give 256. With the counter, 123 "é" give 246 + 4 +
  // 4 = 254. For the emoji, 63 × 4 = 252. For the long extension, 2 + 253 = 255, and with the
  // counter 2 + 249 + 4 = 255.
  for (const Case& c : std::vector<Case>{
           {"fits as it is", a251, {}, a251},
           {"cut at a character, extension kept", e130 + ".jpg", {}, repeat("é", 125) + ".jpg"},
           {"251 bytes and a counter still fit", a251, {a251}, repeat("a", 247) + " (1).txt"},
           {"252 bytes then a counter",
            "b" + a251,
            {"b" + a251},
            "b" + repeat("a", 246) + " (1).txt"},
           {"two-byte characters and a counter",
            e130 + ".jpg",
            {repeat("é", 125) + ".jpg"},
            repeat("é", 123) + " (1).jpg"},
           {"four-byte characters", repeat("😀", 70), {}, repeat("😀", 63)},
           {"a long extension is cut with the name",
            "a." + repeat("x", 300),
            {},
            "a." + repeat("x", 253)},
           {"and gets its counter",
            "a." + repeat("x", 300),
            {"a." + repeat("x", 253)},
            "a." + repeat("x", 249) + " (1)"},
       }) {
    testing::TempDir dir;
    for (const auto& name : c.present)
      testing::write_file(dir / platform::path_from_utf8(name), "");
    fs::path got = unique_path(dir.path(), c.name);
    std::string got_name = platform::utf8_of(got.filename());
    EXPECT_EQ(got_name, c.expected) << c.label;
    // 255 bytes is the length every case must stay within.
    EXPECT_LE(got_name.size(), 255u) << c.label;
    // The name really can be created.
    testing::write_file(got, "x");
    EXPECT_TRUE(fs::exists(got)) << c.label;
  }
}

}  // namespace
}  // namespace tessary
