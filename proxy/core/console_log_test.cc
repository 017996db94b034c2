#include "proxy/core/console_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

// With a period, a line that waits goes out by itself, and so does one written after that flush:
// the flusher sleeps again and wakes for the next line.
TEST(ConsoleLog, AWaitingLineGoesOutAfterThePeriodWithoutAFlush) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  {
    spdlog::logger logger("", gathering_sink(out, std::chrono::milliseconds(20)));
    logger.set_pattern("%v");
    for (const std::string line : {"first", "second"}) {
      logger.info(line);
      std::string got;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (got.empty() && std::chrono::steady_clock::now() < until) {
        got = drain(fds[0]);
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(got, line + "\n");
    }
    logger.info("at the end");
  }
  // The sink's end writes what still waits.
  EXPECT_EQ(drain(fds[0]), "at the end\n");
  std::fclose(out);
  ::close(fds[0]);
}

// Log lines go to standard error, into a pipe as at a terminal: standard output is left to what a
// command prints as its result (a benchmark's JSON report, a token).
TEST(ConsoleLog, TheProgramsLogGoesToStandardErrorNotStandardOutput) {
  struct Case {
    const char* name;
    bool terminal;
  };
  for (const Case& c : {Case{"into a pipe", false}, Case{"at a terminal", true}}) {
    SCOPED_TRACE(c.name);
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
    if (c.terminal) {
      ASSERT_EQ(::openpty(&err[0], &err[1], nullptr, nullptr, nullptr), 0);
      ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    } else {
      ASSERT_EQ(::pipe2(err, O_NONBLOCK), 0);
    }
    const auto previous = spdlog::default_logger();
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    log_to_standard_error();
    spdlog::info("a request line");
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    spdlog::set_default_logger(previous);  // the sink ends, its stream with it
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    EXPECT_EQ(drain(out[0]), "");
    EXPECT_NE(drain(err[0]).find("a request line"), std::string::npos);
    for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace kelp_proxy
