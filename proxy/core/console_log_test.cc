#include "proxy/core/console_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <string>

namespace kelp_proxy {
namespace {

// What the pipe holds now, without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Into a pipe, lines wait in the buffer until a warning, which takes them out with it, whole
// and in order, in the default format; a flush takes out what came after.
TEST(ConsoleLog, LinesIntoAPipeGoOutTogetherAndAWarningAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  spdlog::logger logger("", gathering_sink(out));
  logger.set_pattern("[%l] %v");
  logger.info("request one");
  logger.info("request two");
  EXPECT_EQ(drain(fds[0]), "");
  logger.warn("upstream failed");
  EXPECT_EQ(drain(fds[0]), "[info] request one\n[info] request two\n[warning] upstream failed\n");
  logger.info("request three");
  logger.flush();
  EXPECT_EQ(drain(fds[0]), "[info] request three\n");
  std::fclose(out);
  ::close(fds[0]);
}

}  // namespace
}  // namespace kelp_proxy
