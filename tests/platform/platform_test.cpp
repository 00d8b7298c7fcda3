// The platform seam's process-wide settings.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace tessary::platform {
namespace {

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

}  // namespace
}  // namespace tessary::platform
