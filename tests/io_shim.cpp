// A test-only LD_PRELOAD library that stands between the program and the
// system's read(), write(), close() and fcntl(), so that the tests can watch
// and disturb the I/O of the very program users run.
//
//   RIGANDA_SHIM_READS      actions for successive read() calls, comma-separated
//   RIGANDA_SHIM_WRITES     actions for successive write() calls on standard output
//   RIGANDA_SHIM_CLOSE      the action for close() of standard output: the
//                           descriptor is released all the same, as Linux
//                           does, and then the call fails with that error
//   RIGANDA_SHIM_PIPE_SIZE  what F_GETPIPE_SZ reports for standard output, as
//                           if the caller had made its pipe that large
//   RIGANDA_SHIM_LOG        file that gets a line "KIND REQUESTED RESULT" for
//                           every such call: "read" and "write" with the
//                           bytes asked for, "close 1", "getpipe 0" and
//                           "setpipe" with the size asked for, "wait"
//                           with the milliseconds that a poll() for input
//                           may wait (-1: as long as it takes), and
//                           "nonblock 0" for an input made non-blocking
//                           (F_SETFL with O_NONBLOCK)
//
// An action is "-" (pass the call through), "eio", "eintr", "enospc",
// "epipe" (fail with that error without calling the system), or a number N
// (pass through at most N bytes: a short read or write). Calls past the
// list pass through.
//
// The shim defines fcntl and fcntl64 both, each under its own name: with
// 64-bit file offsets asked for, the C library's header would give the name
// fcntl to fcntl64, and the two definitions would clash.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using CloseCall = int (*)(int);
using FcntlCall = int (*)(int, int, ...);
using PollCall = int (*)(pollfd*, nfds_t, int);

struct Action {
  int error = 0;                        // fail with this errno, or
  size_t cap = static_cast<size_t>(-1); // pass at most this many bytes
};

std::vector<Action> parse(const char* text) {
  std::vector<Action> actions;
  if (text == nullptr) {
    return actions;
  }
  std::string list(text);
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    Action action;
    if (word == "eio") {
      action.error = EIO;
    } else if (word == "eintr") {
      action.error = EINTR;
    } else if (word == "enospc") {
      action.error = ENOSPC;
    } else if (word == "epipe") {
      action.error = EPIPE;
    } else if (!word.empty() && word != "-") {
      action.cap = std::strtoul(word.c_str(), nullptr, 10);
    }
    actions.push_back(action);
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return actions;
}

long number(const char* text) { return text == nullptr ? -1 : std::strtol(text, nullptr, 10); }

// fcntl64 is the name a program built with 64-bit file offsets calls on a
// 32-bit system; where the C library has no such name, fcntl serves.
FcntlCall find_fcntl(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  return reinterpret_cast<FcntlCall>(found != nullptr ? found : dlsym(RTLD_NEXT, "fcntl"));
}

struct Shim {
  ReadCall real_read = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
  WriteCall real_write = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
  CloseCall real_close = reinterpret_cast<CloseCall>(dlsym(RTLD_NEXT, "close"));
  FcntlCall real_fcntl = find_fcntl("fcntl");
  FcntlCall real_fcntl64 = find_fcntl("fcntl64");
  PollCall real_poll = reinterpret_cast<PollCall>(dlsym(RTLD_NEXT, "poll"));
  std::vector<Action> reads = parse(std::getenv("RIGANDA_SHIM_READS"));
  std::vector<Action> writes = parse(std::getenv("RIGANDA_SHIM_WRITES"));
  std::vector<Action> closes = parse(std::getenv("RIGANDA_SHIM_CLOSE"));
  long pipe_size = number(std::getenv("RIGANDA_SHIM_PIPE_SIZE"));
  size_t reads_seen = 0;
  size_t writes_seen = 0;
  size_t closes_seen = 0;
  int log = -1;

  Shim() {
    if (const char* path = std::getenv("RIGANDA_SHIM_LOG")) {
      log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    // A program started without standard output would find the log in its
    // place: the log moves above the three standard descriptors.
    if (log >= 0 && log <= STDERR_FILENO) {
      const int moved = real_fcntl(log, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      real_close(log);
      log = moved;
    }
  }

  // The size or time asked for is signed: a poll() that may wait as long as
  // it takes asks for -1, which a size would print as 2^64 - 1, past what
  // the tests' reader of the log takes in a long.
  void note(const char* what, long long requested, ssize_t result) const {
    if (log < 0) {
      return;
    }
    char line[96];
    const int size = std::snprintf(line, sizeof line, "%s %lld %zd\n", what, requested, result);
    real_write(log, line, static_cast<size_t>(size));
  }
};

Shim& shim() {
  static Shim instance;
  return instance;
}

template <typename Call, typename Buffer>
ssize_t act(const std::vector<Action>& actions, size_t& seen, Call real, int fd, Buffer buffer, size_t size) {
  const Action action = seen < actions.size() ? actions[seen] : Action{};
  ++seen;
  if (action.error != 0) {
    errno = action.error;
    return -1;
  }
  return real(fd, buffer, size < action.cap ? size : action.cap);
}

// The argument is taken as the C library's own fcntl() takes it, as a
// pointer-sized word: that carries an int or a pointer alike, and one read
// where none was passed is never looked at.
int fcntl_with(FcntlCall real, int fd, int command, void* argument) {
  Shim& s = shim();
  if (fd != STDOUT_FILENO) {
    const int result = real(fd, command, argument);
    const int flags = static_cast<int>(reinterpret_cast<intptr_t>(argument)); // an int, in a pointer's word
    if (command == F_SETFL && (flags & O_NONBLOCK) != 0) {
      s.note("nonblock", 0, result);
    }
    return result;
  }
#ifdef F_GETPIPE_SZ
  if (command == F_GETPIPE_SZ) {
    const int result = s.pipe_size >= 0 ? static_cast<int>(s.pipe_size) : real(fd, command);
    s.note("getpipe", 0, result);
    return result;
  }
  if (command == F_SETPIPE_SZ) {
    const int result = real(fd, command, argument);
    const int size = static_cast<int>(reinterpret_cast<intptr_t>(argument)); // an int, in a pointer's word
    s.note("setpipe", size, result);
    return result;
  }
#endif
  return real(fd, command, argument);
}

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  Shim& s = shim();
  const ssize_t result = act(s.reads, s.reads_seen, s.real_read, fd, buffer, size);
  s.note("read", static_cast<long long>(size), result);
  return result;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  Shim& s = shim();
  if (fd != STDOUT_FILENO) {
    return s.real_write(fd, buffer, size);
  }
  const ssize_t result = act(s.writes, s.writes_seen, s.real_write, fd, buffer, size);
  s.note("write", static_cast<long long>(size), result);
  return result;
}

extern "C" int close(int fd) {
  Shim& s = shim();
  if (fd != STDOUT_FILENO) {
    return s.real_close(fd);
  }
  const Action action = s.closes_seen < s.closes.size() ? s.closes[s.closes_seen] : Action{};
  ++s.closes_seen;
  int result = s.real_close(fd);
  if (result == 0 && action.error != 0) {
    errno = action.error;
    result = -1;
  }
  s.note("close", 1, result);
  return result;
}

extern "C" int fcntl(int fd, int command, ...) {
  va_list rest;
  va_start(rest, command);
  void* const argument = va_arg(rest, void*);
  va_end(rest);
  return fcntl_with(shim().real_fcntl, fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list rest;
  va_start(rest, command);
  void* const argument = va_arg(rest, void*);
  va_end(rest);
  return fcntl_with(shim().real_fcntl64, fd, command, argument);
}

// Only waits for input are noted: those for room in standard output are
// the writes' business.
extern "C" int poll(pollfd* watched, nfds_t count, int timeout) {
  Shim& s = shim();
  const int result = s.real_poll(watched, count, timeout);
  if (count == 1 && (watched[0].events & POLLIN) != 0) {
    s.note("wait", timeout, result);
  }
  return result;
}
