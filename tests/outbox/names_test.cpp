#include "files/names.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessary {
namespace {
namespace fs = std::filesystem;

TEST(SafeName, CleansWhatPhonesSend) {
  struct Case {
    std::string given, safe;
  };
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
  EXPECT_EQ(unique_path(dir.path(), "IMG_0001.jpg"), dir / "IMG_0001.jpg");
  testing::write_file(dir / "IMG_0001.jpg", "");
  EXPECT_EQ(unique_path(dir.path(), "IMG_0001.jpg"), dir / "IMG_0001 (1).jpg");
  testing::write_file(dir / "IMG_0001 (1).jpg", "");
  EXPECT_EQ(unique_path(dir.path(), "IMG_0001.jpg"), dir / "IMG_0001 (2).jpg");
  testing::write_file(dir / "notes", "");
  EXPECT_EQ(unique_path(dir.path(), "notes"), dir / "notes (1)");
  testing::write_file(dir / "a.tar.gz", "");
  EXPECT_EQ(unique_path(dir.path(), "a.tar.gz"), dir / "a.tar (1).gz");
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  EXPECT_EQ(unique_path(dir.path(), "dangling.txt"), dir / "dangling (1).txt");
}

}  // namespace
}  // namespace tessary
