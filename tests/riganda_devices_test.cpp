// End-to-end tests over what a caller hands the program: a named pipe,
// standard input by name, a full disk, a terminal, a non-blocking pipe, and
// a pipe larger than the program would make it.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace riganda::testing {
namespace {

namespace fs = std::filesystem;

using Devices = WithShim;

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
  expect_read_to_the_end_once(result.calls);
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
  const std::vector<Call>& calls = result.calls;
  expect_read_to_the_end_once(calls);
  const std::vector<long> writes = results_of(calls, "write");
  EXPECT_GT(writes.size(), 1U) << "later blocks are still offered to the output";
}

#if __has_include(<pty.h>)
// On a terminal the text appears word by word: one write per piece, with
// the same bytes as in a file or a pipe.
TEST_F(Devices, TerminalGetsTheSameBytesOnePieceAtATime) {
  const fs::path input = fs::path(RIGANDA_CASES_DIR) / "prose.in";
  const Bytes expected = read_file(fs::path(RIGANDA_CASES_DIR) / "prose.out");
  Terminal terminal;
  const InvocationResult result =
      run_program({.args = {input.string()}, .stdout_fd = terminal.fd(), .with_io_shim = true});
  const Bytes shown = terminal.shown();
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(escaped(shown), escaped(expected));

  // The pieces: every word with its space, every line end on its own.
  std::vector<long> pieces;
  for (std::size_t at = 0; at < expected.size();) {
    const std::size_t end = expected.compare(at, 2, "\r\n") == 0 ? at + 2 : expected.find(' ', at) + 1;
    pieces.push_back(static_cast<long>(end - at));
    at = end;
  }
  EXPECT_EQ(results_of(result.calls, "write"), pieces);
}
#endif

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
  make_pipe(ends);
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
  const std::vector<long> writes = results_of(result.calls, "write");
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
  make_pipe(ends);
  if (::fcntl(ends[1], F_SETPIPE_SZ, given) < 0) {
    const int refused = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    GTEST_SKIP() << "this process may not make a pipe of 4 MiB (" << std::strerror(refused)
                 << "; pipe-max-size: " << std::stol(read_file("/proc/sys/fs/pipe-max-size")) << " bytes)";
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

} // namespace
} // namespace riganda::testing
