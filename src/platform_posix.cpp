#include "platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace riganda::platform {

// A file of 2 GiB or more must open on a 32-bit system too: the build asks
// for 64-bit file offsets (CMakeLists.txt), and this holds it to that.
static_assert(sizeof(off_t) >= 8, "off_t must have 64 bits: build with _FILE_OFFSET_BITS=64");

namespace {

// A descriptor's number as /proc writes it: decimal digits, with no sign
// and no leading zero; -1 for anything else, or for more digits than an
// int is sure to hold.
int descriptor_number(std::string_view digits) {
  if (digits.empty() || digits.size() > static_cast<std::size_t>(std::numeric_limits<int>::digits10) ||
      (digits.size() > 1 && digits.front() == '0')) {
    return -1;
  }
  int number = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') {
      return -1;
    }
    number = number * 10 + (digit - '0');
  }
  return number;
}

// The program's own descriptor that `path` names through the system's
// names for them, or -1 where it names none.
int descriptor_named(std::string_view path) {
  constexpr std::array<std::string_view, 3> standard_names{"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (std::size_t fd = 0; fd < standard_names.size(); ++fd) {
    if (path == standard_names[fd]) {
      return static_cast<int>(fd);
    }
  }
  // No substr, nor starts_with, which is made of it: substr may throw,
  // and its throw lives in the C++ library, which the program must not
  // load (an optimised build drops the call, a debug build keeps it).
  constexpr std::array<std::string_view, 2> folders{"/dev/fd/", "/proc/self/fd/"};
  const auto* const folder = std::find_if(folders.begin(), folders.end(), [path](std::string_view name) {
    return path.size() >= name.size() && std::string_view(path.data(), name.size()) == name;
  });
  if (folder == folders.end()) {
    return -1;
  }
  return descriptor_number(std::string_view(path.data() + folder->size(), path.size() - folder->size()));
}

// The caller's own descriptor that `path` names, taken as the input where
// the name cannot be opened anew: Linux refuses a socket (ENXIO), and a
// file whose permissions have changed since the caller opened it
// (EACCES). A copy of the descriptor, above the standard ones, shares the
// caller's file description and changes nothing of it; -1 when the name
// names no descriptor of ours, or one not open for reading.
int shared_descriptor(const char* path) {
  const int named = descriptor_named(path);
  if (named < 0) {
    return -1;
  }
  const int flags = ::fcntl(named, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) {
    return -1;
  }
  return ::fcntl(named, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

} // namespace

std::optional<Input> open_input(const ArgChar* path) {
  // O_NOCTTY: a terminal named as input must not become our controlling
  // terminal. O_CLOEXEC: nothing we start should inherit it (we start
  // nothing, but it costs nothing).
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // The open file description is the program's own, made by the open()
  // above, unless the caller's descriptor is read through a copy.
  const bool own = fd >= 0;
  if (!own) {
    fd = shared_descriptor(path);
    if (fd < 0) {
      return std::nullopt;
    }
  }
  // Started without standard output, the process would get its descriptor
  // for the input, and standard output would then be the input: an invocation
  // with nothing to write would be refused as one writing into what it reads.
  // The input moves above the standard descriptors; standard output stays
  // closed, and only a write there fails.
  if (fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (moved < 0) {
      return std::nullopt;
    }
    fd = moved;
  }
  // open() succeeds on a directory; reading it would fail later, so it is
  // refused here, where the user gets the same message as for a missing
  // file.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // A terminal waits for someone to type. Any other character device may
  // wait too (/dev/kmsg for the next message, a mouse for a move), or never
  // (/dev/zero, /dev/urandom): only the device knows, and it says so to a
  // non-blocking read, which costs nothing more than a blocking one. So on
  // Linux, where the description is ours to make non-blocking, every
  // character device may pause; elsewhere only a terminal does, since there
  // every read that must not wait is asked with a poll before it, a system
  // call a block more for a device that always has bytes.
  const bool terminal = S_ISCHR(info.st_mode) && ::isatty(fd) == 1;
  bool device_may_wait = false;
#ifdef __linux__
  device_may_wait = own && S_ISCHR(info.st_mode);
#endif
  const bool may_pause = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || terminal || device_may_wait;
  Input input{fd, may_pause, false, S_ISSOCK(info.st_mode)};
#ifdef __linux__
  // Non-blocking, so that a read finds out whether the writer has paused
  // with no poll() before it: a fed pipe costs one system call a block, as
  // a file does, where a poll before every read of a pipe costs a system
  // call more a read (docs/performance.md, "A paused input, and a fed
  // one"). Only where the description is this process's own, made by the
  // open() above: the caller's would change under the caller too.
  if (may_pause && own) {
    const int flags = ::fcntl(fd, F_GETFL);
    input.reads_at_once = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
#endif
  return input;
}

void close_input(Input input) { ::close(input.handle); }

namespace {

// One read as the system gives it: retried when interrupted; a
// non-blocking input with nothing yet says so.
ReadResult read_once(Input input, unsigned char* into, std::size_t size) {
  ssize_t got = 0;
  do {
    got = ::read(input.handle, into, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const bool nothing_yet = errno == EAGAIN || errno == EWOULDBLOCK;
    return {0, !nothing_yet, nothing_yet};
  }
  return {static_cast<std::size_t>(got), false, false};
}

// Waits, for as long as it takes, until the input has something to read or
// its end.
void wait_for_something(Input input) {
  pollfd watch{input.handle, POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
}

} // namespace

ReadResult read_some(Input input, unsigned char* into, std::size_t size) {
  ReadResult got = read_once(input, into, size);
  while (got.nothing_yet) {
    wait_for_something(input);
    got = read_once(input, into, size);
  }
  return got;
}

namespace {

// The time on a clock that only goes forward. The system's own call, not
// std::chrono::steady_clock, whose now() lives in the C++ library's shared
// object: the program needs the C library alone. For the same reason no
// division here is wider than the processor's word: on 32-bit ARM and x86 a
// 64-bit one is a call into GCC's support library, which then loads too.
// The nanoseconds, below a billion, are divided as the system's long.
std::chrono::microseconds monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

// poll()'s timeout: the milliseconds in `left`, rounded up, so that a wait
// that is cut short still ends only once its limit has passed. Held to what
// an int takes (over half an hour), and divided as one.
int poll_timeout(std::chrono::microseconds left) {
  constexpr std::chrono::microseconds::rep longest = std::numeric_limits<int>::max() - 999;
  const auto micros = static_cast<int>(std::clamp<std::chrono::microseconds::rep>(left.count(), 0, longest));
  return (micros + 999) / 1000;
}

} // namespace

Wait wait_for_input(Input input, std::chrono::microseconds limit) {
  const std::chrono::microseconds start = monotonic_now();
  const auto waited = [start] { return monotonic_now() - start; };
  pollfd watch{input.handle, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, poll_timeout(limit - waited()));
  } while (ready < 0 && errno == EINTR);
  // The end of a pipe (POLLHUP) and an error count as something to read:
  // the read says which it is. Only a wait that ran out found nothing.
  return {ready != 0, waited()};
}

namespace {

// A socket's read that does not wait, asked of this one call: the flags of
// the file description, which the caller shares, stay as they are.
ReadResult receive_now(Input input, unsigned char* into, std::size_t size) {
  ssize_t got = 0;
  do {
    got = ::recv(input.handle, into, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const bool nothing_yet = errno == EAGAIN || errno == EWOULDBLOCK;
    return {0, !nothing_yet, nothing_yet};
  }
  return {static_cast<std::size_t>(got), false, false};
}

} // namespace

ReadResult read_now(Input input, unsigned char* into, std::size_t size) {
  if (input.is_socket && !input.reads_at_once) {
    return receive_now(input, into, size);
  }
  if (input.may_pause && !input.reads_at_once && !wait_for_input(input, std::chrono::microseconds{0}).arrived) {
    return {0, false, true};
  }
  return input.reads_at_once ? read_once(input, into, size) : read_some(input, into, size);
}

Output standard_output() {
  // A closed pipe must not kill the process, nor a write past the file-size
  // limit (ulimit -f): either write then fails (EPIPE, EFBIG), and the
  // program decides what follows (line_composer.cpp): the failure is counted
  // in the exit status, and a closed pipe ends the invocation.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  return Output{STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1};
}

namespace {

// A block device is the device it stands for: two nodes for it, in /dev
// and elsewhere, are two inodes but one disk. No file has inode 0, so the
// device number with it names no file.
FileIdentity identity_of(const struct stat& info) {
  if (S_ISBLK(info.st_mode)) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_rdev), {0, 0}};
  }
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), {static_cast<std::uint64_t>(info.st_ino), 0}};
}

FileKind kind_of(const struct stat& info) {
  if (S_ISREG(info.st_mode)) {
    return FileKind::regular;
  }
  if (S_ISBLK(info.st_mode)) {
    return FileKind::block;
  }
  return S_ISFIFO(info.st_mode) ? FileKind::pipe : FileKind::other;
}

} // namespace

bool output_is_input(Input input, Output output) {
  struct stat read_from {};
  struct stat written_to {};
  if (::fstat(input.handle, &read_from) != 0 || ::fstat(output.handle, &written_to) != 0) {
    return false;
  }
  const int flags = ::fcntl(output.handle, F_GETFL);
  const bool appending = flags >= 0 && (flags & O_APPEND) != 0;
  return output_feeds_input(
      InputFacts{identity_of(read_from), kind_of(read_from), static_cast<std::uint64_t>(read_from.st_size)},
      identity_of(written_to), appending);
}

namespace {

// A pipe holds 64 KiB unless asked for more, less than one output block:
// every write then waits for the reader, and the two processes take turns
// instead of running side by side. 1 MiB, four blocks, is what Linux grants
// without privilege by default.
inline constexpr int wanted_pipe_size = 1 << 20;

} // namespace

void prepare_for_blocks(Output output) {
#ifdef F_SETPIPE_SZ
  // The pipe outlives the process, in the hands of whoever made it; it is
  // enlarged only when a block is on its way, so that an invocation with
  // nothing to send leaves it as it was, and only when it holds less than
  // we want: a caller who made it larger chose that size, and asking for
  // ours would shrink it. Only a pipe answers the question.
  const int held = ::fcntl(output.handle, F_GETPIPE_SZ);
  if (held >= 0 && held < wanted_pipe_size) {
    // Refused when over the user's limit for pipe memory: the pipe then
    // keeps its size and nothing else changes.
    ::fcntl(output.handle, F_SETPIPE_SZ, wanted_pipe_size);
  }
#else
  static_cast<void>(output);
#endif
}

namespace {

// Standard output may have been left non-blocking by whoever started us;
// waiting for room keeps such a descriptor from losing output.
bool wait_writable(int fd) {
  pollfd watch{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

} // namespace

WriteResult write_all(Output output, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(output.handle, bytes, size);
    if (put > 0) {
      bytes += put;
      size -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(output.handle)) {
        return WriteResult::failed;
      }
    } else if (put < 0 && (errno == EPIPE || (errno == EIO && output.interactive))) {
      // Every reader has closed the pipe: nobody is left to see what is
      // written, and every filter in the pipeline would have ended here
      // (by SIGPIPE, which this program ignores to decide for itself). A
      // terminal that has hung up (its window closed, its ssh session
      // dropped) fails every write with EIO, for good. EIO from a disk is
      // a failed block: the next may succeed.
      return WriteResult::output_gone;
    } else {
      return WriteResult::failed; // a write of 0 bytes would never finish: a failure too
    }
  }
  return WriteResult::written;
}

bool close_output(Output output) {
  // NFS, and other file systems that write back later, may report a failed
  // write only here. Linux releases the descriptor whatever close()
  // answers, EINTR included, so it is never retried: a second close could
  // only fail, or close what another open has since been given. An
  // interrupted close has not said that the bytes arrived, so it counts as
  // a failure; EBADF says there was no standard output to close.
  return ::close(output.handle) == 0 || errno == EBADF;
}

} // namespace riganda::platform
