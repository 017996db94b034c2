#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include "testing/processes.h"
#include "testing/temp_dir.h"

using kelp_platform::FolderLock;
using kelp_testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Whether another process can take the folder's lock right now (asked in a forked child).
bool free_for_another_process(const fs::path& folder) {
  const pid_t pid = kelp_testing::fork_child([&] { ::_exit(FolderLock::try_hold(folder, "kelp.lock") ? 0 : 3); });
  const int status = kelp_testing::wait_child(pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 0;
}

TEST(FolderLock, OneProcessAtATimeSharedWithinTheProcess) {
  TempDir dir;
  const fs::path folder = dir / "data";
  auto first = FolderLock::try_hold(folder, "kelp.lock");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::is_directory(folder));

  // The same folder spelt another way, in the same process: the same lock.
  auto second = FolderLock::try_hold(dir / "." / "data" / "", "kelp.lock");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->get(), first->get());

  EXPECT_FALSE(free_for_another_process(folder));
  first->reset();
  EXPECT_FALSE(free_for_another_process(folder)) << "still held through the second holder";
  second->reset();
  EXPECT_TRUE(free_for_another_process(folder));

  // The child's refusal names the cause the caller turns into its message.
  auto again = FolderLock::try_hold(folder, "kelp.lock");
  ASSERT_TRUE(again);
  const pid_t pid = kelp_testing::fork_child([&] {
    auto r = FolderLock::try_hold(folder, "kelp.lock");
    ::_exit(!r && r.error() == std::errc::resource_unavailable_try_again ? 0 : 4);
  });
  const int status = kelp_testing::wait_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FolderLock, WaitForSerialisesHolders) {
  TempDir dir;
  // The child is made before the lock is taken: one made by fork afterwards would share the
  // parent's open lock file, and with it the lock.
  int go[2], got[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(got), 0);
  const pid_t pid = kelp_testing::fork_child([&] {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    auto l = FolderLock::wait_for(dir.path(), "set-up.lock");
    c = l ? 'y' : 'n';
    (void)!::write(got[1], &c, 1);
  });
  ::close(go[0]);
  ::close(got[1]);
  auto held = FolderLock::wait_for(dir.path(), "set-up.lock");
  ASSERT_TRUE(held);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  pollfd p{got[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the child got a held lock";
  held->reset();
  char c = 0;
  EXPECT_EQ(::read(got[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(got[0]);
  ::close(go[1]);
  kelp_testing::wait_child(pid);
}

}  // namespace
