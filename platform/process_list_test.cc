#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testing/temp_dir.h"

namespace kelp_platform {
namespace {

namespace fs = std::filesystem;
using kelp_testing::TempDir;
using kelp_testing::write_file;

TEST(ProcessList, ThisProcessIsListedWithItsExecutableAndArguments) {
  ProcFsProcessList processes;
  auto list = processes.list();
  ASSERT_TRUE(list) << list.error();
  const auto self = std::find_if(list->begin(), list->end(), [](const ProcessInfo& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, list->end());
  EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(self->uid, ::getuid());
  ASSERT_FALSE(self->arguments.empty());
  EXPECT_FALSE(self->name.empty());
  EXPECT_TRUE(self->environment.empty());  // read only when asked for
  EXPECT_FALSE(processes.environment(*self).empty());
}

TEST(ProcessList, ReadsAProcTree) {
  TempDir root;
  fs::create_directories(root / "42");
  write_file(root / "42" / "comm", "claude-desktop\n");
  write_file(root / "42" / "cmdline", std::string("/opt/claude/claude-desktop\0--proxy-server=127.0.0.1:8789\0", 57));
  write_file(root / "42" / "environ", std::string("A=1\0B=\0", 7));
  write_file(root / "42" / "status", "Name:\tclaude-desktop\nUmask:\t0022\nUid:\t1001\t1002\t1001\t1001\nGid:\t5\t5\t5\t5\n");
  fs::create_symlink("/opt/claude/claude-desktop", root / "42" / "exe");
  fs::create_directories(root / "7");  // a process that went away while it was read: nothing in it
  fs::create_directories(root / "self");
  write_file(root / "uptime", "1 2\n");

  ProcFsProcessList processes(root.path());
  auto list = processes.list();
  ASSERT_TRUE(list) << list.error();
  std::sort(list->begin(), list->end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].pid, 7);
  EXPECT_TRUE((*list)[0].name.empty() && (*list)[0].executable.empty() && (*list)[0].arguments.empty());
  EXPECT_EQ((*list)[0].uid, std::nullopt);
  const ProcessInfo& p = (*list)[1];
  EXPECT_EQ(p.name, "claude-desktop");
  EXPECT_EQ(p.uid, 1001u);  // the real user id
  EXPECT_EQ(p.executable, "/opt/claude/claude-desktop");
  EXPECT_EQ(p.arguments, (std::vector<std::string>{"/opt/claude/claude-desktop", "--proxy-server=127.0.0.1:8789"}));
  EXPECT_TRUE(p.environment.empty());
  EXPECT_EQ(processes.environment(p), (std::vector<std::string>{"A=1", "B="}));
  EXPECT_TRUE(processes.environment((*list)[0]).empty());

  // by name: only the named processes, found by short name or executable
  const std::string_view claude[] = {"claude-desktop"};
  auto named = processes.list_named(claude);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front().arguments, p.arguments);
  const std::string_view by_exe[] = {"claude-desktop", "bash"};
  write_file(root / "42" / "comm", "renamed\n");
  EXPECT_EQ(processes.list_named(by_exe)->size(), 1u);
  const std::string_view other[] = {"chatgpt"};
  EXPECT_TRUE(processes.list_named(other)->empty());

  ProcFsProcessList missing(root / "nope");
  auto failed = missing.list();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
}

TEST(ProcessList, RealUserIdOfAStatusFile) {
  struct Case {
    std::string_view status;
    std::optional<unsigned> uid;
  };
  const Case cases[] = {
      {"Name:\tx\nUid:\t1000\t0\t0\t0\n", 1000u},
      {"Uid:\t0\t1000\t1000\t1000", 0u},  // first line, no line end
      {"Name:\tUid:\t5\nUid: 7 7 7 7\n", 7u},  // only a line that begins with it
      {"Name:\tx\n", std::nullopt},
      {"Uid:\t\n", std::nullopt},
      {"Uid:\t-1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(status_uid(c.status), c.uid) << c.status;
}

}  // namespace
}  // namespace kelp_platform
