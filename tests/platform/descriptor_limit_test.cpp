// The descriptor limit of the process, raised to its hard limit: run in a
// child of its own, whose limits the test may lower for good.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvane {
namespace {

constexpr rlim_t kLowSoftDescriptors = 64;
constexpr rlim_t kLowHardDescriptors = 256;

// The soft limit rises to the hard one and is reported; a limit already at
// its hard value stays. The child's exit code names the step that failed.
TEST(DescriptorLimitTest, SoftLimitRisesToTheHardLimit) {
  const pid_t child = fork();
  if (child == 0) {
    rlimit low{kLowSoftDescriptors, kLowHardDescriptors};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(1);
    if (platform::raise_descriptor_limit() != kLowHardDescriptors) _exit(2);
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != kLowHardDescriptors ||
        now.rlim_max != kLowHardDescriptors) {
      _exit(3);
    }
    if (platform::raise_descriptor_limit() != kLowHardDescriptors) _exit(4);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace norvane
