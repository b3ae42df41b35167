// End-to-end tests of the program in a pipeline: another command's output
// through /dev/stdin, a reader that quits, a source that pauses, and a
// terminal that hangs up.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#if __has_include(<pty.h>)
#include <pty.h> // openpty, on Linux
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace riganda::testing {
namespace {

using Pipeline = PosixOnly;

// Another command's output reflowed into a file, with the command line a
// user types, run by the shell: `some-command | riganda /dev/stdin >
// out.txt`. The command writes a line, pauses, then writes more than a
// pipe holds: the program finds the pipe empty long before its end, and
// the rest comes in pieces as the writer and the reader take turns.
TEST_F(Pipeline, AnotherCommandsOutputThroughDevStdinIntoAFile) {
  TempDir dir;
  std::string riganda;
  for (const std::string& word : program_command()) {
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
  EXPECT_TRUE(same_bytes(read_file(dir.path() / "out.txt"), expected));
}

// An endless producer, and a reader that quits after a few bytes: once the
// reader has gone riganda ends, with status 1, and the pipeline with it.
// (A program that went on reading would never end: the shell's timeout ends
// it after a minute, far more than riganda needs, and fails the test.)
TEST_F(Pipeline, EndlessProducerAndAReaderThatQuitsEnd) {
  TempDir dir;
  std::string riganda;
  for (const std::string& word : program_command()) {
    riganda += shell_quoted(word) + " ";
  }
  dir.write("pipeline.sh", "yes 'a b.' | " + riganda + "/dev/stdin | head -c 100 > out.txt\n" +
                               "echo \"${PIPESTATUS[1]}\" > status.txt\n");
  const std::string line = "cd " + shell_quoted(dir.path().string()) + " && timeout 60 bash pipeline.sh";
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << line;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the pipeline did not end";
  EXPECT_EQ(read_file(dir.path() / "status.txt"), std::to_string(status_failure) + "\n");
  Bytes expected;
  while (expected.size() < 100) {
    expected += "a b. \r\n\r\n";
  }
  EXPECT_EQ(read_file(dir.path() / "out.txt"), expected.substr(0, 100));
}

// A source that pauses: the words it wrote before the pause reach the
// reader while it is still quiet, not when it writes again. The writer
// waits up to ten seconds for them, then goes on whatever it has seen.
TEST_F(Pipeline, WordsBeforeAPauseReachTheReaderDuringIt) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WatchedPipe out;
  const Bytes before_pause = "one two\tthree\n";
  bool seen_during_pause = false;
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::write(fd, before_pause.data(), before_pause.size()), static_cast<ssize_t>(before_pause.size()));
    seen_during_pause = out.comes_to("one two three ");
    EXPECT_EQ(::write(fd, "four.", 5), 5);
    ::close(fd);
  });
  const InvocationResult result = run_program({.args = {program_path(fifo)}, .stdout_fd = out.fd()});
  writer.join();
  const Bytes received = out.received();
  EXPECT_TRUE(seen_during_pause) << "the words before the pause waited for the words after it";
  EXPECT_EQ(escaped(received), escaped("one two three four. \r\n\r\n"));
  EXPECT_EQ(result.status, status_ok);
}

#if __has_include(<pty.h>)
// A terminal whose other end closes (a window shut, an ssh session dropped)
// while an endless producer feeds riganda: every write then fails with EIO,
// for good, and riganda ends as it does when a pipe's reader has gone, with
// status 1. (A program that went on reading would never end: the shell's
// timeout ends it after a minute, far more than riganda needs, and fails
// the test.)
TEST_F(Pipeline, TerminalThatHangsUpEndsTheInvocation) {
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  // The master must be the test's alone, or closing it would hang up no one.
  ASSERT_EQ(::fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  const TempDir dir;
  const std::string slave_fd = std::to_string(slave);
  dir.write("pipeline.sh", "yes 'a b.' | " + testing::program_command_line() + "/dev/stdin >&" + slave_fd + " " +
                               slave_fd + ">&-\necho \"${PIPESTATUS[1]}\" > status.txt\n");
  int pipeline_status = -1;
  std::thread pipeline([&] {
    pipeline_status =
        testing::shell_status("cd " + shell_quoted(dir.path().string()) + " && timeout 60 bash pipeline.sh");
  });
  // The screen: some of the text, then the window closes.
  Bytes shown;
  char chunk[4096];
  ssize_t got = 0;
  while (shown.size() < 10000 && (got = ::read(master, chunk, sizeof chunk)) > 0) {
    shown.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(master);
  pipeline.join();
  ::close(slave);
  ASSERT_EQ(pipeline_status, 0) << "the pipeline did not end";
  EXPECT_EQ(testing::read_file(dir.path() / "status.txt"), std::to_string(status_failure) + "\n");
  EXPECT_TRUE(shown.starts_with("a b. \r\n\r\na b. \r\n\r\n"));
}
#endif

} // namespace
} // namespace riganda::testing
