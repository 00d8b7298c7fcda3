// The platform seam: process-wide settings, and file names and sizes as users meet them.
#include "platform/platform.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "test_support.h"

namespace tessary::platform {
namespace {

#ifndef _WIN32
// Windows sets no such limit.
TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Started as a desktop session starts programs: a low soft limit under a higher hard one.
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(256, before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(raised, after.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GT(after.rlim_cur, low.rlim_cur);
}
#endif

// A name a phone sends is UTF-8; on disk it must read as the same letters, not as the bytes
// taken one by one in some code page.
TEST(FileNames, NonAsciiNamesReachTheDiskAsTheyAre) {
  testing::TempDir dir;
  const std::string name =
      "F\xc3\xa9rias a\xc3\xa7\xc3\xa3o \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8c\x8a.jpg";
  auto path = dir / path_from_utf8(name);
  auto file = OutputFile::open(path, OutputFile::Mode::exclusive);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(file->close());
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    listed.push_back(utf8_of(entry.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_EQ(utf8_of(path.filename()), name);
}

// Text that has no path form (bytes that are not UTF-8) is never a reason to stop.
TEST(FileNames, TextThatIsNotUtf8DoesNotThrow) {
  EXPECT_NO_THROW((void)utf8_of(path_from_utf8("f\xe9\xff.txt")));
}

// A phone's video passes 4 GiB: its length is read whole, not cut to 32 bits.
TEST(InputFile, ReadsTheLengthOfAFileLargerThan4GiB) {
  testing::TempDir dir;
  auto path = dir / path_from_utf8(
                        "v\xc3\xad"
                        "deo.mov");
  constexpr std::uint64_t length = (std::uint64_t{9} << 29) + 7;  // 4.5 GiB and a bit
  testing::write_file(path, "head");
  fs::resize_file(path, length);  // sparse: nothing is written
  auto file = InputFile::open(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->size().value(), length);
  std::array<std::byte, 8> start{};
  ASSERT_EQ(file->read(start).value(), start.size());
  EXPECT_EQ(std::memcmp(start.data(), "head\0\0\0\0", 8), 0);
}

TEST(InputFile, AMissingFileIsAnErrorNamingIt) {
  testing::TempDir dir;
  auto file = InputFile::open(dir / "nada.txt");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text().find("nada.txt"), std::string::npos);
}

}  // namespace
}  // namespace tessary::platform
