#pragma once
// The program's log lines on standard error, so that standard output holds only what a command
// prints as its result (the start banner, a token, a benchmark's report). At a terminal each line
// is written as it comes; into a pipe or a file the lines are gathered and written together, so a
// gateway that logs a line per request pays neither a write nor a wake-up of the pipe's reader for
// each one. Warnings and errors go out at once, with what was gathered before them.
#include <chrono>
#include <cstdio>
#include <memory>

namespace spdlog::sinks {
class sink;
}

namespace kelp_proxy {

// Lines to `out` through its stdio buffer, flushed when full, on a warning or worse, when the
// logger is flushed, and `flush_after` after the first line that waits (never on its own when
// zero). Nothing runs while no line waits.
std::shared_ptr<spdlog::sinks::sink> gathering_sink(std::FILE* out,
                                                    std::chrono::milliseconds flush_after = std::chrono::milliseconds(0));

// The default logger writes to standard error: through gathering_sink when that is no terminal,
// a line going out within a second; at a terminal in colour, line by line. Its level stays.
void log_to_standard_error();

}  // namespace kelp_proxy
