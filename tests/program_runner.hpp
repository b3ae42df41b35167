// Runs the built program as a child process, the way a shell would, and
// collects what it printed on each stream, its exit status and its peak
// memory. The program under test can be swapped through the environment:
//
//   RIGANDA_PROGRAM   the program to run (default: the one just built)
//   RIGANDA_LAUNCHER  a command to run it with, its words separated by
//                     blanks: Wine for riganda.exe, or a user-mode emulator
//                     for another processor ("qemu-aarch64 -L /usr/aarch64-linux-gnu")
//   RIGANDA_IO_SHIM   the fault-injection shim built for that program
//                     (default: the one just built, for this processor)
#pragma once

#include "test_support.hpp"

#include <optional>
#include <string>
#include <vector>

namespace riganda::testing {

struct RunOptions {
  std::vector<std::string> args{};
  std::filesystem::path cwd{};            // empty: the test's own
  std::vector<std::string> environment{}; // extra NAME=VALUE entries
  const Bytes* stdin_bytes = nullptr;     // fed through a pipe; otherwise stdin_fd, or /dev/null
  int stdin_fd = -1;                      // given to the child as it is, where no bytes are fed
  int stdout_fd = -1;                     // given to the child as it is; -1: captured
  bool stdout_closed = false;             // the child starts with no standard output at all
  bool with_io_shim = false;              // load the fault-injection shim; its log comes back in calls
  std::optional<long> file_size_limit{};  // the child's RLIMIT_FSIZE in bytes (ulimit -f); unset: as inherited
};

// One call that the shim saw the program make, from a line of its log:
// "read", "write", "close", "wait" or "nonblock", what was asked (a size,
// or a time to wait) and what came back.
struct Call {
  std::string kind;
  long requested = 0;
  long result = 0;
};

struct InvocationResult {
  Bytes out;
  Bytes err;
  int status = -1;                 // exit status, or -1 when a signal ended the child
  int signal = 0;                  // the signal that ended it, if any
  long peak_kib = 0;               // the child's peak resident memory
  std::vector<Call> calls;         // with the shim: every call it saw, in order
  long out_pipe_size_at_start = 0; // the capacity of the captured output pipe when the child started
  long out_pipe_size = 0;          // and when it ended (Linux only)
};

// Runs the program and waits for it to end. With the shim, the whole of its
// log is read into calls: a line that does not read as a call throws, since
// stopping there would hide every call after it from the checks.
InvocationResult run_program(const RunOptions& options);

// The results of the calls of one kind, in order.
std::vector<long> results_of(const std::vector<Call>& calls, const std::string& kind);

// The words that start the program under test: the launcher's, then the
// program's path; for a command line that a shell runs.
std::vector<std::string> program_command();

// True when the program is a Windows one (riganda.exe, under Wine): tests of
// POSIX-only situations skip then.
bool program_is_windows();

// True when the program runs through a launcher: what the system measures
// of the child (its peak memory) is then the launcher's.
bool program_is_launched();

// True where the fault-injection shim can stand between a program and the
// system (Linux and the BSDs).
bool io_shim_works();

// A pipe whose ends are closed in the child processes started later.
void make_pipe(int ends[2]);

// A path as the program under test spells it.
std::string program_path(const std::filesystem::path& path);

} // namespace riganda::testing
