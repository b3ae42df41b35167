// What the end-to-end tests share: the program's messages, the expectations
// on an invocation and on the calls the shim saw, the fixtures of tests
// that POSIX or the shim must allow, prose of a known layout, and a
// terminal to run the program on.
#pragma once

#include "program_runner.hpp"
#include "riganda.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#if __has_include(<pty.h>)
#include <pty.h> // openpty, on Linux
#endif
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace riganda::testing {

// Every suite names paths, folders and files.
namespace fs = std::filesystem;

inline const Bytes usage_line = "Riganda <file> [ > output ]\r\n";
inline const Bytes open_failure_line = "File non trovato\r\n";

// The program run on one file, its output captured.
InvocationResult run_on(const std::filesystem::path& input);

// The whole output, as expected, nothing on the error stream, and success.
void expect_reflowed(const InvocationResult& result, const Bytes& expected);

// Where two strings of bytes first differ: outputs here are up to a megabyte.
::testing::AssertionResult same_bytes(const Bytes& got, const Bytes& expected);

// Everything a descriptor gives until its end.
Bytes read_to_the_end(int fd);

// Sentences of ten words, each on a line of its own and followed by a blank
// line once reflowed: a long input whose layout is known.
Bytes prose_text(int sentences = 15000);
Bytes prose_expected(int sentences = 15000);

// The input is read front to back once: the one read that finds the end
// is the last read.
void expect_read_to_the_end_once(const std::vector<Call>& calls);

// The calls of a kind made after the first write that failed.
long calls_after_the_failed_write(const std::vector<Call>& calls, const std::string& kind);

// A word as the shell reads it back: in single quotes, with each quote in
// it closed, escaped and reopened.
std::string shell_quoted(const std::string& word);

// The program under test as a shell command line starts it, and a blank.
std::string program_command_line();

// A shell command's exit status, once it has ended by itself.
int shell_status(const std::string& line);

class PosixOnly : public ::testing::Test {
protected:
  void SetUp() override;
};

// Tests that watch or disturb the program's calls through the shim.
class WithShim : public PosixOnly {
protected:
  void SetUp() override;
};

// A pseudo-terminal in raw mode, so that no line end is translated and the
// bytes arrive as written, and a reader that collects what it shows.
class Terminal {
public:
  Terminal() {
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    screen_ = std::thread([this] {
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::read(master_, chunk, sizeof chunk)) > 0) {
        shown_.append(chunk, static_cast<std::size_t>(got));
      }
    });
  }
  ~Terminal() {
    close_slave();
    ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The end to hand to a program as its standard output.
  int fd() const { return slave_; }

  // Everything shown, once every program that wrote to it has ended.
  Bytes shown() {
    close_slave();
    return shown_;
  }

private:
  // The master reads EIO once no one holds the terminal: the reader ends.
  void close_slave() {
    if (slave_ >= 0) {
      ::close(slave_);
      slave_ = -1;
    }
    if (screen_.joinable()) {
      screen_.join();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::thread screen_;
  Bytes shown_;
};

// A pipe for a program's standard output whose reader, a thread of its own,
// takes everything as it comes, so that a test can see what has reached
// the reader while the program still runs.
class WatchedPipe {
public:
  WatchedPipe() {
    make_pipe(ends_);
    reader_ = std::thread([this] {
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::read(ends_[0], chunk, sizeof chunk)) > 0) {
        const std::scoped_lock held(lock_);
        received_.append(chunk, static_cast<std::size_t>(got));
      }
    });
  }
  ~WatchedPipe() {
    close_writer();
    ::close(ends_[0]);
  }
  WatchedPipe(const WatchedPipe&) = delete;
  WatchedPipe& operator=(const WatchedPipe&) = delete;

  // The end to hand to a program as its standard output.
  int fd() const { return ends_[1]; }

  // What has reached the reader so far.
  Bytes so_far() {
    const std::scoped_lock held(lock_);
    return received_;
  }

  // Whether what reaches the reader starts with `start` within ten seconds.
  bool comes_to(const Bytes& start) {
    for (int hundredths = 0; hundredths < 1000; ++hundredths) {
      if (so_far().starts_with(start)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Everything, once every program that wrote to it has ended.
  Bytes received() {
    close_writer();
    return received_;
  }

private:
  void close_writer() {
    if (ends_[1] >= 0) {
      ::close(ends_[1]);
      ends_[1] = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  int ends_[2] = {-1, -1};
  std::mutex lock_;
  Bytes received_;
  std::thread reader_;
};

} // namespace riganda::testing
