/*
 * Runs the program on a file and checks its output, exit status and recorded system calls on
 * behalf of the end-to-end tests. The prose builders make an input and the layout it must give,
 * which the comparisons then hold against what came out. The shell helpers quote the program's
 * command words into one line and run such a line for its exit status. The fixtures decide, before
 * a test body runs, whether the platform allows it.
 */
#include "e2e_support.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace riganda::testing {

InvocationResult run_on(const std::filesystem::path& input) { return run_program({.args = {program_path(input)}}); }

void expect_reflowed(const InvocationResult& result, const Bytes& expected) {
  EXPECT_EQ(escaped(result.out), escaped(expected));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, status_ok);
}

::testing::AssertionResult same_bytes(const Bytes& got, const Bytes& expected) {
  if (got == expected) {
    return ::testing::AssertionSuccess();
  }
  // The search stops at the shorter length, so when one string is a prefix of the other, as "abc"
  // of "abcd", the position is 3 and the shorter side shows as empty.
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                    expected.begin())
          .first -
      got.begin());
  return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected; from byte " << at << " \"" << escaped(got.substr(at, 40))
                                       << "\" where \"" << escaped(expected.substr(at, 40)) << "\" was expected";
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

Bytes prose_text(int sentences) {
  Bytes text;
  for (int i = 0; i < sentences; ++i) {
    // The number counts as a word, so a sentence has eleven, below the twelve that fill a line,
    // and only its full stop breaks the line.
    text += "Sentence number " + std::to_string(i) + " has a few words,\nand then it ends.\r\n";
  }
  return text;
}

// Each sentence: 10 words; the full stop closes the line after the tenth.
Bytes prose_expected(int sentences) {
  Bytes text;
  for (int i = 0; i < sentences; ++i) {
    text += "Sentence number " + std::to_string(i) + " has a few words, and then it ends. \r\n\r\n";
  }
  return text;
}

void expect_read_to_the_end_once(const std::vector<Call>& calls) {
  const std::vector<long> reads = results_of(calls, "read");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), 0);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 0), 1);
}

long calls_after_the_failed_write(const std::vector<Call>& calls, const std::string& kind) {
  const auto failed =
      std::ranges::find_if(calls, [](const Call& call) { return call.kind == "write" && call.result < 0; });
  // This check does not stop the function: with no failed write the range below is empty and the
  // count is 0.
  EXPECT_NE(failed, calls.end()) << "no write failed";
  return std::count_if(failed, calls.end(), [&](const Call& call) { return call.kind == kind; });
}

std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    // For example, it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::string program_command_line() {
  std::string command;
  for (const std::string& word : program_command()) {
    command += shell_quoted(word) + " ";
  }
  return command;
}

int shell_status(const std::string& line) {
  const int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << line;
  // An exit status is never negative, so -1 cannot be taken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PosixOnly::SetUp() {
  if (program_is_windows()) {
    GTEST_SKIP() << "a POSIX situation; the program under test is a Windows program";
  }
}

void WithShim::SetUp() {
  PosixOnly::SetUp();
  // A skip in the base only returns from the base's SetUp, so it is tested here before the shim is
  // tried.
  if (!IsSkipped() && !io_shim_works()) {
    GTEST_SKIP() << "this system's loader cannot put the shim between the program and the system";
  }
}

} // namespace riganda::testing
