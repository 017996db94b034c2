#pragma once
// Running external programs without a shell: an argument list, standard input from /dev/null (so
// that a tool that would ask a question fails at once in place of waiting for an answer), its
// output captured, its exit status reported. Also starting a program that outlives the call.
// A started program gets standard input, output and error and no other descriptor of this
// process: a listening socket it inherited would outlive Kelp and hold Kelp's port.
#include <string>
#include <system_error>
#include <vector>

#include "platform/expected.h"

namespace kelp_platform {

struct CommandResult {
  int exit_status = 0;  // the program's exit status; 128 + the signal number when a signal ended it
  std::string out;      // its standard output, as written
  std::string err;      // its standard error, as written
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the rest as its arguments and waits
// for it. `extra_env` ("NAME=value") is added to, and overrides, this process's environment.
// Fails only when the program cannot be started (no_such_file_or_directory for a missing one).
[[nodiscard]] kelp::expected<CommandResult, std::error_code> run_command(const std::vector<std::string>& argv,
                                                                         const std::vector<std::string>& extra_env = {});

// Starts argv[0] in a session of its own (it keeps running when this process ends or its terminal
// closes), standard input and output on /dev/null, with `extra_env` added as above; a thread of
// this process reaps it when it ends, so no zombie stays behind. Answers its process id.
[[nodiscard]] kelp::expected<int, std::error_code> start_detached(const std::vector<std::string>& argv,
                                                                  const std::vector<std::string>& extra_env = {});

// Marks `fd` close-on-exec, for a descriptor a library opened without the flag (Asio's sockets),
// so that no program this process starts (through any road) inherits it. False when `fd` is not
// open.
bool close_on_exec(int fd);

}  // namespace kelp_platform
