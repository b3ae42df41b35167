// What the end-to-end tests share: the program's messages, the expectations
// on an invocation and on the calls the shim saw, the fixtures of tests
// that POSIX or the shim must allow, prose of a known layout, and a
// terminal to run the program on.
#pragma once

#include "program_runner.hpp"
#include "riganda.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace riganda::testing {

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
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The end to hand to a program as its standard output.
  int fd() const { return slave_; }

  // Everything shown, once every program that wrote to it has ended.
  Bytes shown();

private:
  void close_slave();

  int master_ = -1;
  int slave_ = -1;
  std::thread screen_;
  Bytes shown_;
};

} // namespace riganda::testing
