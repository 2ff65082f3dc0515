// The pieces of the install hand-off: the apply state and its staleness,
// and the assistant's argument list.
#include "update/handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "update/start_marker.h"

namespace norvane {
namespace {

// An empty directory reads back with exists false rather than an error. After a write, the state
// comes back as the text "installing", the detail round-trips unchanged, and updated_at is
// expected to be exactly 19 characters long.
TEST(ApplyStateTest, ReadsWhatWasWrittenAndJudgesStaleness) {
  testing::TempDir dir;
  EXPECT_FALSE(read_apply_state(dir.path()).exists);
  ASSERT_TRUE(write_apply_state(dir.path(), ApplyStep::kInstalling, "安装接口已受理，等待协助器接管", nullptr));
  ApplyState s = read_apply_state(dir.path());
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.state, "installing");
  EXPECT_EQ(s.detail, "安装接口已受理，等待协助器接管");
  EXPECT_EQ(s.updated_at.size(), 19u);

  // The ages are set by hand to probe the boundary against kStaleInstallSeconds. The test expects
  // the cut to fall between 300 and 301 seconds: 300 is still fresh and 301 is stale.
  s.age_seconds = 300;
  EXPECT_FALSE(is_stale_installing(s, kStaleInstallSeconds));
  s.age_seconds = 301;
  EXPECT_TRUE(is_stale_installing(s, kStaleInstallSeconds));
  // Only the installing state can go stale; a verifying state with the same age of 301 seconds is
  // not reported.
  s.state = "verifying";
  EXPECT_FALSE(is_stale_installing(s, kStaleInstallSeconds));

  // A file holding valid JSON that is not an object still counts as existing, with the state read
  // as "unknown".
  testing::write_file(apply_state_path(dir.path()), "[1, 2]");
  s = read_apply_state(dir.path());
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.state, "unknown");
}

// Without relaunch set, relaunch_args are dropped entirely. The list starts with the assistant
// path itself, and the numbers are rendered as decimal text.
TEST(AssistantArgumentsTest, RelaunchPartOnlyWithARelaunchPath) {
  UpdateAssistantRequest r;
  r.setup = "/d/updates/pkg.run";
  r.wait_pid = 42;
  r.result = "/d/updates/install-result.json";
  r.expect_size = 1234;
  r.expect_sha256 = std::string(64, 'a');
  r.relaunch_args = {"--port", "two words"};
  EXPECT_EQ(assistant_arguments("/d/updates/norvane-updater", r),
            (std::vector<std::string>{"/d/updates/norvane-updater", "--apply-update", "/d/updates/pkg.run",
                                      "--wait-pid", "42", "--result", "/d/updates/install-result.json",
                                      "--expect-size", "1234", "--expect-sha256", std::string(64, 'a')}));
  // Once relaunch is set, its path follows "--relaunch", and each relaunch argument gets its own
  // "--relaunch-arg" pair. "two words" stays one element, with no splitting or quoting.
  r.relaunch = "/opt/norvane/norvane-server";
  EXPECT_EQ(assistant_arguments("/d/updates/norvane-updater", r),
            (std::vector<std::string>{"/d/updates/norvane-updater", "--apply-update", "/d/updates/pkg.run",
                                      "--wait-pid", "42", "--result", "/d/updates/install-result.json",
                                      "--expect-size", "1234", "--expect-sha256", std::string(64, 'a'), "--relaunch",
                                      "/opt/norvane/norvane-server", "--relaunch-arg", "--port", "--relaunch-arg",
                                      "two words"}));
}

}  // namespace
}  // namespace norvane
