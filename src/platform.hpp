// The few operating-system calls riganda makes, behind one small interface
// so that the reader, the composer and the entry routine stay free of
// #ifdefs. One implementation per system: platform_posix.cpp and
// platform_win32.cpp.
#pragma once

#include <cstddef>
#include <optional>

namespace riganda::platform {

#ifdef _WIN32
using Handle = void*;    // a Win32 HANDLE
using ArgChar = wchar_t; // Windows hands the arguments over as UTF-16
#else
using Handle = int;   // a file descriptor
using ArgChar = char; // POSIX hands the arguments over as bytes
#endif

// A file opened for reading: read-only, raw bytes, no lock, never a
// directory, never made the controlling terminal.
struct Input {
  Handle handle;
};

// Opens `path` exactly as given. Any failure, a directory included, gives
// nothing: the caller reports every cause alike.
std::optional<Input> open_input(const ArgChar* path);
void close_input(Input input);

struct ReadResult {
  std::size_t count; // 0 with failed == false: the end of the input
  bool failed;
};

// One read of at most `size` bytes. An interrupted read is retried and is
// no failure.
ReadResult read_some(Input input, unsigned char* into, std::size_t size);

// Where the output goes. `interactive` is true for a terminal (a console on
// Windows): there every piece is written through at once.
struct Output {
  Handle handle;
  bool interactive;
};

// Standard output, set up for raw bytes; a reader that closes its end of a
// pipe, or a write past the user's file-size limit, makes writes fail
// instead of ending the process.
Output standard_output();

// True when standard output is the input itself and writing there would
// feed or overwrite what is still to be read: the same regular file, under
// whatever name, open for appending or not empty; or the very pipe the
// output goes into (as /dev/stdout names it). An empty file that is not
// appended to is no danger: nothing is read from it, so nothing is written.
bool output_is_input(Input input, Output output);

// Readies the output for the blocks of reflowed text; called once, just
// before the first block is written, and never for a terminal. A pipe is
// grown, never shrunk. A run that writes no block (a message, an input
// without words) leaves what it was handed as it was.
void prepare_for_blocks(Output output);

// Writes all `size` bytes: short writes are completed and interruptions
// retried. False when the system refused some of them.
bool write_all(Output output, const unsigned char* bytes, std::size_t size);

// Closes standard output once everything has been written to it. False
// when the system reports a failure, which some file systems keep for the
// close: a write that never reached the disk. Standard output that was
// never open is no failure: nothing was lost.
bool close_output(Output output);

} // namespace riganda::platform
