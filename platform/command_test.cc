#include "platform/command.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

using kelp_platform::run_command;
using kelp_platform::start_detached;

TEST(RunCommand, OutputsStatusEnvironmentAndInput) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"both streams and a status", {"sh", "-c", "printf out; printf err >&2; exit 3"}, {}, 3, "out", "err"},
      // no prompt ever waits for an answer: standard input is empty
      {"stdin is /dev/null", {"sh", "-c", "read x; echo \"[$x]\" $?"}, {}, 0, "[] 1\n", ""},
      {"arguments stay whole, no shell", {"printf", "%s|", "a b", "$HOME", ";x"}, {}, 0, "a b|$HOME|;x|", ""},
      {"added variables override", {"sh", "-c", "printf %s \"$KELP_CMD_A\""}, {"KELP_CMD_A=one", "KELP_CMD_A=two"}, 0,
       "two", ""},
      {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_command(c.argv, c.env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_status, c.status);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotBlock) {
  auto r = run_command({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(RunCommand, MissingProgramIsAnError) {
  auto r = run_command({"kelp-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(run_command({}));
}

TEST(StartDetached, RunsInItsOwnSessionAndIsReaped) {
  kelp_testing::TempDir dir;
  const auto marker = dir / "ids";
  auto pid = start_detached({"sh", "-c", "echo $$ $(ps -o sid= -p $$) > \"$0\"", marker.string()});
  ASSERT_TRUE(pid) << pid.error().message();
  // once it has ended and been reaped, no process of that id is left (not even a zombie)
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(*pid, 0), 0);
  std::ifstream in(marker);
  int self = 0, sid = 0;
  in >> self >> sid;
  EXPECT_EQ(self, *pid);
  EXPECT_EQ(sid, *pid);  // the session leader of a new session
}

// A descriptor this process holds without close-on-exec (as Asio opens its sockets) never reaches
// a started program, by either road; close_on_exec flags such a descriptor.
TEST(StartedPrograms, GetOnlyTheirStandardStreams) {
  kelp_testing::TempDir dir;
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 57);  // F_DUPFD leaves close-on-exec off
  ::close(opened);
  ASSERT_GE(leaked, 57);
  ASSERT_FALSE(::fcntl(leaked, F_GETFD) & FD_CLOEXEC);
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo held || echo closed";

  auto run = run_command({"sh", "-c", probe});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "closed\n");

  const auto marker = dir / "fd";
  auto pid = start_detached({"sh", "-c", "{ " + probe + "; } > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", marker.string()});
  ASSERT_TRUE(pid);
  while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kelp_testing::read_file(marker), "closed\n");

  EXPECT_TRUE(kelp_platform::close_on_exec(leaked));
  EXPECT_TRUE(::fcntl(leaked, F_GETFD) & FD_CLOEXEC);
  ::close(leaked);
  EXPECT_FALSE(kelp_platform::close_on_exec(leaked));
}
