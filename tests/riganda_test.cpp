// End-to-end tests: the built program, run as a user runs it.
#include "riganda.hpp"

#include "program_runner.hpp"
#include "reflow_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#if __has_include(<pty.h>)
#include <pty.h> // openpty, on Linux
#endif
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace riganda {
namespace {

using testing::Bytes;
using testing::InvocationResult;
using testing::program_is_launched;
using testing::program_is_windows;
using testing::program_path;
using testing::run_program;
using testing::RunOptions;
using testing::TempDir;
namespace fs = std::filesystem;

const Bytes usage_line = "Riganda <file> [ > output ]\r\n";
// What the program asks a smaller output pipe to hold, once blocks go out.
constexpr long wanted_pipe_size = 1 << 20;
const Bytes open_failure_line = "File non trovato\r\n";

InvocationResult run_on(const fs::path& input) { return run_program({.args = {program_path(input)}}); }

void expect_reflowed(const InvocationResult& result, const Bytes& expected) {
  EXPECT_EQ(testing::escaped(result.out), testing::escaped(expected));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, status_ok);
}

// The table of cases: tests/cases/NAME.in and the bytes NAME.out that the
// layout rules give for it, worked out by hand.
std::vector<std::string> case_names() {
  return {
#include "case_names.inc"
  };
}

class CaseFile : public ::testing::TestWithParam<std::string> {
protected:
  fs::path input() const { return fs::path(RIGANDA_CASES_DIR) / (GetParam() + ".in"); }
  Bytes expected() const { return testing::read_file(fs::path(RIGANDA_CASES_DIR) / (GetParam() + ".out")); }
};

TEST_P(CaseFile, GivesTheExpectedBytes) { expect_reflowed(run_on(input()), expected()); }

TEST_P(CaseFile, GivesTheSameBytesIntoAFile) {
  TempDir dir;
  const fs::path output = dir.path() / "out";
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const InvocationResult result = run_program({.args = {program_path(input())}, .stdout_fd = fd});
  ::close(fd);
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(testing::escaped(testing::read_file(output)), testing::escaped(expected()));
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseFile, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& name) { return name.param; });

// The fenced blocks of README.md's example section, as they stand there,
// each line with its line feed: the input, then the output.
std::vector<Bytes> readme_example_blocks() {
  std::istringstream readme(testing::read_file(RIGANDA_README));
  std::vector<Bytes> blocks;
  bool in_example = false;
  bool in_block = false;
  for (std::string line; std::getline(readme, line);) {
    if (!in_block && line.starts_with("## ")) {
      in_example = line == "## Example";
    } else if (in_example && line.starts_with("```")) {
      in_block = !in_block;
      if (in_block) {
        blocks.emplace_back();
      }
    } else if (in_block) {
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// The bytes that the README's output block stands for, as the README says
// beside it: every line ends in CR LF, and every word, the last of a line
// included, is followed by a space (a block shows neither).
Bytes as_written(const Bytes& shown) {
  std::istringstream lines(shown);
  Bytes written;
  for (std::string line; std::getline(lines, line);) {
    written += line.empty() ? "\r\n" : line + " \r\n";
  }
  return written;
}

// The example that README.md shows, the first thing a newcomer may try: its
// input block gives its output block, and examples/ holds the same bytes as
// the two blocks, so that neither the README nor the files can drift.
TEST(Readme, ExampleGivesTheBytesShown) {
  const std::vector<Bytes> blocks = readme_example_blocks();
  ASSERT_EQ(blocks.size(), 2U) << "the README's example: an input block and an output block";
  const Bytes& input = blocks[0];
  const Bytes output = as_written(blocks[1]);
  TempDir dir;
  expect_reflowed(run_on(dir.write("sample.txt", input)), output);
  const fs::path examples(RIGANDA_EXAMPLES_DIR);
  EXPECT_EQ(testing::escaped(testing::read_file(examples / "sample.txt")), testing::escaped(input));
  EXPECT_EQ(testing::escaped(testing::read_file(examples / "sample.out")), testing::escaped(output));
  expect_reflowed(run_on(examples / "sample.txt"), testing::read_file(examples / "sample.out"));
}

TEST(Input, FileHeldOpenForWritingByAnotherIsReadAndLeftUnchanged) {
  TempDir dir;
  const Bytes text = "shared file.\r\nstill here";
  const fs::path file = dir.write("shared", text);
  const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  expect_reflowed(run_on(file), "shared file. \r\n\r\nstill here ");
  ::close(writer);
  EXPECT_EQ(testing::read_file(file), text);
}

TEST(Input, LongWordComesOutWholeAndUnchanged) {
  Bytes run;
  for (std::size_t i = 0; run.size() < (std::size_t{2} << 20); ++i) {
    run += static_cast<char>('!' + i % 89); // never a delimiter
  }
  TempDir dir;
  expect_reflowed(run_on(dir.write("run", run + "\r\nnext")), run + " next ");
}

// What the shim saw the program do, call by call.
struct Call {
  std::string kind;
  long requested;
  long result;
};

std::vector<Call> calls_in(const InvocationResult& result) {
  std::vector<Call> calls;
  std::istringstream lines(result.io_log);
  Call call;
  while (lines >> call.kind >> call.requested >> call.result) {
    calls.push_back(call);
  }
  // A line that does not read as a call would end the list early and hide
  // every call after it from the checks.
  EXPECT_TRUE(lines.eof()) << "the log is not read to its end, after " << calls.size() << " calls";
  return calls;
}

std::vector<long> results_of(const std::vector<Call>& calls, const std::string& kind) {
  std::vector<long> results;
  for (const Call& call : calls) {
    if (call.kind == kind) {
      results.push_back(call.result);
    }
  }
  return results;
}

// The calls of a kind made after the first write that failed.
long calls_after_the_failed_write(const std::vector<Call>& calls, const std::string& kind) {
  const auto failed =
      std::ranges::find_if(calls, [](const Call& call) { return call.kind == "write" && call.result < 0; });
  EXPECT_NE(failed, calls.end()) << "no write failed";
  return std::count_if(failed, calls.end(), [&](const Call& call) { return call.kind == kind; });
}

// The input is read front to back once: the one read that finds the end
// is the last read.
void expect_read_to_the_end_once(const std::vector<Call>& calls) {
  const std::vector<long> reads = results_of(calls, "read");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), 0);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 0), 1);
}

class PosixOnly : public ::testing::Test {
protected:
  void SetUp() override {
    if (program_is_windows()) {
      GTEST_SKIP() << "a POSIX situation; the program under test is a Windows program";
    }
  }
};

// Tests that watch or disturb the program's calls through the shim.
class WithShim : public PosixOnly {
protected:
  void SetUp() override {
    PosixOnly::SetUp();
    if (!IsSkipped() && !testing::io_shim_works()) {
      GTEST_SKIP() << "this system's loader cannot put the shim between the program and the system";
    }
  }
};

Bytes prose_text(int sentences = 15000) {
  Bytes text;
  for (int i = 0; i < sentences; ++i) {
    text += "Sentence number " + std::to_string(i) + " has a few words,\nand then it ends.\r\n";
  }
  return text;
}

// Each sentence: 10 words; the full stop closes the line after the tenth.
Bytes prose_expected(int sentences = 15000) {
  Bytes text;
  for (int i = 0; i < sentences; ++i) {
    text += "Sentence number " + std::to_string(i) + " has a few words, and then it ends. \r\n\r\n";
  }
  return text;
}

using ReadPattern = WithShim;

// A last word that runs up to the last byte is ended by the read that finds
// the end; nothing reads again after it.
TEST_F(ReadPattern, WordAtTheVeryEndIsFollowedByNoFurtherRead) {
  const InvocationResult result = run_program(
      {.args = {(fs::path(RIGANDA_CASES_DIR) / "last_word_runs_to_the_end.in").string()}, .with_io_shim = true});
  expect_reflowed(result, "alpha beta ");
  expect_read_to_the_end_once(calls_in(result));
}

// Input is read ahead in 64 KiB blocks, and output to a pipe leaves in
// blocks of at least 64 KiB; only the last write may be shorter.
TEST_F(ReadPattern, ReadsAndWritesGoInLargeBlocks) {
  TempDir dir;
  const fs::path input = dir.write("prose", prose_text());
  const InvocationResult result = run_program({.args = {input.string()}, .with_io_shim = true});
  expect_reflowed(result, prose_expected());
  const std::vector<Call> calls = calls_in(result);
  std::vector<long> writes;
  for (const Call& call : calls) {
    if (call.kind == "read") {
      EXPECT_GE(call.requested, 64 * 1024);
    } else if (call.kind == "write") {
      writes.push_back(call.requested);
    }
  }
  ASSERT_GT(writes.size(), 2U);
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_GE(writes[i], 64 * 1024) << "write " << i;
  }
}

using Devices = WithShim;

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

TEST_F(Devices, NamedPipeIsReadLikeAFile) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const Bytes text = "through a\tnamed pipe.";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  const InvocationResult result = run_on(fifo);
  writer.join();
  expect_reflowed(result, "through a named pipe. \r\n\r\n");
}

TEST_F(Devices, StandardInputByNameIsReadToItsEnd) {
  const Bytes text = prose_text();
  const InvocationResult result = run_program({.args = {"/dev/stdin"}, .stdin_bytes = &text, .with_io_shim = true});
  expect_reflowed(result, prose_expected());
  expect_read_to_the_end_once(calls_in(result));
}

TEST_F(Devices, FullDiskFailsTheRunButTheInputIsReadToTheEnd) {
  TempDir dir;
  const fs::path input = dir.write("prose", prose_text());
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0 && errno == ENOENT) {
    GTEST_SKIP() << "this system has no /dev/full";
  }
  ASSERT_GE(full, 0);
  const InvocationResult result = run_program({.args = {input.string()}, .stdout_fd = full, .with_io_shim = true});
  ::close(full);
  EXPECT_EQ(result.status, status_failure);
  EXPECT_EQ(result.err, "");
  const std::vector<Call> calls = calls_in(result);
  expect_read_to_the_end_once(calls);
  const std::vector<long> writes = results_of(calls, "write");
  EXPECT_GT(writes.size(), 1U) << "later blocks are still offered to the output";
}

#if __has_include(<pty.h>)
// On a terminal the text appears word by word: one write per piece, with
// the same bytes as in a file or a pipe.
TEST_F(Devices, TerminalGetsTheSameBytesOnePieceAtATime) {
  const fs::path input = fs::path(RIGANDA_CASES_DIR) / "prose.in";
  const Bytes expected = testing::read_file(fs::path(RIGANDA_CASES_DIR) / "prose.out");
  Terminal terminal;
  const InvocationResult result =
      run_program({.args = {input.string()}, .stdout_fd = terminal.fd(), .with_io_shim = true});
  const Bytes shown = terminal.shown();
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(testing::escaped(shown), testing::escaped(expected));

  // The pieces: every word with its space, every line end on its own.
  std::vector<long> pieces;
  for (std::size_t at = 0; at < expected.size();) {
    const std::size_t end = expected.compare(at, 2, "\r\n") == 0 ? at + 2 : expected.find(' ', at) + 1;
    pieces.push_back(static_cast<long>(end - at));
    at = end;
  }
  EXPECT_EQ(results_of(calls_in(result), "write"), pieces);
}
#endif

// Faults injected between the shipped program and the system: the shim
// makes chosen read() and write() calls fail, stop short or be
// interrupted.
class Faults : public WithShim {
protected:
  InvocationResult run_with(const Bytes& text, const std::string& reads, const std::string& writes) {
    input_ = dir_.write("input", text);
    return run_program({.args = {input_.string()},
                        .environment = {"RIGANDA_SHIM_READS=" + reads, "RIGANDA_SHIM_WRITES=" + writes},
                        .with_io_shim = true});
  }

private:
  TempDir dir_;
  fs::path input_;
};

TEST_F(Faults, InterruptedReadsAndWritesAreRetried) {
  const Bytes text = prose_text();
  const InvocationResult result = run_with(text, "eintr,eintr,100,eintr,-,eintr", "eintr,eintr,-,eintr");
  expect_reflowed(result, prose_expected());
  const std::vector<long> writes = results_of(calls_in(result), "write");
  EXPECT_EQ(std::count(writes.begin(), writes.end(), -1), 3) << "the three interruptions were met and retried";
}

TEST_F(Faults, ShortWritesAreCompleted) {
  const InvocationResult result = run_with(prose_text(), "", "1,2,3,1000,7,4095");
  expect_reflowed(result, prose_expected());
}

TEST_F(Faults, FailedWriteIsReportedAndTheRestStillGoesOut) {
  // The first block is lost; the blocks after it are written. A write that
  // takes nothing fails too: tried again, it might never end.
  const Bytes text = prose_text();
  const Bytes expected = prose_expected();
  for (const char* failure : {"eio", "enospc", "0"}) {
    SCOPED_TRACE(failure);
    const InvocationResult result = run_with(text, "", failure);
    EXPECT_EQ(result.status, status_failure);
    EXPECT_EQ(result.err, "");
    ASSERT_LT(result.out.size(), expected.size());
    EXPECT_EQ(result.out, expected.substr(expected.size() - result.out.size()));
  }
}

// A reader that goes part-way, as `riganda big.txt | head` does: the
// blocks before it are there, and the program stops at the write that finds
// it gone, with no further read or write. Any other failed write loses its
// block and the program goes on to the end of the input.
TEST_F(Faults, ReaderGonePartWayEndsTheInvocationThere) {
  const Bytes expected = prose_expected();
  const InvocationResult result = run_with(prose_text(), "", "-,-,epipe");
  EXPECT_EQ(result.status, status_failure);
  EXPECT_EQ(result.err, "");
  EXPECT_GE(result.out.size(), 2 * output_block_size) << "the two blocks before";
  EXPECT_LT(result.out.size(), expected.size());
  EXPECT_EQ(result.out, expected.substr(0, result.out.size()));
  const std::vector<Call> calls = calls_in(result);
  const std::vector<long> writes = results_of(calls, "write");
  ASSERT_EQ(writes.size(), 3U) << "writes after the one that found the reader gone";
  EXPECT_EQ(writes.back(), -1);
  EXPECT_EQ(calls_after_the_failed_write(calls, "read"), 0);
}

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
  long file_size_limit = -1;      // ulimit -f, in bytes
  std::string failing_reads{};    // actions for the shim's reads
  std::string failing_close{};    // the shim's action for the close of standard output
  bool posix_only = false;        // not for a program under Wine
  int status = status_ok;         // the exit status
  Bytes output{};                 // the bytes that reach the sink
  Reads reads = Reads::unchecked; // checked for a POSIX program
  std::vector<long> writes{};     // the size of each write, when listed
  long pipe_reported = -1;        // the size the shim makes the output pipe report, as a caller's larger pipe would
  Pipe pipe = Pipe::unchecked;    // what became of the output pipe's size
};

std::vector<Situation> situations() {
  const Bytes text = "Alpha beta.\ngamma  delta\n";
  const Bytes long_word(600, 'w');
  const Bytes prose = prose_text();
  const Bytes prose_out = prose_expected();
  constexpr long limit = 300000; // inside the second of four output blocks
  return {
      // Nothing to send: the caller's pipe keeps its size.
      {.name = "usage line into a pipe",
       .input = text,
       .sink = Sink::pipe,
       .args = {},
       .status = status_usage,
       .output = usage_line,
       .pipe = Pipe::as_given},
      {.name = "input that cannot be opened, into a pipe",
       .input = text,
       .sink = Sink::pipe,
       .args = {"missing"},
       .status = status_failure,
       .output = open_failure_line,
       .pipe = Pipe::as_given},
      // Only one argument is a command line: the usage line, and no file
      // is opened, even where the first argument names a readable one.
      {.name = "two arguments",
       .input = text,
       .sink = Sink::pipe,
       .args = {"input", "input"},
       .status = status_usage,
       .output = usage_line,
       .reads = Reads::none},
      {.name = "three arguments, the second missing",
       .input = text,
       .sink = Sink::pipe,
       .args = {"input", "missing", "third"},
       .status = status_usage,
       .output = usage_line,
       .reads = Reads::none},
      {.name = "two empty arguments",
       .input = text,
       .sink = Sink::pipe,
       .args = {"", ""},
       .status = status_usage,
       .output = usage_line,
       .reads = Reads::none},
      // Every cause of a failed open gives the one message.
      {.name = "a folder as the input",
       .input = text,
       .sink = Sink::pipe,
       .args = {"."},
       .status = status_failure,
       .output = open_failure_line,
       .reads = Reads::none},
      {.name = "an empty argument",
       .input = text,
       .sink = Sink::pipe,
       .args = {""},
       .status = status_failure,
       .output = open_failure_line,
       .reads = Reads::none},
      {.name = "a path below a file",
       .input = text,
       .sink = Sink::pipe,
       .args = {"input/below"},
       .status = status_failure,
       .output = open_failure_line,
       .reads = Reads::none},
      {.name = "a name too long for the system",
       .input = text,
       .sink = Sink::pipe,
       .args = {std::string(5000, 'n')},
       .status = status_failure,
       .output = open_failure_line,
       .reads = Reads::none},
      // The argument is a path as it stands: no option, no splitting.
      {.name = "an argument that starts with a dash",
       .input = "dash file.",
       .sink = Sink::pipe,
       .input_name = "-n",
       .args = {"-n"},
       .output = "dash file. \r\n\r\n",
       .reads = Reads::to_the_end_once},
      {.name = "an argument that looks like an option",
       .input = "not an option",
       .sink = Sink::pipe,
       .input_name = "--help",
       .args = {"--help"},
       .output = "not an option ",
       .reads = Reads::to_the_end_once},
      {.name = "a path with blanks",
       .input = "blank path",
       .sink = Sink::pipe,
       .input_name = "my notes  2026.txt",
       .args = {"my notes  2026.txt"},
       .output = "blank path ",
       .reads = Reads::to_the_end_once},
      {.name = "empty input into a pipe",
       .input = "",
       .sink = Sink::pipe,
       .reads = Reads::to_the_end_once,
       .pipe = Pipe::as_given},
      {.name = "input without words into a pipe",
       .input = " \t\r\n\n\f\v ",
       .sink = Sink::pipe,
       .reads = Reads::to_the_end_once,
       .pipe = Pipe::as_given},
      // Blocks to send: a pipe that holds less than 1 MiB is made to hold
      // that much, one that holds more keeps its size. (Only where the
      // system lets the caller make such a pipe can a real one be handed
      // over: see CallersPipe; here the shim makes a default pipe report
      // 4 MiB, and a program that asked for 1 MiB would grow it.)
      {.name = "words into a pipe of the default size",
       .input = text,
       .sink = Sink::pipe,
       .posix_only = true,
       .output = "Alpha beta. \r\n\r\ngamma delta ",
       .reads = Reads::to_the_end_once,
       .pipe = Pipe::grown},
      {.name = "words into a pipe that reports 4 MiB",
       .input = text,
       .sink = Sink::pipe,
       .posix_only = true,
       .output = "Alpha beta. \r\n\r\ngamma delta ",
       .reads = Reads::to_the_end_once,
       .pipe_reported = 4 << 20,
       .pipe = Pipe::as_given},
      {.name = "words into a pipe that reports 1 MiB",
       .input = text,
       .sink = Sink::pipe,
       .posix_only = true,
       .output = "Alpha beta. \r\n\r\ngamma delta ",
       .reads = Reads::to_the_end_once,
       .pipe_reported = 1 << 20,
       .pipe = Pipe::as_given},
      // A pipe that nobody reads yet takes all the blocks, though they are
      // more than a pipe holds by default.
      {.name = "output larger than a default pipe, read after the program ends",
       .input = prose,
       .sink = Sink::unread_pipe,
       .posix_only = true,
       .output = prose_out,
       .reads = Reads::to_the_end_once},
      // A reader that has gone takes nothing ever again: the program stops
      // at the first write, with no further read, and no signal ends it.
      {.name = "words into a pipe whose reader has gone",
       .input = prose,
       .sink = Sink::reader_gone,
       .status = status_failure,
       .output = "",
       .reads = Reads::none_after_the_write,
       .writes = {-1}},
      // A write past the file-size limit fails like any other: what fits
      // is there, and the input is still read to its end.
      {.name = "file-size limit inside the output",
       .input = prose,
       .sink = Sink::new_file,
       .file_size_limit = limit,
       .posix_only = true,
       .status = status_failure,
       .output = prose_out.substr(0, limit),
       .reads = Reads::to_the_end_once},
      // The output is the input: nothing is read, nothing is written.
      {.name = "output appended to the input",
       .input = text,
       .sink = Sink::input_appended,
       .status = status_failure,
       .output = text,
       .reads = Reads::none},
      {.name = "output appended to the input, named /dev/stdout",
       .input = text,
       .sink = Sink::input_appended,
       .args = {"/dev/stdout"},
       .posix_only = true,
       .status = status_failure,
       .output = text,
       .reads = Reads::none},
      {.name = "output appended to a hard link to the input",
       .input = text,
       .sink = Sink::link_appended,
       .status = status_failure,
       .output = text,
       .reads = Reads::none},
      {.name = "output on the input, read-write at its start",
       .input = text,
       .sink = Sink::input_at_start,
       .status = status_failure,
       .output = text,
       .reads = Reads::none},
      {.name = "output on the input, read-write at its end",
       .input = text,
       .sink = Sink::input_at_end,
       .status = status_failure,
       .output = text,
       .reads = Reads::none},
      // Windows cannot tell that a handle appends: there riganda runs on
      // the empty file, and gets nothing all the same.
      {.name = "output appended to an empty input",
       .input = "",
       .sink = Sink::input_appended,
       .posix_only = true,
       .status = status_failure,
       .output = "",
       .reads = Reads::none},
      // The pipe the output goes into, named as the input: every read would
      // wait for the program's own output.
      {.name = "the output pipe named as the input",
       .input = text,
       .sink = Sink::pipe,
       .args = {"/dev/stdout"},
       .posix_only = true,
       .status = status_failure,
       .output = "",
       .reads = Reads::none},
      // The same device as input and output is no loop: only a regular
      // file keeps what is written for a later read.
      {.name = "/dev/null appended to /dev/null",
       .input = text,
       .sink = Sink::null_appended,
       .args = {"/dev/null"},
       .posix_only = true,
       .output = "",
       .reads = Reads::to_the_end_once},
      // The file was emptied before the program started: nothing to read
      // and nothing to write, as for any empty input.
      {.name = "output on the input, emptied as it was opened",
       .input = "",
       .sink = Sink::input_emptied,
       .output = "",
       .reads = Reads::to_the_end_once},
      // A failed read between words stops the program; inside a word it ends
      // that word, and reading goes on.
      {.name = "a read fails between words",
       .input = "alpha beta gamma.",
       .sink = Sink::new_file,
       .failing_reads = "6,eio",
       .posix_only = true,
       .status = status_failure,
       .output = "alpha ",
       .reads = Reads::none_after_a_failure},
      {.name = "a read fails inside a word",
       .input = "alpha beta gamma.",
       .sink = Sink::new_file,
       .failing_reads = "8,eio",
       .posix_only = true,
       .status = status_failure,
       .output = "alpha be ta gamma. \r\n\r\n",
       .reads = Reads::to_the_end_once},
      // Standard output is closed on every way out, after its last write.
      // Some file systems report a failed write only then: the output is
      // all there, yet the invocation fails. A usage error keeps its status.
      {.name = "usage line, the close fails",
       .input = text,
       .sink = Sink::pipe,
       .args = {},
       .failing_close = "eio",
       .posix_only = true,
       .status = status_usage,
       .output = usage_line},
      {.name = "input that cannot be opened, the close fails",
       .input = text,
       .sink = Sink::pipe,
       .args = {"missing"},
       .failing_close = "eio",
       .posix_only = true,
       .status = status_failure,
       .output = open_failure_line},
      {.name = "output appended to the input, the close fails",
       .input = text,
       .sink = Sink::input_appended,
       .failing_close = "eio",
       .posix_only = true,
       .status = status_failure,
       .output = text,
       .reads = Reads::none},
      {.name = "words into a file, the close fails",
       .input = prose,
       .sink = Sink::new_file,
       .failing_close = "eio",
       .posix_only = true,
       .status = status_failure,
       .output = prose_out,
       .reads = Reads::to_the_end_once},
      {.name = "words into a file, the close is interrupted",
       .input = prose,
       .sink = Sink::new_file,
       .failing_close = "eintr",
       .posix_only = true,
       .status = status_failure,
       .output = prose_out,
       .reads = Reads::to_the_end_once},
      {.name = "input without words into a pipe, the close fails",
       .input = " \r\n",
       .sink = Sink::pipe,
       .failing_close = "enospc",
       .posix_only = true,
       .status = status_failure,
       .output = "",
       .reads = Reads::to_the_end_once},
      // Started without standard output, the program has nowhere to write:
      // a message is lost and its status stays; words that cannot be
      // written fail the invocation; one with nothing to write goes well.
      {.name = "usage line, standard output closed",
       .input = text,
       .sink = Sink::closed,
       .args = {},
       .status = status_usage,
       .output = ""},
      {.name = "input that cannot be opened, standard output closed",
       .input = text,
       .sink = Sink::closed,
       .args = {"missing"},
       .status = status_failure,
       .output = ""},
      {.name = "words, standard output closed",
       .input = text,
       .sink = Sink::closed,
       .status = status_failure,
       .output = ""},
      {.name = "input without words, standard output closed", .input = " \r\n", .sink = Sink::closed, .output = ""},
      // A terminal gets every piece at once, and a word holds at most 255
      // bytes per piece: a longer one reaches the terminal in parts.
      {.name = "a word of 600 bytes on a terminal",
       .input = long_word + " end.",
       .sink = Sink::terminal,
       .posix_only = true,
       .output = long_word + " end. \r\n\r\n",
       .reads = Reads::to_the_end_once,
       .writes = {255, 255, 90 + 1, 4 + 1, 2, 2}},
  };
}

// Where two strings of bytes first differ: outputs here are up to a megabyte.
::testing::AssertionResult same_bytes(const Bytes& got, const Bytes& expected) {
  if (got == expected) {
    return ::testing::AssertionSuccess();
  }
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                    expected.begin())
          .first -
      got.begin());
  return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected; from byte " << at << " \""
                                       << testing::escaped(got.substr(at, 40)) << "\" where \""
                                       << testing::escaped(expected.substr(at, 40)) << "\" was expected";
}

Bytes read_to_the_end(int fd) {
  Bytes all;
  char chunk[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

struct Outcome {
  InvocationResult invocation;
  Bytes output;               // what reached the sink
  bool needed_reader = false; // an unread pipe had to be read for the program to end
  long unread_pipe_size = 0;  // the size of that pipe when the program started
};

// A file descriptor for one of the sinks that are files.
int open_file_sink(Sink sink, const fs::path& input, const fs::path& fresh) {
  switch (sink) {
  case Sink::new_file:
    return ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  case Sink::input_appended:
    return ::open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  case Sink::link_appended:
    fs::create_hard_link(input, fresh);
    return ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  case Sink::input_at_start:
    return ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  case Sink::input_at_end: {
    const int fd = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
    ::lseek(fd, 0, SEEK_END);
    return fd;
  }
  case Sink::input_emptied:
    return ::open(input.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  default:
    throw std::logic_error("not a file sink");
  }
}

Outcome run_situation(const Situation& situation, const TempDir& dir) {
  // The file that the shell empties held text before.
  const fs::path input =
      dir.write(situation.input_name,
                situation.sink == Sink::input_emptied ? Bytes("words the shell threw away") : situation.input);
  RunOptions options{.args = situation.args, .cwd = dir.path()};
  if (!situation.failing_reads.empty()) {
    options.environment.push_back("RIGANDA_SHIM_READS=" + situation.failing_reads);
  }
  if (!situation.failing_close.empty()) {
    options.environment.push_back("RIGANDA_SHIM_CLOSE=" + situation.failing_close);
  }
  if (situation.pipe_reported >= 0) {
    options.environment.push_back("RIGANDA_SHIM_PIPE_SIZE=" + std::to_string(situation.pipe_reported));
  }
  options.with_io_shim = !program_is_windows() && testing::io_shim_works();
  options.file_size_limit = situation.file_size_limit;

  Outcome outcome;
  switch (situation.sink) {
  case Sink::pipe:
    outcome.invocation = run_program(options);
    outcome.output = outcome.invocation.out;
    break;
  case Sink::closed:
    options.stdout_closed = true;
    outcome.invocation = run_program(options);
    break;
  case Sink::reader_gone: {
    int ends[2];
    testing::make_pipe(ends);
    ::close(ends[0]);
    options.stdout_fd = ends[1];
    outcome.invocation = run_program(options);
    ::close(ends[1]);
    break; // nothing can reach a reader that has gone
  }
  case Sink::null_appended: {
    const int fd = ::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error("cannot open /dev/null");
    }
    options.stdout_fd = fd;
    outcome.invocation = run_program(options);
    ::close(fd);
    break; // nothing that reaches /dev/null can be seen again
  }
  case Sink::terminal: {
    Terminal terminal;
    options.stdout_fd = terminal.fd();
    outcome.invocation = run_program(options);
    outcome.output = terminal.shown();
    break;
  }
  case Sink::unread_pipe: {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    outcome.unread_pipe_size = ::fcntl(ends[1], F_GETPIPE_SZ);
    // A program that waits for a reader would wait for ever; after a
    // minute, far more than riganda takes, the pipe is read so that it can
    // end.
    std::atomic<bool> ended = false;
    std::thread watchdog([&] {
      for (int tenths = 0; tenths < 600 && !ended; ++tenths) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended) {
        outcome.needed_reader = true;
        outcome.output = read_to_the_end(ends[0]);
      }
    });
    options.stdout_fd = ends[1];
    outcome.invocation = run_program(options);
    ::close(ends[1]);
    ended = true;
    watchdog.join();
    if (!outcome.needed_reader) {
      outcome.output = read_to_the_end(ends[0]);
    }
    ::close(ends[0]);
    break;
  }
  default: {
    const fs::path fresh = dir.path() / "output";
    const int fd = open_file_sink(situation.sink, input, fresh);
    if (fd < 0) {
      throw std::runtime_error("cannot open the output");
    }
    options.stdout_fd = fd;
    outcome.invocation = run_program(options);
    ::close(fd);
    outcome.output =
        testing::read_file(situation.sink == Sink::new_file || situation.sink == Sink::link_appended ? fresh : input);
    break;
  }
  }
  return outcome;
}

void expect_reads(const std::vector<Call>& calls, Reads reads) {
  const std::vector<long> results = results_of(calls, "read");
  switch (reads) {
  case Reads::unchecked:
    break;
  case Reads::none:
    EXPECT_EQ(results, std::vector<long>{});
    break;
  case Reads::to_the_end_once:
    expect_read_to_the_end_once(calls);
    break;
  case Reads::none_after_a_failure:
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), -1) << "the failed read is the last";
    EXPECT_EQ(std::count(results.begin(), results.end(), -1), 1);
    break;
  case Reads::none_after_the_write:
    EXPECT_EQ(calls_after_the_failed_write(calls, "read"), 0);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 0) << "read to the end";
    break;
  }
}

// Standard output is closed once, and nothing is written to it after.
void expect_closed_once_at_the_end(const std::vector<Call>& calls) {
  std::size_t closes = 0;
  std::size_t last_write = 0;
  std::size_t close = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind == "close") {
      ++closes;
      close = i;
    } else if (calls[i].kind == "write") {
      last_write = i;
    }
  }
  EXPECT_EQ(closes, 1U) << "closes of standard output";
  EXPECT_GE(close, last_write) << "a write after the close";
}

// The name of a row as a test's name: its words joined by underscores.
std::string test_name_of(const Situation& situation) {
  std::string name;
  for (const char c : std::string_view(situation.name)) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') {
    name.pop_back();
  }
  return name;
}

// Each row by its place in the table, made afresh for its test: the table
// holds megabytes of text, which kept while the test program lasts would
// count in the peak memory of every program the tests start after it.
class Situations : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Situations, GiveTheirStatusOutputAndInput) {
  const std::vector<Situation> table = situations();
  const Situation& situation = table[GetParam()];
  if (situation.posix_only && program_is_windows()) {
    GTEST_SKIP() << "a POSIX situation; the program under test is a Windows program";
  }
  if (situation.pipe_reported >= 0 && !testing::io_shim_works()) {
    GTEST_SKIP() << "only the shim can make the pipe report another size";
  }
  const TempDir dir;
  const Outcome outcome = run_situation(situation, dir);
  EXPECT_EQ(outcome.invocation.signal, 0);
  EXPECT_EQ(outcome.invocation.status, situation.status);
  EXPECT_TRUE(same_bytes(outcome.output, situation.output));
  EXPECT_EQ(outcome.invocation.err, "");
  EXPECT_TRUE(same_bytes(testing::read_file(dir.path() / situation.input_name), situation.input))
      << "the input as it was";
  if (situation.pipe == Pipe::as_given) {
    EXPECT_EQ(outcome.invocation.out_pipe_size, outcome.invocation.out_pipe_size_at_start)
        << "the caller's pipe resized";
  } else if (situation.pipe == Pipe::grown) {
    EXPECT_LT(outcome.invocation.out_pipe_size_at_start, wanted_pipe_size);
    EXPECT_EQ(outcome.invocation.out_pipe_size, wanted_pipe_size) << "the pipe not grown for the blocks";
  }
  if (situation.sink == Sink::unread_pipe) {
    EXPECT_LT(static_cast<std::size_t>(outcome.unread_pipe_size), situation.output.size())
        << "a pipe too small as given";
    EXPECT_FALSE(outcome.needed_reader) << "the program waited for a reader";
  }
  if (!program_is_windows() && testing::io_shim_works()) {
    const std::vector<Call> calls = calls_in(outcome.invocation);
    expect_reads(calls, situation.reads);
    if (!situation.writes.empty()) {
      EXPECT_EQ(results_of(calls, "write"), situation.writes);
    }
    // Without standard output, the input may take its descriptor.
    if (situation.sink != Sink::closed) {
      expect_closed_once_at_the_end(calls);
    }
  }
}

// The rows' names, from one making of the table, kept while the test
// program lasts: made once a row, the table's megabytes took every start of
// this program over a second, and ctest starts it once a test.
const std::vector<std::string>& situation_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    for (const Situation& situation : situations()) {
      made.push_back(test_name_of(situation));
    }
    return made;
  }();
  return names;
}

INSTANTIATE_TEST_SUITE_P(Table, Situations, ::testing::Range(std::size_t{0}, situation_names().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) { return situation_names()[row.param]; });

// A word as the shell reads it back: in single quotes, with each quote in
// it closed, escaped and reopened.
std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

using Pipeline = PosixOnly;

// Another command's output reflowed into a file, with the command line a
// user types, run by the shell: `some-command | riganda /dev/stdin >
// out.txt`. The command writes a line, pauses, then writes more than a
// pipe holds: the program finds the pipe empty long before its end, and
// the rest comes in pieces as the writer and the reader take turns.
TEST_F(Pipeline, AnotherCommandsOutputThroughDevStdinIntoAFile) {
  TempDir dir;
  std::string riganda;
  for (const std::string& word : testing::program_command()) {
    riganda += shell_quoted(word) + " ";
  }
  const std::string line =
      "{ printf 'Numbers follow.\\n'; sleep 1; seq 1 30000; } | " + riganda + "/dev/stdin > out.txt";
  const int status = std::system(("cd " + shell_quoted(dir.path().string()) + " && " + line).c_str());
  ASSERT_TRUE(WIFEXITED(status)) << line;
  EXPECT_EQ(WEXITSTATUS(status), status_ok) << line;

  // The sentence, its blank line, then the numbers twelve to a line:
  // 30000 of them fill 2500 lines exactly.
  Bytes expected = "Numbers follow. \r\n\r\n";
  for (int n = 1; n <= 30000; ++n) {
    expected += std::to_string(n) + (n % 12 == 0 ? " \r\n" : " ");
  }
  EXPECT_TRUE(same_bytes(testing::read_file(dir.path() / "out.txt"), expected));
}

// An endless producer, and a reader that quits after a few bytes: once the
// reader has gone riganda ends, with status 1, and the pipeline with it.
// (A program that went on reading would never end: the shell's timeout ends
// it after a minute, far more than riganda needs, and fails the test.)
TEST_F(Pipeline, EndlessProducerAndAReaderThatQuitsEnd) {
  TempDir dir;
  std::string riganda;
  for (const std::string& word : testing::program_command()) {
    riganda += shell_quoted(word) + " ";
  }
  dir.write("pipeline.sh", "yes 'a b.' | " + riganda + "/dev/stdin | head -c 100 > out.txt\n" +
                               "echo \"${PIPESTATUS[1]}\" > status.txt\n");
  const std::string line = "cd " + shell_quoted(dir.path().string()) + " && timeout 60 bash pipeline.sh";
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << line;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the pipeline did not end";
  EXPECT_EQ(testing::read_file(dir.path() / "status.txt"), std::to_string(status_failure) + "\n");
  Bytes expected;
  while (expected.size() < 100) {
    expected += "a b. \r\n\r\n";
  }
  EXPECT_EQ(testing::read_file(dir.path() / "out.txt"), expected.substr(0, 100));
}

// A source that pauses: the words it wrote before the pause reach the
// reader while it is still quiet, not when it writes again. The writer
// waits up to ten seconds for them, then goes on whatever it has seen.
TEST_F(Pipeline, WordsBeforeAPauseReachTheReaderDuringIt) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int out[2];
  testing::make_pipe(out);
  const Bytes before_pause = "one two\tthree\n";
  std::atomic<bool> seen = false;
  bool seen_during_pause = false;
  Bytes received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
      seen = received.starts_with("one two three ");
    }
  });
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::write(fd, before_pause.data(), before_pause.size()), static_cast<ssize_t>(before_pause.size()));
    for (int hundredths = 0; hundredths < 1000 && !seen; ++hundredths) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    seen_during_pause = seen;
    EXPECT_EQ(::write(fd, "four.", 5), 5);
    ::close(fd);
  });
  const InvocationResult result = run_program({.args = {program_path(fifo)}, .stdout_fd = out[1]});
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(out[0]);
  EXPECT_TRUE(seen_during_pause) << "the words before the pause waited for the words after it";
  EXPECT_EQ(testing::escaped(received), testing::escaped("one two three four. \r\n\r\n"));
  EXPECT_EQ(result.status, status_ok);
}

// A source that keeps its pipe fed is never taken for one that pauses:
// reflowed through /dev/stdin, the output leaves in about as many writes as
// from the same text in a file (a wait longer than the longest quiet wait,
// on a busy machine, may add one now and then). The pipe is read as an
// input that may pause, whose reads do not wait (a fast machine may never
// find it empty, so a wait cannot be counted on); a file is never waited
// on.
TEST_F(ReadPattern, FedPipeIsWrittenInBlocksAsAFileIs) {
  constexpr int sentences = 150000; // some 9 MiB, 36 output blocks
  TempDir dir;
  const Bytes text = prose_text(sentences);
  const fs::path file = dir.write("prose", text);
  const InvocationResult from_file = run_program({.args = {file.string()}, .with_io_shim = true});
  const InvocationResult from_pipe = run_program({.args = {"/dev/stdin"}, .stdin_bytes = &text, .with_io_shim = true});
  const Bytes expected = prose_expected(sentences);
  EXPECT_TRUE(same_bytes(from_file.out, expected));
  EXPECT_TRUE(same_bytes(from_pipe.out, expected));
  const std::vector<Call> file_calls = calls_in(from_file);
  const std::vector<Call> pipe_calls = calls_in(from_pipe);
  const std::size_t file_writes = results_of(file_calls, "write").size();
  const std::size_t pipe_writes = results_of(pipe_calls, "write").size();
  EXPECT_GE(file_writes, 30U);
  EXPECT_LE(pipe_writes, file_writes + file_writes / 2) << "a fed pipe's output left in pieces";
  EXPECT_EQ(results_of(file_calls, "wait").size(), 0U) << "a file waited on";
  EXPECT_EQ(results_of(file_calls, "nonblock").size(), 0U) << "a file taken for an input that may pause";
  EXPECT_EQ(results_of(pipe_calls, "nonblock"), std::vector<long>{0})
      << "the pipe not read as an input that may pause: the test tested nothing";
}

// Whoever started the program may have left its standard output
// non-blocking: a full pipe then refuses a write with EAGAIN, and the
// program must wait for room rather than lose the block. The reader starts
// only once the pipe is full, and the output is three times what the pipe
// can be made to hold.
TEST_F(Devices, FullNonBlockingPipeIsWaitedFor) {
  constexpr int sentences = 50000;
  TempDir dir;
  const fs::path input = dir.write("prose", prose_text(sentences));
  int ends[2];
  testing::make_pipe(ends);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  Bytes received;
  std::thread reader([&] {
    // Full, once the program has grown it: each write leaves its last page
    // of the pipe part-filled, so a full pipe holds a little less than its
    // size, and a write into the rest stops short (or ten seconds,
    // whatever happens).
    constexpr int slack = 64 * 1024;
    for (int hundredths = 0; hundredths < 1000; ++hundredths) {
      int waiting = 0;
      if (::ioctl(ends[0], FIONREAD, &waiting) == 0 && waiting > 0 &&
          waiting + slack >= ::fcntl(ends[0], F_GETPIPE_SZ)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // time to meet the full pipe
    received = read_to_the_end(ends[0]);
  });
  const InvocationResult result = run_program({.args = {input.string()}, .stdout_fd = ends[1], .with_io_shim = true});
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(received, prose_expected(sentences)));
  const std::vector<long> writes = results_of(calls_in(result), "write");
  EXPECT_GT(std::count(writes.begin(), writes.end(), -1), 0) << "no write met the full pipe: the test tested nothing";
}

using CallersPipe = PosixOnly;

// A caller who made its pipe larger than the program would ask for gets it
// back at that size, after an invocation that sent blocks into it. Only a
// process allowed past /proc/sys/fs/pipe-max-size can make such a pipe where
// that is 1 MiB, as it is by default.
TEST_F(CallersPipe, LargerThanWantedKeepsItsSize) {
  constexpr int given = 4 << 20;
  int ends[2];
  testing::make_pipe(ends);
  if (::fcntl(ends[1], F_SETPIPE_SZ, given) < 0) {
    const int refused = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    GTEST_SKIP() << "this process may not make a pipe of 4 MiB (" << std::strerror(refused)
                 << "; pipe-max-size: " << std::stol(testing::read_file("/proc/sys/fs/pipe-max-size")) << " bytes)";
  }
  ASSERT_EQ(::fcntl(ends[1], F_GETPIPE_SZ), given);
  TempDir dir;
  // Blocks worth 0.9 MiB: they all fit in the pipe, which is read after the
  // program has ended.
  const InvocationResult result =
      run_program({.args = {program_path(dir.write("prose", prose_text()))}, .stdout_fd = ends[1]});
  ::close(ends[1]);
  EXPECT_EQ(::fcntl(ends[0], F_GETPIPE_SZ), given) << "the caller's pipe shrunk";
  EXPECT_TRUE(same_bytes(read_to_the_end(ends[0]), prose_expected()));
  ::close(ends[0]);
  EXPECT_EQ(result.status, status_ok);
}

// Large inputs: the output is exact, and memory stays small whatever the
// size of the file or the length of a word.
class Scale : public PosixOnly {
protected:
  // The program's peak is about 1.5 MiB on its own, and 1.7 to 2.0 MiB as
  // measured here (the child counts its parent's resident memory until it
  // starts the program): the bound stays well under twice that, so that a
  // program that needs twice its own peak fails.
  static constexpr long memory_bound_kib = 2560;

  static void expect_small(const InvocationResult& result) {
#ifndef RIGANDA_SANITIZED         // the sanitizers' own shadow memory would swamp the figure
    if (!program_is_launched()) { // an emulator's own memory would too
      EXPECT_LT(result.peak_kib, memory_bound_kib);
    }
#endif
    RecordProperty("peak_kib", static_cast<int>(result.peak_kib));
  }
};

TEST_F(Scale, SparseFileLargerThanFourGiB) {
  // Words before the hole, a hole of zero bytes (a single word with empty
  // text), and a word that straddles the 4 GiB offset.
  TempDir dir;
  const fs::path file = dir.write("sparse", "start of file. ");
  constexpr std::int64_t four_gib = std::int64_t{1} << 32;
  const Bytes tail = " across.the.4GiB.mark. end";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(four_gib - 4)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
  ASSERT_GT(fs::file_size(file), static_cast<std::uintmax_t>(four_gib));
  const InvocationResult result = run_on(file);
  expect_reflowed(result, "start of file. \r\n\r\n across.the.4GiB.mark. \r\n\r\nend ");
  expect_small(result);
}

TEST_F(Scale, WordOf300MiBComesOutWhole) {
  // The file is written a chunk at a time: a child starts with its parent's
  // resident memory counted as its own, so the test holds none of it then.
  constexpr std::size_t chunks = 300 * 1024;
  const auto chunk = [](std::size_t i) {
    Bytes bytes(1024, 'a');
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      bytes[j] = static_cast<char>('!' + (i * 31 + j) % 90); // never a delimiter
    }
    return bytes;
  };
  TempDir dir;
  const fs::path file = dir.path() / "run";
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < chunks; ++i) {
      const Bytes bytes = chunk(i);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out << '.';
  }
  const InvocationResult result = run_on(file);
  EXPECT_EQ(result.status, status_ok);
  ASSERT_EQ(result.out.size(), chunks * 1024 + 6);
  for (std::size_t i = 0; i < chunks; ++i) {
    ASSERT_EQ(result.out.compare(i * 1024, 1024, chunk(i)), 0) << "chunk " << i;
  }
  EXPECT_EQ(result.out.substr(chunks * 1024), ". \r\n\r\n");
  expect_small(result);
}

// A few sizes around the read blocks, cut from text whose words run
// from 1 to 80 bytes, through the program itself. (Every size around the
// boundaries, along every path, is the reflow tests' work, in process.)
TEST_F(Scale, SizesAroundTheBlockBoundaries) {
  constexpr std::size_t block = 64 * 1024;
  const Bytes text = testing::words_of_every_length(3 * block + 4096);
  TempDir dir;
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{65}, block - 1, block, block + 1, 2 * block + 37, 3 * block + 90}) {
    const Bytes input = text.substr(0, n);
    const InvocationResult result = run_on(dir.write("cut", input));
    ASSERT_EQ(result.status, status_ok) << n;
    ASSERT_EQ(result.out, testing::reflow_model(input)) << "a cut at " << n << " bytes";
  }
}

// Bytes of every value in random order, a few blocks of them: the input
// that no text resembles, with zero bytes, delimiters and full stops
// anywhere. What the program writes is what the layout rules give.
TEST(Input, RandomBytesOfEveryValue) {
  std::mt19937 random(2026);
  Bytes input(3 * 64 * 1024 + 1000, '\0');
  for (char& byte : input) {
    byte = static_cast<char>(random() & 0xFF);
  }
  TempDir dir;
  const InvocationResult result = run_on(dir.write("random", input));
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out == testing::reflow_model(input)) << "the output differs from what the rules give";
}

} // namespace
} // namespace riganda
