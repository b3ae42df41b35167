// The few operating-system calls riganda makes, behind one small interface
// so that the reader, the composer and the entry routine stay free of
// #ifdefs. One implementation per system: platform_posix.cpp and
// platform_win32.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // A pipe, a FIFO, a socket, a terminal, or (on Linux) any other character
  // device: whoever writes at the other end, or the device itself, may go
  // quiet for as long as it likes, and a read then waits for it. A regular
  // file or a block device never keeps a read waiting for another program.
  bool may_pause = false;
  // Its reads return at once when nothing has come, and read_some waits
  // for them: an input that may pause, made non-blocking where the program
  // has the open file to itself. Linux opens a pipe, a FIFO, a terminal or
  // a device anew at every open() of its name, /dev/stdin's included, so
  // the flag touches no one else's descriptor; elsewhere /dev/stdin may
  // share the shell's, and read_now asks with a poll instead.
  bool reads_at_once = false;
  // A socket, read through the very descriptor the program was handed (no
  // system opens a socket anew by name): read_now asks the one call not to
  // wait, and the file description that the caller shares keeps its flags.
  bool is_socket = false;
};

// Opens `path` exactly as given. Where the system refuses to open anew a
// name for one of the program's own descriptors (/dev/stdin, /dev/fd/N,
// /proc/self/fd/N: a socket, say), that descriptor is read itself, if it
// is open for reading. Any failure, a directory included, gives nothing:
// the caller reports every cause alike.
std::optional<Input> open_input(const ArgChar* path);
void close_input(Input input);

struct ReadResult {
  std::size_t count; // 0, neither failed nor nothing_yet: the end of the input
  bool failed;
  bool nothing_yet; // read_now alone: the input had nothing to give yet
};

// One read of at most `size` bytes, which waits for the input. An
// interrupted read is retried and is no failure.
ReadResult read_some(Input input, unsigned char* into, std::size_t size);

// The same read without the wait: an input that may pause and has nothing
// to give yet gives `nothing_yet`. Any other input reads as read_some does.
ReadResult read_now(Input input, unsigned char* into, std::size_t size);

// What a wait for input found: whether the input had something to read (or
// its end) before the time ran out, and how long the wait took.
struct Wait {
  bool arrived;
  std::chrono::microseconds waited;
};

// Waits at most `limit` for an input that may pause to have something to
// read, without reading it. An input that cannot be asked counts as one
// that has something: the read that follows waits as it always did.
Wait wait_for_input(Input input, std::chrono::microseconds limit);

// Where the output goes. `interactive` is true for a terminal (a console on
// Windows): there every piece is written through at once, and a write that
// fails with EIO says that the terminal has hung up. Asked once, at the
// start: a hung-up terminal no longer answers that it is one.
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

// Which file an open handle names: the device and the inode on POSIX (for
// a block device, the device it stands for, whatever node names it); the
// volume's serial number and the 128-bit file id on Windows.
struct FileIdentity {
  std::uint64_t device;
  std::array<std::uint64_t, 2> file;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A block device counts apart from the other devices: like a regular file
// it keeps what is written for a later read.
enum class FileKind { regular, pipe, block, other };

// What output_is_input needs to know of the input.
struct InputFacts {
  FileIdentity identity;
  FileKind kind;
  std::uint64_t size;
};

// The decision of output_is_input, from what the system tells of both
// ends; `appending`: standard output was opened for appending (>>). Only
// the same file can be fed by the output, and an inode number is unique
// only on its own device. A pipe read from the end written to gives back
// riganda's own output, and with nothing written yet the first read waits
// for ever. A block device written while it is read is overwritten where
// the reader has still to go, as a file is; its size is the device's, never
// empty. Otherwise only a regular file keeps what is written for a later
// read: a terminal (riganda /dev/tty > /dev/tty, which is interactive use),
// a socket or another device named twice is no loop. When appending, every
// block lands where the reader has still to go, and the file grows without
// end; otherwise a block lands at the output's offset: before the end it
// overwrites text not yet read, and at or past the end the reader meets it
// there once the output has outrun one block. Only an empty file is safe.
inline bool output_feeds_input(const InputFacts& input, const FileIdentity& output, bool appending) {
  if (input.identity != output) {
    return false;
  }
  if (input.kind == FileKind::pipe || input.kind == FileKind::block) {
    return true;
  }
  return input.kind == FileKind::regular && (appending || input.size > 0);
}

// Readies the output for the blocks of reflowed text; called once, just
// before the first block is written, and never for a terminal. A pipe is
// grown, never shrunk. An invocation that writes no block (a message, an
// input without words) leaves what it was handed as it was.
void prepare_for_blocks(Output output);

enum class WriteResult {
  written, // every byte was taken
  failed,  // the system refused some of them; a later write may succeed
  // The output is a pipe whose reader has gone, or a terminal that has hung
  // up: no write can ever succeed again, and nobody will see what is
  // written.
  output_gone,
};

// Writes all `size` bytes: short writes are completed and interruptions
// retried.
WriteResult write_all(Output output, const unsigned char* bytes, std::size_t size);

// Closes standard output once everything has been written to it. False
// when the system reports a failure, which some file systems keep for the
// close: a write that never reached the disk. Standard output that was
// never open is no failure: nothing was lost.
bool close_output(Output output);

} // namespace riganda::platform
