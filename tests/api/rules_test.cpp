/*
 * Checks the pure rules behind the transfer routes. It covers how the approval window trims
 * announced kinds and thumbnails, how an upload is recognised as HEIC and renamed, which content
 * type and attachment header a download name gets, and how a poll's have list is split. Each test
 * feeds fixed input to one function and compares the result.
 */
#include <gtest/gtest.h>

#include "api/transfer_rules.h"

namespace tessary::api {
namespace {

TEST(ApprovalWindow, KindsAreCutToEightShortAsciiExtensions) {
  // Only the first eight entries are looked at, then unusable ones drop. Here "…" is among those
  // eight, which leaves seven ending with k4. "jp-eg!" keeps only its letters, and "heicxyz" is
  // cut to five characters with its count kept.
  std::vector<KindCount> kinds{{"jp-eg!", 1}, {"heicxyz", 2}, {"…", 3}};
  for (int i = 0; i < 7; ++i) kinds.push_back({"k" + std::to_string(i), 1});
  auto shown = approval_kinds(kinds);
  ASSERT_EQ(shown.size(), 7u);  // 8 kept, "…" dropped
  EXPECT_EQ(shown[0].ext, "jpeg");
  EXPECT_EQ(shown[1].ext, "heicx");
  EXPECT_EQ(shown[1].count, 2u);
  EXPECT_EQ(shown[6].ext, "k4");
}

TEST(ApprovalWindow, OnlyThreeWellFormedJpegThumbnails) {
  std::string good = "data:image/jpeg;base64,/9j/4AAQSkZJRg==";
  // Refused: the png entry, the payload with a space, the empty payload and the 65536-byte one.
  // good, good+AA (its video flag kept) and good+BB fill the three places, so good+CC is never
  // reached.
  std::vector<Thumb> thumbs{{"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==", false},
                            {"data:image/jpeg;base64,/9j/4AAQ SkZJRg==", false},
                            {"data:image/jpeg;base64,", false},
                            {good, false},
                            {good + "AA", true},
                            {"data:image/jpeg;base64," + std::string(65536, 'A'), false},
                            {good + "BB", false},
                            {good + "CC", false}};
  auto shown = approval_thumbs(thumbs);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].src, good);
  EXPECT_TRUE(shown[1].video);
  EXPECT_EQ(shown[2].src, good + "BB");
}

std::vector<std::byte> bytes(std::string_view text) {
  auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

TEST(HeicUploads, DecidedByTheFtypBrandOrTheName) {
  struct Case {
    std::string head, name;
    bool heic;
  };
  // With at least twelve bytes, the ftyp brand at bytes 8 to 12 decides: heic and mif1 yes, avif
  // no even under a .jpg name. Otherwise only the name's last extension counts, in either letter
  // case.
  for (const auto& c : std::vector<Case>{
           {std::string("\0\0\0\x18"
                        "ftypheic\0\0\0\0",
                        16),
            "photo.bin", true},
           {std::string("\0\0\0\x18"
                        "ftypmif1",
                        12),
            "a", true},
           {std::string("\0\0\0\x18"
                        "ftypavif",
                        12),
            "a.jpg", false},
           {std::string("\0\0\0\x18"
                        "ftyphei",
                        11),
            "a", false},  // fewer than 12 bytes
           {"\xff\xd8\xff\xe0", "x.heic", true},
           {"", "IMG_1.HEIF", true},
           {"", "IMG_1.heic.jpg", false},
       })
    EXPECT_EQ(is_heic_upload(bytes(c.head), c.name), c.heic) << c.name;
}

TEST(HeicUploads, ConvertedNamesEndInJpg) {
  EXPECT_EQ(jpeg_name("IMG_0001.HEIC"), "IMG_0001.jpg");
  EXPECT_EQ(jpeg_name("a.b.heif"), "a.b.jpg");
  EXPECT_EQ(jpeg_name("photo"), "photo.jpg");
}

TEST(Downloads, TypeAndDispositionFollowTheName) {
  EXPECT_EQ(mime_type_for("a.JPG"), "image/jpeg");
  EXPECT_EQ(mime_type_for("a.heic"), "image/heic");
  EXPECT_EQ(mime_type_for("clip.mov"), "video/quicktime");
  EXPECT_EQ(mime_type_for("x.pdf"), "application/pdf");
  EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("a.weird"), "application/octet-stream");
  EXPECT_EQ(attachment_disposition("Orçamento 2027.pdf"),
            "attachment; filename*=UTF-8''Or%C3%A7amento%202027.pdf");
  EXPECT_EQ(attachment_disposition("a-b_c~d.e'f\""),
            "attachment; filename*=UTF-8''a-b_c~d.e%27f%22");
}

TEST(InboxPoll, HaveListsAreSortedAndATrailingCommaAddsNothing) {
  EXPECT_EQ(sorted_ids(""), std::vector<std::string>{});
  EXPECT_EQ(sorted_ids("b,a,"), (std::vector<std::string>{"a", "b"}));
  // Only a trailing empty piece is dropped; an empty piece between commas is kept and sorts first.
  EXPECT_EQ(sorted_ids("c,,a"), (std::vector<std::string>{"", "a", "c"}));
}

}  // namespace
}  // namespace tessary::api
