// The situations that the end-to-end tests set up around an invocation of
// the program: the table's rows and what each holds.
#pragma once

#include "riganda.hpp"
#include "test_support.hpp"

#include <optional>
#include <string>
#include <vector>

namespace riganda::testing {

// The situations that a caller can set up around an invocation, in one
// table: each with its exit status, the bytes that reach the output, a
// silent error stream and the input file as it was; where the shim and the
// system can show them, the reads the program made, the writes, and the pipe
// it was handed.

// Where standard output goes.
enum class Sink {
  pipe,           // a pipe read while the program writes
  unread_pipe,    // a pipe that nobody reads until the program has ended
  reader_gone,    // a pipe whose reader has gone before the program starts
  new_file,       // a file of its own
  terminal,       // a pseudo-terminal
  input_appended, // the input file itself, open for appending (>>)
  link_appended,  // a hard link to the input file, open for appending
  input_at_start, // the input file itself, open read-write at its start (<>)
  input_at_end,   // the input file itself, open read-write at its end
  input_emptied,  // the input file itself, emptied as it is opened (>)
  closed,         // none: the program starts with standard output closed (>&-)
  null_appended,  // /dev/null, open for appending (>> /dev/null)
};

// What the reads of the input show.
enum class Reads {
  unchecked,
  none,                 // the program stopped before its first read
  to_the_end_once,      // front to back, and one read found the end
  none_after_a_failure, // the program stopped at a failed read
  none_after_the_write, // the program stopped at its one write, which found the output gone
};

// What the program did to the size of the pipe it was handed.
enum class Pipe {
  unchecked,
  as_given, // the caller's pipe keeps its size
  grown,    // a smaller pipe was made to hold 1 MiB
};

struct Situation {
  const char* name;
  Bytes input; // the input file as the program finds it
  Sink sink;
  // The name of the input file, in the folder that the program starts in.
  std::string input_name = "input";
  // How the program is started, in that folder.
  std::vector<std::string> args{"input"};
  std::optional<long> file_size_limit{};     // ulimit -f, in bytes; unset: as inherited
  std::string failing_reads{};               // actions for the shim's reads
  std::string failing_close{};               // the shim's action for the close of standard output
  bool posix_only = false;                   // not for a program under Wine
  int status = status_ok;                    // the exit status
  Bytes output{};                            // the bytes that reach the sink
  Reads reads = Reads::unchecked;            // checked for a POSIX program
  std::optional<std::vector<long>> writes{}; // the result of each write; unset: unchecked
  // The size the shim makes the output pipe report, as a caller's larger
  // pipe would; unset: what the system reports.
  std::optional<long> pipe_reported{};
  Pipe pipe = Pipe::unchecked; // what became of the output pipe's size
};

std::vector<Situation> situations();

} // namespace riganda::testing
